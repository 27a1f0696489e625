# Side-by-side timing with public tools only, sourced by the benchmark scripts of this folder.
#
#   timed_pair RUNS "LABEL A" "COMMAND A" "LABEL B" "COMMAND B"
#
# runs the two shell command lines in turn, A then B, RUNS times each (so that the machine's load
# falls on both alike), each under /usr/bin/time, and prints per command the median and the range
# of the wall times, the largest peak resident size, and the ratio of the medians A / B:
#
#   A wall 1.234 s (1.100-1.400)  peak 40 MB   LABEL A
#   B wall 0.500 s (0.480-0.520)  peak 10 MB   LABEL B
#   A/B wall 2.47
#
# `timed_alone RUNS "LABEL" "COMMAND"` does the same for one command. A command line's output
# goes to /dev/null; one that fails stops the script.

_bench_median() {  # sorted values on stdin: the median, the least and the greatest
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

_bench_once() {  # command line, file the wall time and peak are appended to
  _t=$(mktemp)
  _s=$(date +%s%N)
  if ! /usr/bin/time -f '%M' -o "$_t" sh -c "$1" >/dev/null 2>&1; then
    echo "timing: the command failed: $1" >&2
    rm -f "$_t"
    return 1
  fi
  _e=$(date +%s%N)
  # Wall time from the clock (nanoseconds; /usr/bin/time's own has hundredths), peak from time.
  echo "$(awk -v s="$_s" -v e="$_e" 'BEGIN { printf "%.4f", (e - s) / 1e9 }') $(tail -n 1 "$_t")" >>"$2"
  rm -f "$_t"
}

_bench_report() {  # name, label, file of "wall peak" lines
  _stats=$(cut -d' ' -f1 "$3" | _bench_median)
  _peak=$(cut -d' ' -f2 "$3" | sort -g | tail -n 1)
  set -- "$1" "$2" $_stats "$_peak"
  printf '%s wall %s s (%s-%s)  peak %d MB   %s\n' "$1" "$3" "$4" "$5" $(($6 / 1024)) "$2"
}

timed_pair() {
  _runs=$1 _la=$2 _ca=$3 _lb=$4 _cb=$5
  _fa=$(mktemp) _fb=$(mktemp)
  _i=0
  while [ "$_i" -lt "$_runs" ]; do
    _bench_once "$_ca" "$_fa" || return 1
    _bench_once "$_cb" "$_fb" || return 1
    _i=$((_i + 1))
  done
  _bench_report A "$_la" "$_fa"
  _bench_report B "$_lb" "$_fb"
  _ma=$(cut -d' ' -f1 "$_fa" | _bench_median | cut -d' ' -f1)
  _mb=$(cut -d' ' -f1 "$_fb" | _bench_median | cut -d' ' -f1)
  awk -v a="$_ma" -v b="$_mb" 'BEGIN { if (b > 0) printf "A/B wall %.2f\n", a / b; else print "A/B wall -" }'
  rm -f "$_fa" "$_fb"
}

timed_alone() {
  _runs=$1 _la=$2 _ca=$3
  _fa=$(mktemp)
  _i=0
  while [ "$_i" -lt "$_runs" ]; do
    _bench_once "$_ca" "$_fa" || return 1
    _i=$((_i + 1))
  done
  _bench_report A "$_la" "$_fa"
  rm -f "$_fa"
}
