#!/bin/sh
# Installs the Debian packages the build needs, and any named as arguments, when any is missing.
# Uses sudo only when not root. With --print first, prints the list instead (what
# scripts/check_setup_packages.sh checks).
#
# Packages are installed without their Recommends, so every package that configuring, building
# or testing reads must be named here, or be a Depends of one named: ocl-icd-opencl-dev, for one,
# is only recommended by libdnnl-dev, whose CMake package configuration looks for OpenCL.
set -eu

PACKAGES="build-essential cmake ninja-build libeigen3-dev libdnnl-dev ocl-icd-opencl-dev"
PACKAGES="$PACKAGES libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev"
if [ "${1:-}" = "--print" ]; then
  shift
  echo $PACKAGES "$@"
  exit 0
fi
PACKAGES="$PACKAGES $*"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: missing packages:$missing; apt-get is not available (a Debian system is expected)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "setup: missing packages:$missing; run as root or install sudo" >&2
  exit 1
fi
echo "setup: installing$missing"
$as_root apt-get update
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
