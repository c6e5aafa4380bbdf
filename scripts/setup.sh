#!/bin/sh
# Installs the Debian packages the build needs, and any named as arguments, when any is missing.
# Uses sudo only when not root.
set -eu

PACKAGES="build-essential cmake ninja-build libeigen3-dev libdnnl-dev libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev $*"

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
