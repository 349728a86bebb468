#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with
# (the list in .ci/packages). Runs as root, or as a user through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: run as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
# A fresh image has no package lists: install finds nothing until they exist.
"${as_root[@]}" apt-get update -qq
# shellcheck disable=SC2046  # one package name per word
"${as_root[@]}" apt-get install -y -qq --no-install-recommends $(cat .ci/packages) >/dev/null
