#!/usr/bin/env bash
# The whole run, as CI and a fresh clone use it: sets up, builds (the
# benchmarks too, so that they keep compiling) and runs every test, then every
# test again on a sanitizer build, then the fuzz targets. GUI tests need an X
# display: one virtual display (Xvfb) serves each run. Arguments go to both
# ctest runs. For a quick loop without the sanitizer and fuzz phases, use
# ./scripts/check.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
VELMORA_BUILD_TARGETS="all velmora-bench velmora-blazeface-bench velmora-hiding-measure" "$root/scripts/check.sh" "$@"

# The sanitized run, as the first: Qt quiet about its runtime folder, and
# highgui's remembered window places out of the user's own settings.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
export XDG_CONFIG_HOME=$runtime/config

# Every test again, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer: the first report fails its test.
sanitized=$build/sanitize
cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON >/dev/null
cmake --build "$sanitized" -j"$(nproc)"
# Qt's GLX integration loads Mesa's software driver, which leaks 128 bytes
# and is unloaded before the leak check, so no suppression can name it;
# nothing of the project draws with OpenGL, so Qt leaves GLX alone here.
QT_XCB_GL_INTEGRATION=none \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$sanitized" --output-on-failure -j"$(nproc)" "$@"

# The fuzz targets, for a bounded time.
"$root/scripts/fuzz.sh"
