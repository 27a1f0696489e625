#!/bin/sh
# Large but valid inputs, each command beside `cat` of the same file, the two run in turn, and
# the same command over a small input for its fixed cost:
#   registry.json with one 100 MB member this build does not read (a string, and an object of
#     small members), for `korvel register` (which reads the registry six times and writes it once)
#   an event stream of one 100 MB line (a string payload, and one of numbers), for `korvel events`
#   rules.yml with a 15 MB string (the most text the YAML reader takes) for `korvel rules check`,
#     and with a 100 MB one, which is refused at once
# Usage: bench/large_inputs.sh [KORVEL] [RUNS]   (defaults: build/korvel, 5)
# Timing: bench/timing.sh (/usr/bin/time and the shell's own loop).
set -eu
. "$(dirname "$0")/timing.sh"
korvel=$(realpath "${1:-build/korvel}")
runs=${2:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KORVEL_HOME="$dir/home"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
mkdir -p "$KORVEL_HOME/streams"
git init -q -b main "$dir/work"
git -C "$dir/work" remote add origin https://example.com/acme/tool.git
git -C "$dir/work" -c user.name=b -c user.email=b@example.com commit -q --allow-empty -m init
"$korvel" register "$dir/work" >/dev/null
cp "$KORVEL_HOME/registry.json" "$dir/small-registry.json"

python3 - "$dir" <<'EOF'
import json, sys
d = sys.argv[1]
base = json.load(open(f"{d}/small-registry.json"))
for name, member in (("string", "x" * 100_000_000), ("object", {f"k{i}": i for i in range(4_200_000)})):
    doc = dict(base, notes=member)
    open(f"{d}/registry-{name}.json", "w").write(json.dumps(doc, indent=2) + "\n")
def record(token, payload):
    return json.dumps({"v": 1, "ts": "2026-01-01T00:00:00.000Z", "stream": token, "seq": 1, "source": "bench",
                       "kind": "session-opened", "payload": payload}, separators=(",", ":")) + "\n"
open(f"{d}/home/streams/s-00000000000a.ndjson", "w").write(record("s-00000000000a", {"text": "x" * 100_000_000}))
open(f"{d}/home/streams/s-00000000000b.ndjson", "w").write(record("s-00000000000b", {"n": list(range(11_500_000))}))
open(f"{d}/home/streams/s-00000000000c.ndjson", "w").write(record("s-00000000000c", {"text": "x"}))
head = "version: 4\ndefault: {publication: change-open, approvals: none}\nrules: []\nnotes: "
open(f"{d}/rules-15.yml", "w").write(head + '"' + "x" * 15_000_000 + '"\n')
open(f"{d}/rules-100.yml", "w").write(head + '"' + "x" * 100_000_000 + '"\n')
open(f"{d}/rules-small.yml", "w").write(head + '"x"\n')
EOF

# Prints the median wall times of A (the command) and B (cat into the same pipe) and their ratio.
pair() {
  what=$1 file=$2
  shift 2
  echo "== $what ($(stat -c %s "$file") bytes)"
  timed_pair "$runs" "$*" "$* | cat" "cat $file" "cat $file | cat"
}
alone() {
  what=$1
  shift
  echo "== $what"
  timed_alone "$runs" "$*" "$*"
}

for form in string object; do
  cp "$dir/registry-$form.json" "$KORVEL_HOME/registry.json"
  pair "register, registry with a 100 MB $form member" "$dir/registry-$form.json" "$korvel" register "$dir/work"
done
cp "$dir/small-registry.json" "$KORVEL_HOME/registry.json"
alone "register, small registry" "$korvel" register "$dir/work"

pair "events, one 100 MB line (a string payload)" "$KORVEL_HOME/streams/s-00000000000a.ndjson" "$korvel" events s-00000000000a
pair "events, one 100 MB line (a payload of numbers)" "$KORVEL_HOME/streams/s-00000000000b.ndjson" "$korvel" events s-00000000000b
alone "events, one small line" "$korvel" events s-00000000000c

for size in 15 100; do
  cp "$dir/rules-$size.yml" "$KORVEL_HOME/rules.yml"
  pair "rules check, rules.yml with a $size MB string" "$dir/rules-$size.yml" "$korvel" rules check work
done
cp "$dir/rules-small.yml" "$KORVEL_HOME/rules.yml"
alone "rules check, small rules.yml" "$korvel" rules check work
"$korvel" rules check work >/dev/null
cp "$dir/rules-100.yml" "$KORVEL_HOME/rules.yml"
"$korvel" rules check work 2>&1 | head -1 || true
