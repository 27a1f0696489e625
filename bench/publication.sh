#!/bin/sh
# The publication scan on a real history and a large local-direct publication, each beside the
# same work done by hand with git and grep, and (with a second build) beside that build, whose
# answers must be the same.
#
# Usage: bench/publication.sh BUNDLE [KORVEL] [RUNS] [OTHER_KORVEL]
#   BUNDLE        a git bundle of a real history (for example libgit2.bundle of the test data)
#   KORVEL        the build measured (build/korvel)
#   RUNS          timed runs of each command, taken in turn (3)
#   OTHER_KORVEL  another build, timed in the same runs and whose findings are compared
#
# The worlds, in a scratch KORVEL_HOME whose rules make local-direct the default:
# - scan: origin, a bare clone of the bundle holding only its main, rewound 300 commits; work, a
#   clone of it registered as public, whose branch feature is the bundle's main (1,022 commits
#   origin lacks, 311 of them merges); gizmo, a registered private repository declaring 20,000
#   terms that occur nowhere in the history. `publish-branch feature --policy change-open` scans
#   everything origin lacks and then stops (a local origin cannot open a change request), so it
#   can be run again and again; KORVEL_BOUNDARY_DIAGNOSTICS gives the scan's own stage times.
#   The hand pipeline: `git log -p -m --unified=0 origin/main..feature | LC_ALL=C grep -F -c -f`.
#   With a second build, a second home whose private repository also declares ten words the
#   history holds (in messages, paths, text and binary content): both builds must record the
#   same findings, byte for byte.
# - large: D, a registered public checkout with a bare origin, whose branch big adds one clean
#   50 MB text file; `publish-branch big --repo D --policy local-direct`, each run from the same
#   state again (origin's main and D put back, unmeasured). By hand: in D, `git merge --squash big
#   && git commit -m x && git push origin HEAD:main`; the hand scan: `git cat-file blob big:big.txt
#   | LC_ALL=C grep -F -c -f`.
# First, where build/bench/boundary_bench is built beside KORVEL (or KORVEL_BENCH_SCANNER names
# it), the same scan alone in a process of its own (`--scan-range`) beside the hand pipeline.
# KORVEL_BENCH_REWIND (300) sets how far origin's main is rewound when the world is laid out (39999
# on a history made by generate.py leaves origin its first commit alone); KORVEL_BENCH_SCAN_ONLY=1
# stops after the scan alone. No GIT_ variable is set. Timing: bench/timing.sh. Needs python3 to
# write the terms. Not run by CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
. "$here/world.sh"
bench_world 3 "$@"

# A private repository at $1 declaring the terms of file $2.
private_repo() {
  mkdir -p "$1"
  { echo 'schema_version = 1'; echo 'terms = ['; sed 's/.*/  "&",/' "$2"; echo ']'; } >"$1/private-terms.toml"
  git -C "$1" init -q -b main
  git -C "$1" add -A
  git -C "$1" commit -qm terms
  git -C "$1" remote add origin https://github.com/corp-7/gizmo-7.git
  # Its origin served from a bare repository beside it: a public check asks the private origin
  # for the terms in force, and one it cannot ask leaves the check undecided.
  git init -q --bare -b main "$1.git"
  git -C "$1" config url."$1.git".insteadOf https://github.com/corp-7/gizmo-7.git
  git -C "$1" push -q origin main
  git -C "$1" fetch -q origin
  git -C "$1" remote set-head origin main
}
# Sets the registry of home $1: identities whose key holds $2 are public with no gate, the
# private repository's private; the checkout "gizmo" at $3.
settle_registry() {
  python3 - "$1/registry.json" "$2" "$3" <<'EOF'
import json, sys
path, public, gizmo = sys.argv[1:]
d = json.load(open(path))
for key, identity in d["identities"].items():
    if "corp-7/gizmo-7" in key: identity["visibility"] = "private"
    elif public in key: identity["visibility"] = "public"; identity["gate"] = "<no-op>"
d["checkouts"]["gizmo"]["path"] = gizmo
json.dump(d, open(path, "w"), indent=2)
EOF
}

if [ ! -d "$dir/work" ]; then
  echo "== laying out $dir from $bundle"
  python3 - "$dir/terms.txt" <<'EOF'
import random, sys
r = random.Random(20)
letters = "abcdefghijklmnopqrstuvwxyz"
terms = set()
while len(terms) < 20000:
    terms.add("x" + "".join(r.choice(letters) for _ in range(r.randint(6, 12))))
