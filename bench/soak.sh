#!/usr/bin/env bash
# Agents and a janitor at once, with kills among them: each agent runs every command through a
# fresh shell that exits at once, as agents that call tools do (`session open`, a commit in the
# worktree, then `publish` and `session close`, a close alone, or the session left open with or
# without a publication); a janitor runs `sweep`, `retire-finished` and `pool prune` every second;
# a killer sends SIGKILL to a random korvel process every two to four seconds. At the end it says
# whether any file an agent committed is lost (in no commit any ref of the origin, the checkout or
# a clone holds), whether a place was given to a second session while its agent still held it, and
# whether a session an agent left open was closed or forgotten by another process. Its repository
# carries large-file pointer files (`*.bin filter=lfs`, with no large-file filter installed, so git
# keeps the pointers as they are) and a submodule; each agent commits a pointer file beside its
# text file. Once every agent is done, each session still open is published and closed as its
# agent would, the janitor runs once more with nothing open, and the run roots and `.removed-*`
# remnants left under the home's workspaces are counted: none should be, but for the run roots
# whose clone holds work no landing carries (a session closed unpublished), which an open keeps
# as recovery history, at most three.
#
# Usage: K=build/korvel bench/soak.sh   (S the folder, made afresh: /tmp/korvel-soak; AGENTS 6;
#        SECONDS_TO_RUN 240). Not run by CI.
set -u
K=$(realpath "${K:-build/korvel}")
S=${S:-/tmp/korvel-soak}
AGENTS=${AGENTS:-6}
SECONDS_TO_RUN=${SECONDS_TO_RUN:-240}
rm -rf "$S"; mkdir -p "$S/held" "$S/log"
export KORVEL_HOME=$S/home KORVEL_LOCK_TIMEOUT_SECONDS=60
export GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@x
cd "$S"
# A large-file pointer's contents, for a name.
pointer() {
  printf 'version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %s\n' \
    "$(printf '%s' "$1" | sha256sum | cut -c1-64)" "${#1}"
}
git init -q --bare -b main origin.git
git init -q --bare -b main sub.git
git clone -q sub.git sub-work 2>/dev/null
(cd sub-work && git checkout -q -b main && echo s > s.txt && git add s.txt && git commit -qm "feat: s" && git push -q origin main)
git clone -q origin.git work 2>/dev/null
(cd work && git checkout -q -b main && echo a > a.txt && echo '*.bin filter=lfs diff=lfs merge=lfs -text' > .gitattributes &&
  pointer asset > asset.bin && git -c protocol.file.allow=always submodule add -q "$S/sub.git" sub &&
  git add -A && git commit -qm "feat: a" && git push -q origin main)
(cd work && bash -c "$K register . >/dev/null 2>&1")
printf 'version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n' > rules.yml
bash -c "$K rules apply --base $S/rules.yml >/dev/null"
printf 'version: 1\ndefault:\n  pool: 3\n' > "$KORVEL_HOME/workspaces.yml"
end=$((SECONDS + SECONDS_TO_RUN))

# A session whose record is closed has given its place back, however its close ended.
closed_or_kept() {
  grep -q '"state": *"open"' "$KORVEL_HOME/sessions/$1.json" 2>/dev/null || rm -rf "$S/held/$2"
}

agent() {
  local a=$1 i=0
  while [ $SECONDS -lt $end ]; do
    i=$((i + 1))
    out=$(bash -c "$K session open work 2>>$S/log/agent$a.err; exit \$?"); rc=$?
    if [ $rc -ne 0 ]; then echo "open-failed $a $i rc=$rc" >> "$S/log/events"; continue; fi
    tok=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$out")
    wt=$(sed -n 's/.*"worktree":"\([^"]*\)".*/\1/p' <<<"$out")
    key=$(printf '%s' "$wt" | sha1sum | cut -c1-12)
    # The holder's close returns the slot a moment before its process exits: wait for it.
    got=0
    for _ in $(seq 1 50); do mkdir "$S/held/$key" 2>/dev/null && { got=1; break; }; sleep 0.2; done
    if [ $got -eq 0 ]; then
      echo "DOUBLE $a $i $tok $wt held-by $(cat "$S/held/$key/who" 2>/dev/null)" >> "$S/log/events"
    else
      echo "$a $i $tok" > "$S/held/$key/who"
    fi
    f="agent$a-$i.txt"
    (cd "$wt" 2>/dev/null && echo "$a $i $RANDOM" > "$f" && pointer "$f" > "${f%.txt}.bin" &&
      git add "$f" "${f%.txt}.bin" && git commit -qm "feat: $f") \
      && echo "$f" >> "$S/log/files" || echo "commit-failed $a $i $tok $wt" >> "$S/log/events"
    sleep 0.$((RANDOM % 5))
    r=$((RANDOM % 100))
    if [ $r -lt 55 ]; then
      bash -c "$K publish $tok >/dev/null 2>>$S/log/agent$a.err; exit \$?" || bash -c "$K publish $tok >/dev/null 2>>$S/log/agent$a.err; exit \$?"
      bash -c "$K session close $tok >/dev/null 2>>$S/log/agent$a.err; exit \$?"
      closed_or_kept "$tok" "$key"
    elif [ $r -lt 70 ]; then
      bash -c "$K session close $tok >/dev/null 2>>$S/log/agent$a.err; exit \$?"
      closed_or_kept "$tok" "$key"
    elif [ $r -lt 85 ]; then
      # Published and left open: the agent still works in it, between commands.
      bash -c "$K publish $tok >/dev/null 2>>$S/log/agent$a.err; exit \$?"
      # A landing closes the session; one still open is the agent's to go on with.
      if grep -q '"state": *"open"' "$KORVEL_HOME/sessions/$tok.json" 2>/dev/null; then
        echo "left-open $a $i $tok $wt" >> "$S/log/events"
      else
        rm -rf "$S/held/$key"
      fi
    else
      echo "left-open $a $i $tok $wt" >> "$S/log/events"
    fi
  done
}

