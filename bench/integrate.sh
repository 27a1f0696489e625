#!/bin/sh
# `korvel integrate --push` of three one-line branches on a real history, beside the same squashed
# merges and push by hand, and (with a second build) beside that build, whose landings must match.
#
# Usage: bench/integrate.sh BUNDLE [KORVEL] [RUNS] [OTHER_KORVEL]
#   BUNDLE        a git bundle of a real history (for example libgit2.bundle of the test data)
#   KORVEL        the build measured (build/korvel)
#   RUNS          timed runs of each, taken in turn (5)
#   OTHER_KORVEL  another build, timed in the same runs; its landed tree must be the same
#
# The world: origin, a bare clone of the bundle holding only its main; work, a clone of origin
# registered in a scratch KORVEL_HOME under local-direct; three branches off main, each changing one
# line of its own file. Before every run the checkout, its branches and origin's main are put back
# where they were (not timed). The hand steps, in the checkout: `git merge --squash B` and
# `git commit` per branch, then `git push origin main`. No GIT_ variable is set. Not run by CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
. "$here/world.sh"
bench_world 5 "$@"
work="$dir/work"
branches="one two three"

if [ ! -d "$work" ]; then
  echo "== laying out $dir from $bundle"
  bench_origin ' refs/heads/main$'
  "$korvel" register "$work" >/dev/null
  mkdir -p "$KORVEL_HOME"
  printf 'version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n' >"$KORVEL_HOME/rules.yml"
  # Each branch changes the first line of a file of its own.
  set -- $(git -C "$work" ls-files '*.c' | head -n 3)
  for b in $branches; do
    git -C "$work" checkout -q -b "$b" main
    sed -i "1s/\$/ \/* $b *\//" "$work/$1"
    git -C "$work" commit -q -am "feat: $b"
    shift
  done
  git -C "$work" checkout -q main
fi
start=$(git -C "$work" rev-parse main)
tips=$(for b in $branches; do printf '%s:%s ' "$b" "$(git -C "$work" rev-parse "$b")"; done)
echo "files: $(git -C "$work" ls-files | wc -l), commits on main: $(git -C "$work" rev-list --count main)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

# Puts the checkout, its branches and origin's main back where they were.
reset_world() {
  git -C "$work" reset -q --hard "$start"
  git -C "$dir/origin.git" update-ref refs/heads/main "$start"
  git -C "$work" update-ref refs/remotes/origin/main "$start"
  for t in $tips; do git -C "$work" update-ref "refs/heads/${t%%:*}" "${t#*:}"; done
}
hand="cd '$work' && for b in $branches; do git merge -q --squash \$b && git commit -q -m \$b; done && git push -q origin main"
train() { echo "cd '$work' && exec '$1' integrate $branches --push"; }

# The landed trees, the same from build to build and as the hand steps'.
landed() { reset_world; sh -c "$1" >/dev/null 2>&1; git -C "$dir/origin.git" rev-parse main^{tree}; }
mine=$(landed "$(train "$korvel")")
byhand=$(landed "$hand")
[ "$mine" = "$byhand" ] || { echo "the landed tree differs from the hand steps'" >&2; exit 1; }
echo "landed tree: the same as the hand steps'"
if [ -n "$other" ]; then
  [ "$(landed "$(train "$other")")" = "$mine" ] || { echo "the landed tree differs from the other build's" >&2; exit 1; }
  echo "landed tree: the same as the other build's"
fi

# The git processes of one train, by subcommand.
if command -v strace >/dev/null; then
  reset_world
  strace -f -qq -s 256 -e trace=execve -e signal=none -o "$dir/trace" sh -c "$(train "$korvel")" >/dev/null 2>&1
  echo "git processes: $(grep -c 'execve("[^"]*/git"' "$dir/trace")"
  grep -o 'execve("[^"]*/git", \["[^"]*", "[^"]*"' "$dir/trace" | sed 's/.*", "//; s/"$//' | sort | uniq -c | sort -rn | head
fi

# Each run starts from the laid-out world; the reset is not timed. A: this build, B: the hand
# steps, C: the other build, taken in turn.
rm -f "$dir"/times.*
i=0
while [ "$i" -lt "$runs" ]; do
  reset_world; _bench_once "$(train "$korvel")" "$dir/times.a"
  reset_world; _bench_once "$hand" "$dir/times.b"
  if [ -n "$other" ]; then reset_world; _bench_once "$(train "$other")" "$dir/times.c"; fi
  i=$((i + 1))
done
reset_world
echo "== integrate --push of three branches, beside the hand steps"
median() { cut -d' ' -f1 "$1" | _bench_median | cut -d' ' -f1; }
_bench_report A "korvel integrate --push ($korvel)" "$dir/times.a"
_bench_report B "by hand: merge --squash and commit per branch, one push" "$dir/times.b"
awk -v a="$(median "$dir/times.a")" -v b="$(median "$dir/times.b")" 'BEGIN { printf "A/B wall %.2f\n", a / b }'
if [ -n "$other" ]; then
  _bench_report C "korvel integrate --push ($other)" "$dir/times.c"
  awk -v c="$(median "$dir/times.c")" -v b="$(median "$dir/times.b")" 'BEGIN { printf "C/B wall %.2f\n", c / b }'
fi
rm -f "$dir"/times.*
