#!/usr/bin/env bash
# Runs a test program that needs an X display, or, where there is none,
# skips it with the reason: exit status 77, which ctest reports as skipped.
# Listing the tests of a GoogleTest program needs no display.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: needs an X display, and DISPLAY is not set (the test command starts one with xvfb-run)"
  exit 77
fi
if command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
  echo "SKIP: needs an X display, and DISPLAY=$DISPLAY does not answer"
  exit 77
fi
exec "$@"
