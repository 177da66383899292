#!/usr/bin/env bash
# Installs missing Debian packages, builds, and runs the main job: the Python quickstart.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py "$@"