janitor_pass() {
  bash -c "$K sweep >/dev/null 2>>$S/log/janitor.err; exit \$?"; echo "sweep $?" >> "$S/log/janitor"
  bash -c "$K retire-finished >/dev/null 2>>$S/log/janitor.err; exit \$?"; echo "retire-finished $?" >> "$S/log/janitor"
  bash -c "$K pool prune work >/dev/null 2>>$S/log/janitor.err; exit \$?"; echo "prune $?" >> "$S/log/janitor"
}

janitor() {
  while [ $SECONDS -lt $end ]; do
    janitor_pass
    sleep 1
  done
}

killer() {
  while [ $SECONDS -lt $end ]; do
    sleep $((2 + RANDOM % 3))
    # Only this soak's own korvel processes: those whose home is its home.
    pid=$(for p in $(pgrep -f "^$K "); do
            tr '\0' '\n' 2>/dev/null < "/proc/$p/environ" | grep -qx "KORVEL_HOME=$KORVEL_HOME" && echo "$p"
          done | shuf -n 1)
    [ -n "$pid" ] && { echo "kill $(tr '\0' ' ' 2>/dev/null < /proc/$pid/cmdline)" >> "$S/log/kills"; kill -9 "$pid" 2>/dev/null; }
  done
}

for a in $(seq 1 "$AGENTS"); do agent "$a" & done
janitor & killer &
wait

forgotten=0
while read -r _ a i tok wt; do
  grep -q '"state": *"open"' "$KORVEL_HOME/sessions/$tok.json" 2>/dev/null || { echo "FORGOTTEN $tok"; forgotten=$((forgotten + 1)); }
done < <(grep '^left-open' "$S/log/events")

# Every agent done: what each left open is published and closed, then one janitor pass with
# nothing open.
for rec in "$KORVEL_HOME"/sessions/*.json; do
  grep -q '"state": *"open"' "$rec" 2>/dev/null || continue
  tok=$(basename "$rec" .json)
  bash -c "$K publish $tok >/dev/null 2>>$S/log/final.err; exit \$?"
  grep -q '"state": *"open"' "$rec" 2>/dev/null && bash -c "$K session close $tok >/dev/null 2>>$S/log/final.err; exit \$?"
done
janitor_pass
# A run root left must hold work no landing carries: a branch changing a path that origin's main
# reads otherwise. Those are the recovery history an open keeps (at most three, newest first).
holds_unlanded() {
  git -C "$1" fetch -q origin 2>/dev/null
  for b in $(git -C "$1" for-each-ref --format='%(refname:short)' refs/heads 2>/dev/null); do
    paths=$(git -C "$1" diff --name-only "origin/main...$b" 2>/dev/null)
    [ -n "$paths" ] || continue
    # shellcheck disable=SC2086
    git -C "$1" diff --quiet "$b" origin/main -- $paths || return 0
  done
  return 1
}
find "$KORVEL_HOME/workspaces" -mindepth 3 -maxdepth 3 -path '*/runs/*' > "$S/log/run-roots-left"
find "$KORVEL_HOME/workspaces" -name '.removed-*' > "$S/log/remnants-left"
: > "$S/log/run-roots-unfinished"
while read -r r; do
  if holds_unlanded "$r/clone"; then echo "RUN ROOT KEPT FOR UNLANDED WORK $r"
  else echo "$r" >> "$S/log/run-roots-unfinished"; echo "RUN ROOT LEFT $r"; fi
done < "$S/log/run-roots-left"
sed 's/^/REMNANT LEFT /' "$S/log/remnants-left"

# Nothing lost: every file an agent committed is in some commit some ref of some repository holds.
: > "$S/log/held-names"
for g in $(find "$S" -type d -name .git; echo "$S/origin.git"); do
  git --git-dir="$g" log --all --name-only --format= 2>/dev/null >> "$S/log/held-names"
done
sort -u -o "$S/log/held-names" "$S/log/held-names"
lost=0
while read -r f; do grep -qx "$f" "$S/log/held-names" || { echo "LOST $f"; lost=$((lost + 1)); }; done < "$S/log/files"
echo "open records forgotten: $forgotten of $(grep -c '^left-open' "$S/log/events")"
echo "files committed: $(wc -l < "$S/log/files"), lost: $lost"
echo "double grants: $(grep -c DOUBLE "$S/log/events")"
echo "kills: $(wc -l < "$S/log/kills" 2>/dev/null)"
echo "janitor failures: $(grep -vc ' 0$' "$S/log/janitor")"
echo "open failures: $(grep -c open-failed "$S/log/events")"
echo "after the last janitor pass: run roots holding nothing unlanded left: $(wc -l < "$S/log/run-roots-unfinished"), kept for unlanded work: $(($(wc -l < "$S/log/run-roots-left") - $(wc -l < "$S/log/run-roots-unfinished"))), .removed-* remnants: $(wc -l < "$S/log/remnants-left")"
