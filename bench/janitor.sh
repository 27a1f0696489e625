#!/usr/bin/env bash
# The janitor's passes after many sessions: a home where N sessions were opened on a one-file
# repository under local-direct, each given a commit, most published and closed, some closed
# unpublished, one in ten published and left open; then `sweep --dry-run`, `retire-finished
# --dry-run`, `recoverable --all --json` and `status TOKEN` of the last session, each timed RUNS
# times with /usr/bin/time (wall seconds and peak kilobytes). The world is made afresh in S.
# Usage: bench/janitor.sh [KORVEL] [SESSIONS] [RUNS]   (build/korvel, 1000, 3); S=/tmp/korvel-janitor,
# WORKERS (4) agents making the sessions, LIMIT (600) seconds a timed pass may run before it is stopped.
set -eu
K=$(realpath "${1:-build/korvel}")
N=${2:-1000}
RUNS=${3:-3}
WORKERS=${WORKERS:-4}
S=${S:-/tmp/korvel-janitor}
rm -rf "$S"; mkdir -p "$S/log"
export KORVEL_HOME=$S/home KORVEL_LOCK_TIMEOUT_SECONDS=120
# No GIT_ variable (any of them turns the in-process answers off): the identity comes from a
# configuration file of the world's own.
for v in $(env | sed -n 's/^\(GIT_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
export HOME=$S/user
mkdir -p "$HOME" && printf '[user]\n\tname = a\n\temail = a@x\n' > "$HOME/.gitconfig"
cd "$S"
git init -q --bare origin.git
git clone -q origin.git work 2>/dev/null
(cd work && git checkout -q -b main && echo a > a.txt && git add a.txt && git commit -qm "feat: a" && git push -q origin main)
"$K" register work >/dev/null 2>&1
printf 'version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n' > rules.yml
"$K" rules apply --base "$S/rules.yml" >/dev/null
printf 'version: 1\ndefault:\n  pool: %s\n' "$WORKERS" > "$KORVEL_HOME/workspaces.yml"

worker() {
  local w=$1 i
  for ((i = w; i < N; i += WORKERS)); do
    out=$("$K" session open work 2>>"$S/log/errors") || continue
    tok=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$out")
    wt=$(sed -n 's/.*"worktree":"\([^"]*\)".*/\1/p' <<<"$out")
    (cd "$wt" && echo "$i" > "s$i.txt" && git add "s$i.txt" && git commit -qm "feat: s$i")
    case $((i % 10)) in
      0) "$K" publish "$tok" >/dev/null 2>>"$S/log/errors" || true ;;             # left open
      1) "$K" session close "$tok" >/dev/null 2>>"$S/log/errors" || true ;;       # closed, unpublished
      *) "$K" publish "$tok" >/dev/null 2>>"$S/log/errors" || true
         "$K" session close "$tok" >/dev/null 2>>"$S/log/errors" || true ;;
    esac
    echo "$tok" >> "$S/log/tokens"
  done
}
start=$SECONDS
for ((w = 0; w < WORKERS; w++)); do worker "$w" & done
wait
echo "made $(wc -l < "$S/log/tokens") sessions in $((SECONDS - start)) s; $(ls "$KORVEL_HOME/sessions" | wc -l) records," \
     "$(ls "$KORVEL_HOME/streams" | wc -l) streams"
last=$(tail -n 1 "$S/log/tokens")

timed() {
  local label=$1; shift
  for ((r = 0; r < RUNS; r++)); do
    /usr/bin/time -f "%e %M" -o "$S/log/time" timeout "${LIMIT:-600}" "$@" >/dev/null 2>>"$S/log/pass-errors" || true
    echo "$label $(cat "$S/log/time")"
  done
}
echo "command seconds peak-kB"
timed sweep-dry-run "$K" sweep --dry-run --min-age-hours 0
timed retire-finished-dry-run "$K" retire-finished --dry-run
timed recoverable-all-json "$K" recoverable --all --json
timed status-last "$K" status "$last"
