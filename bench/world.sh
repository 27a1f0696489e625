# The prelude the real-history benchmarks share, sourced after timing.sh:
#
#   bench_world DEFAULT_RUNS BUNDLE [KORVEL [RUNS [OTHER]]]
#
# sets bundle, korvel, runs and other (absolute paths), a scratch dir (KORVEL_BENCH_DIR when set,
# kept; else a temporary folder removed at exit), unsets every GIT_ variable (any of them turns the
# in-process answers off) and points HOME at the scratch dir, so that no user configuration is read
# (git's identity is set there) and KORVEL_HOME at its "home".
bench_world() {
  default_runs=$1
  shift
  bundle=$(realpath "$1")
  korvel=$(realpath "${2:-build/korvel}")
  runs=${3:-$default_runs}
  other=${4:+$(realpath "$4")}
  dir=${KORVEL_BENCH_DIR:-$(mktemp -d)}
  mkdir -p "$dir"
  [ -n "${KORVEL_BENCH_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
  for v in $(env | sed -n 's/^\(GIT_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
  export HOME="$dir"
  export KORVEL_HOME="$dir/home"
  git config --global user.name bench
  git config --global user.email bench@example.com
}

# origin.git, a bare clone of the bundle keeping only the refs whose names match the grep pattern
# KEEP, and work, a clone of it: `bench_origin KEEP`.
bench_origin() {
  # A mirror, so that refs beyond branches and tags (refs/pull/*) come along to be kept.
  git clone -q --mirror "$bundle" "$dir/origin.git"
  git -C "$dir/origin.git" for-each-ref --format='delete %(refname)' | grep -v "$1" |
    git -C "$dir/origin.git" update-ref --stdin
  git clone -q "$dir/origin.git" "$dir/work"
}
