# shellcheck shell=bash
# Timed runs and their medians for the bench/run-* scripts, which source this
# file after setting $work (their scratch directory).
# shellcheck disable=SC2154

# run <name> <command...>: one timed run, its output thrown away; appends
# "wall cpu rss_kb" (seconds, user + system seconds, KiB) to $work/<name>. A
# command that fails stops the bench.
run() {
  local name=$1
  shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null
  local end=$EPOCHREALTIME
  tail -n 1 "$work/time" | awk -v s="$start" -v e="$end" '{ printf "%.4f %.3f %s\n", e - s, $1 + $2, $3 }' >>"$work/$name"
}

# middle: the median of the numbers on standard input, one a line.
middle() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# median <name> <field>: the median of one field of $work/<name> over the
# rounds (for run: 1 wall, 2 cpu, 3 rss).
median() {
  cut -d' ' -f"$2" "$work/$1" | middle
}
