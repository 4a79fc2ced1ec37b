#!/usr/bin/env bash
# Sets up, builds and starts Velmora in a working directory that holds the
# face cascade, which the program looks for by its bare file name.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
# Only the program: not the tests, not the benchmark.
VELMORA_BUILD_TARGETS=velmora "$root/scripts/setup.sh"
cd "$build/run"
exec "$build/app/velmora" "$@"
