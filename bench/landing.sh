#!/bin/sh
# The everyday loop's publish side on a real history: `korvel publish` of a one-line session under
# local-direct beside the plain steps that do the same work, and a whole round (session open,
# commit, publish, session close) on a one-file repository beside its plain steps.
#
# Usage: bench/landing.sh BUNDLE [KORVEL] [RUNS] [OTHER_KORVEL]
#   BUNDLE        a git bundle of a real history (for example libgit2.bundle of the test data)
#   KORVEL        the build measured (build/korvel)
#   RUNS          timed runs of each, taken in turn (5)
#   OTHER_KORVEL  another build, timed in the same runs (A, B, then the plain steps, in turn)
#
# The world: origin, a bare clone of the bundle holding only its main, and work, a clone of it
# registered in a scratch KORVEL_HOME under local-direct; hand-origin and hand, the same again for
# the plain steps. Before each timed publish (not timed) a session is opened and given one commit
# appending a line to a file of the tree; before each run of the plain steps, branch B of hand is
# given the same. The plain steps, in hand on main:
#   git fetch && git merge --ff-only origin/main && git merge --squash B && git commit && git push
# The small world: a one-file origin and its registered checkout; its plain round, in a clone:
#   git fetch && git worktree add -b B, commit, git fetch && git rebase origin/main && git push,
#   git worktree remove and git branch -D.
# After the runs every landing is compared: each build's landed commits change what the plain
# steps' change, and leave no worktree behind. No GIT_ variable is set. Not run by CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
. "$here/world.sh"
bench_world 5 "$@"
rules='version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n'

if [ ! -d "$dir/work" ]; then
  echo "== laying out $dir from $bundle"
  bench_origin ' refs/heads/main$'
  git clone -q --bare "$dir/origin.git" "$dir/hand-origin.git"
  git clone -q "$dir/hand-origin.git" "$dir/hand"
  mkdir -p "$KORVEL_HOME"
  printf "$rules" >"$KORVEL_HOME/rules.yml"
  "$korvel" register "$dir/work" >/dev/null

  git init -q --bare -b main "$dir/small-origin.git"
  git clone -q "$dir/small-origin.git" "$dir/small" 2>/dev/null
  echo one >"$dir/small/file"
  git -C "$dir/small" add file
  git -C "$dir/small" commit -qm initial
  git -C "$dir/small" push -q origin main
  git clone -q --bare "$dir/small-origin.git" "$dir/small-hand-origin.git"
  git clone -q "$dir/small-hand-origin.git" "$dir/small-hand"
  "$korvel" register "$dir/small" >/dev/null
fi
file=$(git -C "$dir/work" ls-files '*.c' | head -n 1)
echo "files: $(git -C "$dir/work" ls-files | wc -l), commits on main: $(git -C "$dir/work" rev-list --count HEAD)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
# Opens a session of the checkout with `build` and gives it one commit: prints its token.
session_with_commit() {
  opened=$("$1" session open "$2")
  wt=$(echo "$opened" | field worktree)
  echo "/* $(date +%s%N) */" >>"$wt/$3"
  git -C "$wt" commit -qam "feat: one line"
  echo "$opened" | field token
}
# Gives the plain steps' branch B one commit off origin's main.
hand_branch() {
  git -C "$dir/hand" fetch -q
  git -C "$dir/hand" branch -q -f B origin/main
  git -C "$dir/hand" checkout -q B
  echo "/* $(date +%s%N) */" >>"$dir/hand/$file"
  git -C "$dir/hand" commit -qam "feat: one line"
  git -C "$dir/hand" checkout -q main
}
hand="cd '$dir/hand' && git fetch -q && git merge -q --ff-only origin/main && git merge -q --squash B && git commit -qm 'feat: one line' && git push -q origin main"

