#!/usr/bin/env bash
# The main job: installs missing Debian packages, builds the extension module into build/
# (RelWithDebInfo, the build the tests use; its output goes to build/example-build.log and is
# shown only when the build fails), then runs examples/quickstart.py with the given arguments.
# Usage: bash scripts/example.sh [count] [folder]   (-h for help)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mkdir -p build
log=build/example-build.log
echo "building the extension module into build/python (RelWithDebInfo) ..."
if ! bash scripts/build.sh _corvelin_rs >"$log" 2>&1; then
  cat "$log" >&2
  echo "the build failed; its output above is also in $log" >&2
  exit 1
fi
echo "running examples/quickstart.py${*:+ $*}"
PYTHONPATH=build/python exec /usr/bin/python3 examples/quickstart.py "$@"
