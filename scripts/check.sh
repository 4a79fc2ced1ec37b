#!/usr/bin/env bash
# The quick loop while working: builds what the tests need into build/ (no
# benchmark) and runs ctest there with this script's arguments, in a virtual
# X display. No sanitizer build and no fuzzing: ./scripts/test.sh runs those.
#
#   ./scripts/check.sh                     every test of the normal build
#   ./scripts/check.sh -L unit             in-process tests only (seconds)
#   ./scripts/check.sh -LE 'package|gui'   all but the package and GUI tests
#   ./scripts/check.sh -R FaceSearch       tests whose name matches
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
VELMORA_BUILD_TARGETS=${VELMORA_BUILD_TARGETS:-all} "$root/scripts/setup.sh"

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime  # keeps Qt from warning about a missing one
# Window places that highgui remembers stay out of the user's own settings.
export XDG_CONFIG_HOME=$runtime/config
# -noreset: an X server resets when its last client leaves, and refuses
# connections while it does; a test that connected just then (right after
# another test's program, or the display check, disconnected) failed to open
# the display, about once in fifteen runs of the --show tests.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
