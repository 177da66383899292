#!/usr/bin/env bash
# Installs missing Debian packages, then configures build/ (RelWithDebInfo) and builds the given
# targets into it, or every target (library, extension module, tests, benchmarks) when none is
# given.
# Usage: bash scripts/build.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build ${1+--target "$@"}
