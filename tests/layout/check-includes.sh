#!/usr/bin/env bash
# Every include of a project header under src/ runs down: to the file's own
# area or folder, or to one before it in the order below; and no two modules
# (a header with its source file) include each other. Prints each include
# that runs up and each such pair, and fails when there is one.
#
#   areas:        foundation, foundation/imageio, decoders, reader, qcx_orvex, Interface
#   engine stages (inside qcx_orvex): geometry, AKAZE-opencv, features, canvas,
#                 control, intake, decode, match, stitch, sync, results
set -euo pipefail
src=${1:-$(dirname "$0")/../../src}
cd "$src"

rank() {
  case $1 in
    foundation/imageio/*) echo 1 ;;
    foundation/*) echo 0 ;;
    decoders/*) echo 2 ;;
    reader/*) echo 3 ;;
    qcx_orvex/geometry/*) echo 40 ;;
    qcx_orvex/AKAZE-opencv/*) echo 41 ;;
    qcx_orvex/features/*) echo 42 ;;
    qcx_orvex/canvas/*) echo 43 ;;
    qcx_orvex/control/*) echo 44 ;;
    qcx_orvex/intake/*) echo 45 ;;
    qcx_orvex/decode/*) echo 46 ;;
    qcx_orvex/match/*) echo 47 ;;
    qcx_orvex/stitch/*) echo 48 ;;
    qcx_orvex/sync/*) echo 49 ;;
    qcx_orvex/results/*) echo 50 ;;
    qcx_orvex/*) echo 39 ;;
    Interface/*) echo 60 ;;
    *) echo -1 ;;
  esac
}

up=0
while IFS= read -r file; do
  from=$(rank "$file")
  while IFS= read -r header; do
    [ -f "$header" ] || continue  # a header outside src/ (include/, the system)
    to=$(rank "$header")
    if [ "$to" -gt "$from" ]; then
      echo "$file includes $header, which lies above it"
      up=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

# Module pairs: A's header or source includes B's header, and B's includes A's.
pairs=$(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort | while IFS= read -r file; do
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)\.h".*/\1/p' "$file" |
    while IFS= read -r header; do
      [ "$header" = "${file%.*}" ] || echo "${file%.*} $header"
    done
done | sort -u | awk '{ edge[$1 " " $2] = 1 }
  END { for (e in edge) { split(e, m, " "); if (m[1] < m[2] && (m[2] " " m[1]) in edge) print m[1] " <-> " m[2] } }')
if [ -n "$pairs" ]; then
  echo "modules that include each other:"
  echo "$pairs"
  up=1
fi
if [ "$up" -ne 0 ]; then
  exit 1
fi
echo "every include runs down, and no two modules include each other"
