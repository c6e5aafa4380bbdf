#!/bin/sh
# Checks that scripts/setup.sh installs every Debian package that configuring, building and
# testing read on a machine that installs no Recommends, without needing such a machine:
#   1. Configures and builds the project as the test command does, each step under strace, in
#      trees of its own made afresh under BUILD_DIR-packages: the Release tree with its tests,
#      benchmarks and host tool, one run of the host tool, a target of each sanitized tree
#      (address with undefined, and thread: what the sanitizer runtimes add), and the fuzz
#      targets with clang. Every file call that succeeds is recorded, stat and access included,
#      since CMake's find_package often only probes for a file.
#   2. Asks apt, over its local package lists, what a fresh Debian 12 holds once setup has run: the
#      packages of priority required and the essential ones, which every Debian system has (they
#      are what a minimal debootstrap installs), together with setup's list, resolved by apt from
#      an empty package state: Depends and Pre-Depends with their alternatives and virtual
#      packages as apt picks them, no Recommends.
#   3. Maps each file that the traces read to its package and fails naming every package outside
#      that set (scripts/traced_packages.pl).
# The set includes the test command's packages, clang's among them, for every trace: the main
# job's build alone cannot be checked against setup's own list on this machine, since the GNU
# binary tools load every plugin that an installed package puts in /usr/lib/bfd-plugins (clang's
# linker plugin and its libraries, here).
# Arguments: the extra packages that the caller installs through setup (the test command's), then
# "--", then extra arguments of the CMake configure step. BUILD_DIR (default build) and JOBS
# (default: the number of processors) as for the test command. Needs strace.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
EXTRA_PACKAGES=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  EXTRA_PACKAGES="$EXTRA_PACKAGES $1"
  shift
done
[ $# -gt 0 ] && shift
DIR="$BUILD_DIR-packages"

fail() {
  echo "check_setup_packages: $*" >&2
  exit 1
}

command -v strace >/dev/null 2>&1 || fail "strace is missing (the test command's setup installs it)"
rm -rf "$DIR"
mkdir -p "$DIR"

# Runs a command under strace, following every process it starts; its output goes to
# DIR/<name>.log and the trace to DIR/<name>.trace.
traced() {  # name, command...
  name="$1"
  shift
  if ! strace -f -y -qq --seccomp-bpf -e trace=%file -e status=successful \
      -o "$DIR/$name.trace" "$@" >"$DIR/$name.log" 2>&1; then
    tail -n 40 "$DIR/$name.log"
    fail "'$*' failed under strace (log: $DIR/$name.log)"
  fi
}

echo "== Packages: tracing a fresh configure and build in $DIR"
traced configure cmake -S . -B "$DIR/release" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
traced build cmake --build "$DIR/release" --parallel "$JOBS"
traced run sh -c "cd '$DIR/release' && ./tools/nv_host --network all --repeat 1"
for sanitizers in address,undefined thread; do
  tree="$DIR/sanitize-$(echo "$sanitizers" | tr , -)"
  traced "configure-$sanitizers" cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNEURAL_VOICE_BUILD_BENCH=OFF -DNEURAL_VOICE_SANITIZE="$sanitizers"
  traced "link-$sanitizers" cmake --build "$tree" --parallel "$JOBS" --target generate_weights
done
traced configure-fuzz cmake -S fuzz -B "$DIR/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++
traced build-fuzz cmake --build "$DIR/fuzz" --parallel "$JOBS"
# The traces hold what is needed; the trees (a copy of the weights among them) are not.
rm -rf "$DIR/release" "$DIR"/sanitize-* "$DIR/fuzz"

# Packages that the traced commands read only because this machine happens to have them, and
# that a fresh machine does without:
#   lld, lld-14: CMake's configure for clang records ld.lld as the linker when it is installed
#     (and asks it for --help); clang links with GNU ld from binutils all the same.
#   llvm, llvm-14: likewise llvm-ar, llvm-addr2line and the other LLVM tools, which the fuzz
#     build never runs (it makes no archive); without them CMake records GNU binutils.
#   locales: the C library reads the locale alias file when there is one.
OPTIONAL_PACKAGES="lld lld-14 llvm llvm-14 locales"

# What a fresh machine holds after setup, by apt's own resolver over an empty package state.
apt-cache dumpavail | awk '
  $1 == "Package:" { p = $2 }
  ($1 == "Priority:" && $2 == "required") || ($1 == "Essential:" && $2 == "yes") { print p }
' | sort -u >"$DIR/base-packages.txt"
[ -s "$DIR/base-packages.txt" ] || fail "apt's package lists are empty (run apt-get update)"
# A fresh Debian 12 has its /usr merged and says so with usr-is-merged; left to itself, apt would
# take the other alternative, usrmerge, and perl with it. With it, the set below is exactly what a
# minimal debootstrap of Debian 12 installs.
echo usr-is-merged >>"$DIR/base-packages.txt"
SETUP_PACKAGES="$(./scripts/setup.sh --print $EXTRA_PACKAGES)"
: >"$DIR/empty-status"
# shellcheck disable=SC2046,SC2086
if ! apt-get -s -qq -o Dir::State::status="$DIR/empty-status" -o APT::Install-Recommends=false \
    -o APT::Install-Suggests=false install $(cat "$DIR/base-packages.txt") $SETUP_PACKAGES \
    >"$DIR/fresh-install.txt" 2>&1; then
  cat "$DIR/fresh-install.txt"
  fail "apt cannot install setup's list on a fresh system"
fi
{
  cat "$DIR/base-packages.txt"
  awk '$1 == "Inst" { print $2 }' "$DIR/fresh-install.txt"
  printf '%s\n' $OPTIONAL_PACKAGES
} | sort -u >"$DIR/fresh-packages.txt"

status=0
perl scripts/traced_packages.pl "$DIR/fresh-packages.txt" "$ROOT" "$DIR" -- "$DIR"/*.trace \
  >"$DIR/report.txt" || status=$?
case "$status" in
  0)
    head -n -1 "$DIR/report.txt"
    echo "$(tail -n 1 "$DIR/report.txt"), every one on a fresh machine after setup"
    ;;
  1)
    echo "Read by configuring, building or testing, and missing on a fresh machine after setup:"
    cat "$DIR/report.txt"
    echo "Setup's list:$SETUP_PACKAGES"
    fail "name the missing packages in scripts/setup.sh (or, when only the tests need them, in" \
         "TEST_PACKAGES of scripts/test.sh)"
    ;;
  *)
    cat "$DIR/report.txt"
    fail "the traces in $DIR hold no packaged file"
    ;;
esac
