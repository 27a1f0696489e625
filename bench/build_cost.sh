#!/usr/bin/env bash
# What a cold build costs: configures a fresh build folder as scripts/setup does and builds, with
# the compiler cache off, the core library, then the executable, then everything else (tests,
# helpers, benchmarks); then touches one source of the core and builds again. Prints each step's
# wall and processor seconds (user + sys), the sum of ninja's per-step times, and the load average.
# Pin it to the processors to measure on: taskset -c 2-5 bench/build_cost.sh /tmp/cost
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: bench/build_cost.sh BUILD_DIR (a folder that is made afresh)}
touched=${KORVEL_COST_TOUCH:-src/retire/judge.cpp}
jobs=$(nproc)
rm -rf "$dir"
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/compiler-launcher" \
  -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/compiler-launcher" -DKORVEL_WERROR=ON >/dev/null

step() {
  local name=$1 from
  shift
  from=1
  [ ! -f "$dir/.ninja_log" ] || from=$(wc -l <"$dir/.ninja_log")
  /usr/bin/time -f "%e %U %S" -o "$dir/.step_time" ninja -C "$dir" -j "$jobs" "$@" >"$dir/.step_out" ||
    { cat "$dir/.step_out"; exit 1; }
  read -r wall user sys <"$dir/.step_time"
  local summed
  summed=$(tail -n +"$((from + 1))" "$dir/.ninja_log" | awk '!/^#/ { s += ($2 - $1) / 1000 } END { printf "%.0f", s }')
  printf '%-28s wall %6.0f s  processor %6.0f s  ninja steps %6s s  load %s\n' "$name" "$wall" \
    "$(echo "$user + $sys" | bc)" "$summed" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "build_cost: $jobs jobs, commit $(git rev-parse --short HEAD 2>/dev/null || echo none)"
step "core library" korvel_core
step "executable" korvel
step "tests, helpers, benchmarks"
total=$(awk '!/^#/ { s += ($2 - $1) / 1000 } END { printf "%.0f", s }' "$dir/.ninja_log")
echo "cold: ninja steps $total s in all"
sleep 1
touch "$touched"
step "warm: touched $(basename "$touched")"