echo "== publish under local-direct, a one-line session, beside the plain steps"
rm -f "$dir"/times.*
i=0
while [ "$i" -lt "$runs" ]; do
  t=$(session_with_commit "$korvel" "$dir/work" "$file")
  _bench_once "'$korvel' publish $t" "$dir/times.a"
  if [ -n "$other" ]; then
    t=$(session_with_commit "$other" "$dir/work" "$file")
    _bench_once "'$other' publish $t" "$dir/times.b"
  fi
  hand_branch
  _bench_once "$hand" "$dir/times.h"
  i=$((i + 1))
done
median() { cut -d' ' -f1 "$1" | _bench_median | cut -d' ' -f1; }
_bench_report A "korvel publish ($korvel)" "$dir/times.a"
[ -z "$other" ] || _bench_report B "korvel publish ($other)" "$dir/times.b"
_bench_report H "by hand: fetch, merge --ff-only, merge --squash, commit, push" "$dir/times.h"
awk -v a="$(median "$dir/times.a")" -v h="$(median "$dir/times.h")" 'BEGIN { printf "A/H wall %.2f\n", a / h }'
[ -z "$other" ] || awk -v b="$(median "$dir/times.b")" -v h="$(median "$dir/times.h")" 'BEGIN { printf "B/H wall %.2f\n", b / h }'
# Each landing changed one file by one line, as the plain steps' did, and nothing is left cut.
landings=$runs
[ -z "$other" ] || landings=$((runs * 2))
git -C "$dir/origin.git" log --format= --numstat -"$landings" main | awk '{ print $1, $2, $3 }' | sort -u >"$dir/landed"
git -C "$dir/hand-origin.git" log --format= --numstat -"$runs" main | awk '{ print $1, $2, $3 }' | sort -u >"$dir/landed-hand"
cmp -s "$dir/landed" "$dir/landed-hand" || { echo "the landings differ from the plain steps'" >&2; exit 1; }
echo "landings: each one line of $file, as the plain steps'"
left=$(find "$dir/home" -maxdepth 4 -name 'publish-*' | wc -l)
echo "publication worktrees left: $left; worktrees of work: $(git -C "$dir/work" worktree list | wc -l)"

echo "== a whole round on a one-file repository beside its plain steps"
# One whole round with a build, as an agent makes it: open, one commit, publish, close.
cat >"$dir/round.sh" <<'EOF'
set -e
opened=$("$1" session open "$2")
wt=$(echo "$opened" | sed -n 's/.*"worktree":"\([^"]*\)".*/\1/p')
token=$(echo "$opened" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
echo x >>"$wt/file"
git -C "$wt" commit -qam "feat: one line"
"$1" publish "$token"
"$1" session close "$token"
EOF
round_line() { echo "sh '$dir/round.sh' '$1' '$dir/small'"; }
hand_round="cd '$dir/small-hand' && git fetch -q && git worktree add -q -b B '$dir/round' origin/main &&
  echo x >>'$dir/round/file' && git -C '$dir/round' commit -qam 'feat: one line' && git -C '$dir/round' fetch -q &&
  git -C '$dir/round' rebase -q origin/main && git -C '$dir/round' push -q origin HEAD:main &&
  git worktree remove '$dir/round' && git branch -q -D B"
rm -f "$dir"/times.*
i=0
while [ "$i" -lt "$runs" ]; do
  _bench_once "$(round_line "$korvel")" "$dir/times.a"
  [ -z "$other" ] || _bench_once "$(round_line "$other")" "$dir/times.b"
  _bench_once "$hand_round" "$dir/times.h"
  i=$((i + 1))
done
_bench_report A "korvel session open, commit, publish, session close ($korvel)" "$dir/times.a"
[ -z "$other" ] || _bench_report B "the same ($other)" "$dir/times.b"
_bench_report H "by hand: fetch, worktree add, commit, fetch, rebase, push, worktree remove, branch -D" "$dir/times.h"
awk -v a="$(median "$dir/times.a")" -v h="$(median "$dir/times.h")" 'BEGIN { printf "A/H wall %.2f\n", a / h }'
[ -z "$other" ] || awk -v b="$(median "$dir/times.b")" -v h="$(median "$dir/times.h")" 'BEGIN { printf "B/H wall %.2f\n", b / h }'
rm -f "$dir"/times.*