open(sys.argv[1], "w").write("\n".join(sorted(terms)) + "\n")
EOF
  { head -n 2000 "$dir/terms.txt"; printf '%s\n' mwindow ntlmclient strarray Carlos PACK refdb_fs xdl_merge fuzzers \
    GIT_EUSER sha256; } >"$dir/planted.txt"
  private_repo "$dir/gizmo" "$dir/terms.txt"
  private_repo "$dir/gizmo-planted" "$dir/planted.txt"
  git clone -q --bare "$bundle" "$dir/origin.git"
  git -C "$dir/origin.git" for-each-ref --format='delete %(refname)' |
    grep -v ' refs/heads/main$' | git -C "$dir/origin.git" update-ref --stdin
  git -C "$dir/origin.git" update-ref refs/heads/main "main~${KORVEL_BENCH_REWIND:-300}"
  git clone -q "$dir/origin.git" "$dir/work"
  git -C "$dir/work" fetch -q "$bundle" main:feature

  git init -q --bare -b main "$dir/large-origin.git"
  git clone -q "$dir/large-origin.git" "$dir/D" 2>/dev/null
  echo hello >"$dir/D/README"
  git -C "$dir/D" add -A
  git -C "$dir/D" commit -qm initial
  git -C "$dir/D" push -q origin main
  git -C "$dir/D" checkout -q -b big
  python3 - "$dir/D/big.txt" <<'EOF'
import random, sys
r = random.Random(7)
words = ["".join(r.choice("abcdefghijklmnopqrstuvw") for _ in range(r.randint(2, 9))) for _ in range(5000)]
out, n = [], 0
while n < 50_000_000:
    line = " ".join(r.choice(words) for _ in range(12)) + "\n"
    out.append(line)
    n += len(line)
open(sys.argv[1], "w").write("".join(out))
EOF
  git -C "$dir/D" add -A
  git -C "$dir/D" commit -qm "add big"
  git -C "$dir/D" checkout -q main

  for home in home home-planted; do
    export KORVEL_HOME="$dir/$home"
    mkdir -p "$KORVEL_HOME"
    printf 'version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n' >"$KORVEL_HOME/rules.yml"
    "$korvel" register "$dir/work" >/dev/null 2>&1
    "$korvel" register "$dir/D" >/dev/null 2>&1
    "$korvel" register "$dir/gizmo" >/dev/null 2>&1
  done
  settle_registry "$dir/home" "$dir" "$dir/gizmo"
  settle_registry "$dir/home-planted" "$dir" "$dir/gizmo-planted"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
echo "commits origin lacks: $(git -C "$dir/work" rev-list --count origin/main..feature)," \
  "merges: $(git -C "$dir/work" rev-list --count --merges origin/main..feature)"

export KORVEL_HOME="$dir/home"
scan="publish-branch feature --repo $dir/work --policy change-open"
# The scan ends the command with a refusal of the policy (the origin is local): it succeeds here.
scan_line() { echo "KORVEL_BOUNDARY_DIAGNOSTICS='$dir/diagnostics-$2' '$1' $scan || true"; }
hand_scan="cd '$dir/work' && git log -p -m --unified=0 origin/main..feature | LC_ALL=C grep -F -c -f '$dir/terms.txt' >'$dir/hand-count' || true"
# The medians of the scan's stages over the runs recorded in a diagnostics file.
stages() {
  for stage in total diff matching; do
    printf '%s %s ms  ' "$stage" "$(sed -n "s/.*\"${stage}_us\":\([0-9]*\).*/\1/p" "$1" | _bench_median | awk '{ printf "%.0f", $1 / 1000 }')"
  done
  sed -n 's/.*"commits":\([0-9]*\),"paths":\([0-9]*\),"bytes":\([0-9]*\).*/commits \1 paths \2 bytes \3/p' "$1" | tail -n 1
}

# The scan alone, in a process of its own (boundary_bench --scan-range, built beside the korvel
# measured), without the publication's git work around it.
scanner=${KORVEL_BENCH_SCANNER:-$(dirname "$korvel")/bench/boundary_bench}
if [ -x "$scanner" ]; then
  echo "== the scan alone beside the hand pipeline"
  rm -f "$dir/diagnostics-alone"
  timed_pair "$runs" "the scan alone ($scanner --scan-range)" \
    "KORVEL_BOUNDARY_DIAGNOSTICS='$dir/diagnostics-alone' '$scanner' --scan-range '$dir/work' refs/remotes/origin/main refs/heads/feature" \
    "git log -p -m | grep -F -c -f" "$hand_scan"
  echo "the scan's stages: $(stages "$dir/diagnostics-alone")"
