#!/usr/bin/env bash
# The real executable started as launchers start it, with camera 0 replaying
# a video of a face (a library preloaded into the unchanged binary):
# - standard output closed (`velmora >&-`) and no XDG_RUNTIME_DIR: "result"
#   shows the marked face, a key ends the session, OK ends the program, and
#   nothing of Qt's reaches standard error;
# - standard output a file: each frame's line is in it while the session
#   runs, and SIGTERM loses none of them.
#
# usage: streams_test.sh VELMORA PRELOAD_LIBRARY E2E_TOOL CASCADE_FILE PHOTO_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/camera_harness.sh" "$@"

"$tool" video "$work/people.avi" 20 "$photos/grace_hopper_512x512.jpg" 2>/dev/null ||
  fail "could not write the camera's video"
start_display
camera=(LD_PRELOAD="${asan:+$asan:}$preload" VELMORA_TEST_CAMERA_VIDEO="$work/people.avi")
cascade_in_run=1

# --- Standard output closed, no runtime folder ------------------------------
run_env=(-u XDG_RUNTIME_DIR "${camera[@]}" sh -c 'exec "$@" >&-' sh)
start
click_detect
wait_for result_shown || fail "no \"result\" window with standard output closed"
result=$(window_id result)
wait_for marked || fail "no marked face in \"result\" with standard output closed"
xdotool windowactivate --sync "$result" key q
wait_for no_result || fail "a key did not end the session with standard output closed"
click_ok
ended "OK with standard output closed"
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status with standard output closed"
[ ! -s "$work/err" ] || fail "standard error without XDG_RUNTIME_DIR: $(cat "$work/err")"

# --- Standard output a file: lines as frames are done, none lost ------------
run_env=("${camera[@]}")
start
click_detect
wait_for result_shown || fail "no \"result\" window"
wait_for frames_beyond 5 || fail "no detection-time line in the file while the session runs"
alive_lines=$(frames)
kill -TERM "$app"
wait_for gone "$app" || fail "SIGTERM did not end the program"
(($(frames) >= alive_lines)) || fail "lines lost at SIGTERM"
[ "$(grep -cv -e '^In capture \.\.\.$' -e '^detection time = [0-9.e+-]* ms$' "$work/out")" -eq 0 ] ||
  fail "a partial or unexpected line in standard output: $(cat "$work/out")"
echo "PASS: $alive_lines lines in the file during the session"
