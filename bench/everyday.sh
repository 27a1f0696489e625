#!/bin/sh
# The commands an agent runs many times a day on a real-sized repository, each beside the plain git
# steps that do the same work, and (with a second build) beside that build, whose answers must be
# the same.
#
# Usage: bench/everyday.sh SOURCE [KORVEL] [RUNS] [OTHER_KORVEL]
#   SOURCE        a git bundle of a real history (libgit2.bundle of the test data), or a bare
#                 repository bench/generate.py made (its pull-request heads are fetched too)
#   KORVEL        the build measured (build/korvel)
#   RUNS          timed runs of each, taken in turn (5)
#   OTHER_KORVEL  another build, timed in the same runs; its answers are compared
#
# The world: origin, a bare clone holding main and the tags (and refs/pull/*); work, a clone of it
# registered in a scratch KORVEL_HOME under local-direct, fetching refs/pull/*/head into
# refs/remotes/origin/pr/* as GitHub users do, with the bundle's other branches as local branches
# (a generated repository's first 150 pull-request heads);
# a pool of one slot, and one open session in it holding a one-line commit. Rows:
#   status TOKEN                  beside `git status && git log -1` in the session's worktree
#   retire-finished --dry-run     beside a cold `recoverable --all --json` (wall and peak)
#   recoverable --all --json warm beside the loop of one `git merge-base` per branch
#   session open, warm slot       beside `git worktree add -b B path origin/main` in the checkout
#                                 (the pool grows to two slots for it; each session opened is given
#                                 a one-line commit and published, not timed, which gives its slot
#                                 back warm, as an agent's round does; `session close` refuses a
#                                 worktree of libgit2's tree, whose test resources hold repositories);
#                                 with pull-request heads, the same again after they are deleted
#                                 from the checkout and its fetch (put back at the end)
# No GIT_ variable is set (any of them turns the in-process answers off). Not run by CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
. "$here/world.sh"
bench_world 5 "$@"
source=$bundle
work="$dir/work"

if [ ! -d "$work" ]; then
  echo "== laying out $dir from $source"
  bench_origin ' refs/heads/main$\| refs/tags/\| refs/pull/'
  git -C "$work" config --add remote.origin.fetch '+refs/pull/*/head:refs/remotes/origin/pr/*'
  git -C "$work" fetch -q origin
  if git bundle list-heads "$source" >/dev/null 2>&1; then
    # shellcheck disable=SC2046
    git -C "$work" fetch -q "$source" $(git bundle list-heads "$source" |
      awk '$2 ~ /^refs\/heads\// && $2 != "refs/heads/main" { print $2 ":" $2 }')
  else
    # A generated repository has no branches of its own: 150 pull-request heads become local
    # branches, as many as the shared history holds, for the reports to judge.
    git -C "$work" for-each-ref --count=150 --format='create refs/heads/%(refname:lstrip=4) %(objectname)' \
      refs/remotes/origin/pr | sed 's|^create refs/heads/|create refs/heads/pr-|' | git -C "$work" update-ref --stdin
  fi
  "$korvel" register "$work" >/dev/null
  mkdir -p "$KORVEL_HOME"
  printf 'version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n' >"$dir/rules.yml"
  "$korvel" rules apply --base "$dir/rules.yml" >/dev/null
  printf 'version: 1\ndefault:\n  pool: 1\n' >"$KORVEL_HOME/workspaces.yml"
  KORVEL_GH=/bin/false "$korvel" session open work 2>/dev/null >"$dir/session.json"
  tree=$(sed 's/.*"worktree":"\([^"]*\)".*/\1/' "$dir/session.json")
  file=$(git -C "$tree" ls-files | head -n 1)
  echo "/* one line */" >>"$tree/$file"
  git -C "$tree" commit -q -am "feat: one line"
fi
export KORVEL_GH=/bin/false
token=$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$dir/session.json")
tree=$(sed 's/.*"worktree":"\([^"]*\)".*/\1/' "$dir/session.json")
echo "refs: $(git -C "$work" for-each-ref | wc -l), files: $(git -C "$work" ls-files | wc -l), commits on main: $(git -C "$work" rev-list --count main)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

cat >"$dir/loop.sh" <<EOF
cd "$work"
for ref in \$(git for-each-ref --format='%(refname)' refs/heads); do git merge-base refs/heads/main \$ref >/dev/null; done
EOF

# The answers, the same from build to build.
answers() {  # korvel, suffix
  (cd "$tree" && "$1" status "$token" --json) >"$dir/status.$2"
  "$1" retire-finished --dry-run >"$dir/retire.$2" 2>/dev/null || true
  rm -rf "$KORVEL_HOME/cache"
  "$1" recoverable --all --json >"$dir/recoverable.$2"
}
answers "$korvel" mine
if [ -n "$other" ]; then
  answers "$other" other
  for a in status retire recoverable; do
    if cmp -s "$dir/$a.mine" "$dir/$a.other"; then echo "$a: the same as the other build's"
    else echo "$a: DIFFERS from the other build's ($dir/$a.mine, $dir/$a.other)" >&2; exit 1; fi
  done
