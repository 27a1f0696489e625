#!/bin/sh
# `korvel recoverable` on a real history, beside the plain loop of one `git merge-base` per branch,
# and (with a second build) beside that build, whose answers must be the same.
#
# Usage: bench/history.sh BUNDLE [KORVEL] [RUNS] [OTHER_KORVEL]
#   BUNDLE        a git bundle of a real history (for example libgit2.bundle of the test data)
#   KORVEL        the build measured (build/korvel)
#   RUNS          timed runs of each command, taken in turn (5)
#   OTHER_KORVEL  another build, timed in the same runs and whose answers are compared
#
# The world: origin, a bare clone of the bundle holding only its main; work, a clone of origin
# registered in a scratch KORVEL_HOME, with every other branch of the bundle as a local branch (none
# on origin). No GIT_ variable is set (any of them turns the in-process answers off); a second
# round sets GIT_SSL_CAINFO, which changes nothing git reads from a repository but turns them off.
# "cold" empties the answer cache before each run; "warm" keeps it.
# Timing: bench/timing.sh (/usr/bin/time and the shell's own loop). Not run by CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
. "$here/world.sh"
bench_world 5 "$@"

if [ ! -d "$dir/work" ]; then
  echo "== laying out $dir from $bundle"
  [ -z "$(env | grep '^GIT_')" ] || { echo "a GIT_ variable is set" >&2; exit 1; }
  bench_origin ' refs/heads/main$'
  git bundle list-heads "$bundle" | awk '$2 ~ /^refs\/heads\// && $2 != "refs/heads/main" { print $2 ":" $2 }' >"$dir/specs"
  # shellcheck disable=SC2046
  git -C "$dir/work" fetch -q "$bundle" $(cat "$dir/specs")
  "$korvel" register "$dir/work" >/dev/null
fi
echo "branches: $(git -C "$dir/work" for-each-ref refs/heads | wc -l), commits on main: $(git -C "$dir/work" rev-list --count main)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

cat >"$dir/loop.sh" <<EOF
cd "$dir/work"
for ref in \$(git for-each-ref --format='%(refname)' refs/heads); do git merge-base refs/heads/main \$ref >/dev/null; done
EOF
report="recoverable --repo $dir/work --json"
# The argument vector of each git process of the last trace (git's own helpers too).
git_lines() { grep -o 'execve("[^"]*/git", \[[^]]*\]' "$dir/trace" | sed 's/^execve("[^"]*", //'; }
cold() { echo "rm -rf '$KORVEL_HOME/cache'; exec '$1' $report"; }
warm() { echo "exec '$1' $report"; }

# The answers, cold and warm, the same from run to run and (with a second build) from build to build.
rm -rf "$KORVEL_HOME/cache"
"$korvel" $report >"$dir/answer-cold.json"
"$korvel" $report >"$dir/answer-warm.json"
cmp -s "$dir/answer-cold.json" "$dir/answer-warm.json" || { echo "the warm answer differs from the cold one" >&2; exit 1; }
echo "entries: $(grep -o '"branch":' "$dir/answer-cold.json" | wc -l)"
if [ -n "$other" ]; then
  rm -rf "$KORVEL_HOME/cache"
  "$other" $report >"$dir/answer-other.json"
  if cmp -s "$dir/answer-cold.json" "$dir/answer-other.json"; then echo "answers: the same as the other build's"
  else echo "answers: DIFFER from the other build's ($dir/answer-cold.json, $dir/answer-other.json)" >&2; exit 1; fi
fi

# The git processes of one cold report, by subcommand.
if command -v strace >/dev/null; then
  rm -rf "$KORVEL_HOME/cache"
  strace -f -qq -s 1024 -e trace=execve -e signal=none -o "$dir/trace" "$korvel" $report >/dev/null
  echo "git processes, cold: $(grep -c 'execve("[^"]*/git"' "$dir/trace")"
  grep -o 'execve("[^"]*/git", \["git", "[^"]*"' "$dir/trace" | sed 's/.*"git", "//; s/"$//' | sort | uniq -c | sort -rn | head
  echo "command lines asked more than once: $(git_lines | sort | uniq -d | wc -l)"
  "$korvel" $report >/dev/null
  strace -f -qq -s 1024 -e trace=execve -e signal=none -o "$dir/trace" "$korvel" $report >/dev/null
  echo "git processes, warm: $(grep -c 'execve("[^"]*/git"' "$dir/trace")"
fi

echo "== recoverable, cold, beside the loop"
timed_pair "$runs" "korvel $report (cold)" "$(cold "$korvel")" "the merge-base loop" "sh $dir/loop.sh"
echo "== recoverable, warm, beside the loop"
"$korvel" $report >/dev/null
timed_pair "$runs" "korvel $report (warm)" "$(warm "$korvel")" "the merge-base loop" "sh $dir/loop.sh"
if [ -n "$other" ]; then
  echo "== this build beside the other, cold"
  timed_pair "$runs" "$korvel (cold)" "$(cold "$korvel")" "$other (cold)" "$(cold "$other")"
  echo "== this build beside the other, warm"
  timed_pair "$runs" "$korvel (warm)" "$(warm "$korvel")" "$other (warm)" "$(warm "$other")"
fi

echo "== with GIT_SSL_CAINFO set (in-process answers off), cold, beside the loop"
export GIT_SSL_CAINFO=/etc/ssl/certs/ca-certificates.crt
rm -rf "$KORVEL_HOME/cache"
"$korvel" $report >"$dir/answer-git.json"
cmp -s "$dir/answer-cold.json" "$dir/answer-git.json" || echo "answers with GIT_SSL_CAINFO: DIFFER ($dir/answer-git.json)" >&2
if command -v strace >/dev/null; then
  rm -rf "$KORVEL_HOME/cache"
  strace -f -qq -s 1024 -e trace=execve -e signal=none -o "$dir/trace" "$korvel" $report >/dev/null
  echo "git processes: $(grep -c 'execve("[^"]*/git"' "$dir/trace")"
  grep -o 'execve("[^"]*/git", \["git", "[^"]*"' "$dir/trace" | sed 's/.*"git", "//; s/"$//' | sort | uniq -c | sort -rn | head
  echo "command lines asked more than once: $(git_lines | sort | uniq -d | wc -l)"
fi
timed_pair "$runs" "korvel $report (GIT_SSL_CAINFO, cold)" "$(cold "$korvel")" "the merge-base loop" "sh $dir/loop.sh"
