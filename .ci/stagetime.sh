# Each stage's wall time and CPU time (user and system of the commands it
# ran): a line as each stage ends, and a table when the run ends, whichever
# way it ends.
stage_rows=()
stage_name=""
stage_cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat; }
begin_stage() {
  [ -z "$stage_name" ] || end_stage
  stage_name=$1
  stage_t0=$(date +%s.%N)
  stage_c0=$(stage_cpu_ticks)
}
end_stage() {
  stage_rows+=("$(awk -v n="$stage_name" -v t0="$stage_t0" -v t1="$(date +%s.%N)" \
      -v c0="$stage_c0" -v c1="$(stage_cpu_ticks)" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%-26s %8.0f %8.0f", n, t1 - t0, (c1 - c0) / hz }')")
  echo "stage done: ${stage_rows[-1]}"
  stage_name=""
}
print_stages() {
  [ -z "$stage_name" ] || end_stage
  [ ${#stage_rows[@]} -gt 0 ] || return 0
  printf '\n%-26s %8s %8s\n' "stage" "wall s" "CPU s"
  printf '%s\n' "${stage_rows[@]}"
}
trap print_stages EXIT
