#!/usr/bin/env bash
# Sets up, builds and runs every test. GUI tests need an X display: one
# virtual display (Xvfb) serves the whole run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime  # keeps Qt from warning about a missing one
# Window places that highgui remembers stay out of the user's own settings.
export XDG_CONFIG_HOME=$runtime/config
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
