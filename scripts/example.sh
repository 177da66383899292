#!/usr/bin/env bash
# Installs missing Debian packages, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/examples/record_layout