fi
[ -z "${KORVEL_BENCH_SCAN_ONLY:-}" ] || exit 0

echo "== the scan of feature beside the hand pipeline"
rm -f "$dir/diagnostics-this"
timed_pair "$runs" "korvel $scan" "$(scan_line "$korvel" this)" "git log -p -m | grep -F -c -f" "$hand_scan"
echo "hand pipeline count: $(cat "$dir/hand-count"); this build's scan: $(stages "$dir/diagnostics-this")"
if [ -n "$other" ]; then
  echo "== this build beside the other"
  rm -f "$dir/diagnostics-this" "$dir/diagnostics-other"
  timed_pair "$runs" "$korvel" "$(scan_line "$korvel" this)" "$other" "$(scan_line "$other" other)"
  echo "this build's scan: $(stages "$dir/diagnostics-this")"
  echo "the other's scan:  $(stages "$dir/diagnostics-other")"
  echo "== the findings with planted terms, this build and the other"
  rm -f "$dir"/findings-*
  for build in "$korvel" "$other"; do
    rm -rf "$dir/home-planted/boundary"
    KORVEL_HOME="$dir/home-planted" "$build" $scan >/dev/null 2>&1 || true
    cat "$dir"/home-planted/boundary/evidence/*.json >"$dir/findings-$(basename "$build")-$(echo "$build" | cksum | cut -d' ' -f1)"
  done
  set -- "$dir"/findings-*
  if cmp -s "$1" "$2"; then echo "findings: the same ($(grep -c '"kind"' "$1") of them)"
  else echo "findings: DIFFER ($1, $2)" >&2; exit 1; fi
fi

echo "== a large local-direct publication beside the hand steps"
base=$(git -C "$dir/D" rev-parse main)
tip=$(git -C "$dir/D" rev-parse big)
reset_large() {
  git -C "$dir/large-origin.git" update-ref refs/heads/main "$base"
  git -C "$dir/D" checkout -q main
  git -C "$dir/D" reset -q --hard "$base"
  git -C "$dir/D" update-ref refs/remotes/origin/main "$base"
  git -C "$dir/D" update-ref refs/heads/big "$tip"
  git -C "$dir/large-origin.git" gc -q --prune=now
}
large="'$korvel' publish-branch big --repo '$dir/D' --policy local-direct"
large_other="'${other:-}' publish-branch big --repo '$dir/D' --policy local-direct"
hand_large="cd '$dir/D' && git merge -q --squash big && git commit -qm x && git push -q origin HEAD:main"
hand_large_scan="git -C '$dir/D' cat-file blob big:big.txt | LC_ALL=C grep -F -c -f '$dir/terms.txt' >'$dir/hand-count' || true"
fa=$(mktemp) fb=$(mktemp) fh=$(mktemp) fs=$(mktemp)
i=0
while [ "$i" -lt "$runs" ]; do
  reset_large; _bench_once "$large" "$fa"
  if [ -n "$other" ]; then reset_large; _bench_once "$large_other" "$fb"; fi
  reset_large; _bench_once "$hand_large" "$fh"
  _bench_once "$hand_large_scan" "$fs"
  i=$((i + 1))
done
reset_large
_bench_report A "korvel publish-branch big --policy local-direct" "$fa"
[ -z "$other" ] || _bench_report B "$other publish-branch big --policy local-direct" "$fb"
_bench_report H "by hand: merge --squash, commit, push" "$fh"
_bench_report S "by hand: cat-file blob | grep -F -c -f" "$fs"
ma=$(cut -d' ' -f1 "$fa" | _bench_median | cut -d' ' -f1)
mh=$(cut -d' ' -f1 "$fh" | _bench_median | cut -d' ' -f1)
ms=$(cut -d' ' -f1 "$fs" | _bench_median | cut -d' ' -f1)
awk -v a="$ma" -v h="$mh" -v s="$ms" 'BEGIN { printf "A/(H+S) wall %.2f\n", a / (h + s) }'
if [ -n "$other" ]; then
  mb=$(cut -d' ' -f1 "$fb" | _bench_median | cut -d' ' -f1)
  awk -v a="$ma" -v b="$mb" 'BEGIN { printf "A/B wall %.2f\n", a / b }'
fi
rm -f "$fa" "$fb" "$fh" "$fs"
