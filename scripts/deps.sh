#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test, benchmark and fuzz.
# Does nothing when they are all present; safe to run any number of times. When another
# install holds the package manager's lock, waits for it (up to 10 minutes) instead of failing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++
  libzstd-dev liblz4-dev zlib1g-dev libtbb-dev
  python3-dev python3-numpy python3-pytest python3-ase
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# apt-get with a bounded wait for the locks of another apt or dpkg run: dpkg's own lock is
# waited for by apt (DPkg::Lock::Timeout); the package lists' lock, which `update` takes, is
# retried here.
lock_wait_seconds=600
apt_get() {
  local deadline=$((SECONDS + lock_wait_seconds)) log
  log=$(mktemp)
  while true; do
    if $SUDO apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" "$@" 2>"$log"; then
      rm -f "$log"
      return 0
    fi
    if grep -qE "Could not get lock|Unable to lock|Unable to acquire" "$log" &&
      ((SECONDS < deadline)); then
      echo "waiting for another install to release the package manager's lock" >&2
      sleep 5
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    return 1
  done
}

apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