fi

echo "== status TOKEN, beside git status && git log -1"
timed_pair "$runs" "korvel status" "cd '$tree' && exec '$korvel' status $token" \
  "git status && git log -1" "cd '$tree' && git status && git log -1"
echo "== retire-finished --dry-run, beside a cold recoverable --all"
timed_pair "$runs" "korvel retire-finished --dry-run" "exec '$korvel' retire-finished --dry-run" \
  "recoverable --all --json, cold" "rm -rf '$KORVEL_HOME/cache'; exec '$korvel' recoverable --all --json"
echo "== recoverable --all --json warm, beside the merge-base loop"
"$korvel" recoverable --all --json >/dev/null
timed_pair "$runs" "korvel recoverable --all --json (warm)" "exec '$korvel' recoverable --all --json" \
  "the merge-base loop" "sh $dir/loop.sh"
if [ -n "$other" ]; then
  echo "== this build beside the other: status, retire-finished --dry-run"
  timed_pair "$runs" "$korvel status" "cd '$tree' && exec '$korvel' status $token" \
    "$other status" "cd '$tree' && exec '$other' status $token"
  timed_pair "$runs" "$korvel retire-finished --dry-run" "exec '$korvel' retire-finished --dry-run" \
    "$other retire-finished --dry-run" "exec '$other' retire-finished --dry-run"
fi

# Gives the session just opened one line and publishes it, which hands its slot back warm.
release() {
  t=$(sed 's/.*"worktree":"\([^"]*\)".*/\1/' "$dir/opened.json")
  f=$(git -C "$t" ls-files '*.c' | head -n 1)
  echo "/* $(date +%s%N) */" >>"$t/$f"
  git -C "$t" commit -q -am "feat: one line"
  "$korvel" publish "$(sed 's/.*"token":"\([^"]*\)".*/\1/' "$dir/opened.json")" >/dev/null 2>"$dir/publish.err" ||
    { cat "$dir/publish.err" >&2; exit 1; }
}
# A warm open, timed; the session is published and the twin's worktree removed after each, not timed.
open_rows() {  # label
  rm -f "$dir"/times.*
  i=0
  while [ "$i" -lt "$runs" ]; do
    _bench_once "exec '$korvel' session open work >'$dir/opened.json'" "$dir/times.a"
    release
    if [ -n "$other" ]; then
      _bench_once "exec '$other' session open work >'$dir/opened.json'" "$dir/times.o"
      release
    fi
    _bench_once "cd '$work' && exec git worktree add -q -b B '$dir/twin' origin/main" "$dir/times.h"
    git -C "$work" worktree remove --force "$dir/twin"
    git -C "$work" branch -q -D B
    i=$((i + 1))
  done
  _bench_report A "korvel session open, warm slot ($1)" "$dir/times.a"
  _bench_report B "git worktree add -b B path origin/main" "$dir/times.h"
  [ -z "$other" ] || _bench_report O "$other session open, warm slot ($1)" "$dir/times.o"
  awk -v a="$(cut -d' ' -f1 "$dir/times.a" | _bench_median | cut -d' ' -f1)" \
    -v h="$(cut -d' ' -f1 "$dir/times.h" | _bench_median | cut -d' ' -f1)" 'BEGIN { printf "A/B wall %.2f\n", a / h }'
  echo "A wall ${1}: $(cut -d' ' -f1 "$dir/times.a" | _bench_median | cut -d' ' -f1) s" >>"$dir/open-medians"
  rm -f "$dir"/times.*
}
echo "== session open from a warm slot, beside git worktree add -b B path origin/main"
printf 'version: 1\ndefault:\n  pool: 2\n' >"$KORVEL_HOME/workspaces.yml"
"$korvel" session open work >"$dir/opened.json"
release
rm -f "$dir/open-medians"
heads=$(git -C "$work" for-each-ref refs/remotes/origin/pr | wc -l)
open_rows "refs: $(git -C "$work" for-each-ref | wc -l)"
if [ "$heads" -gt 0 ]; then
  echo "== the same without the $heads pull-request heads"
  git -C "$work" config --unset remote.origin.fetch '^\+refs/pull/'
  git -C "$work" for-each-ref --format='delete %(refname)' refs/remotes/origin/pr | git -C "$work" update-ref --stdin
  open_rows "refs: $(git -C "$work" for-each-ref | wc -l)"
  awk '{ v[NR] = $(NF - 1) } END { printf "with the heads / without them: %.2f\n", v[1] / v[2] }' "$dir/open-medians"
  git -C "$work" config --add remote.origin.fetch '+refs/pull/*/head:refs/remotes/origin/pr/*'
  git -C "$work" fetch -q origin
fi
