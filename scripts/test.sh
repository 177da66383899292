#!/usr/bin/env bash
# Installs missing Debian packages, builds, and runs every test (GoogleTest and pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j 4
