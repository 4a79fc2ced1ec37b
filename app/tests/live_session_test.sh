#!/usr/bin/env bash
# Live sessions in the real, unchanged executable, as a user with a webcam has
# them: camera 0 replays a video of people at 30 frames per second (a library
# preloaded into the binary), on a display of its own with a window manager,
# driven with xdotool and wmctrl. Detect shows the marked face in "result"; a
# key typed into it ends the session and the dialog stays; a session run to
# the end of the stream keeps its last frame until the close box; a Ctrl
# chord ends a session too; OK then ends the program with status 0. On a
# laptop's 1366x768 screen "result" leaves the dialog's OK in reach, and OK
# clicked during a session ends the program once a key has ended the session.
#
# usage: live_session_test.sh VELMORA PRELOAD_LIBRARY E2E_TOOL CASCADE_FILE PHOTO_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/camera_harness.sh" "$@"

seconds=6
"$tool" video "$work/people.avi" "$seconds" "$photos/grace_hopper_512x512.jpg" "$photos/astronaut.png" \
  2>/dev/null || fail "could not write the camera's video"

screen=1366x768 start_display
# Standard output is a plain file, read while the sessions run: each frame's
# line must be in it as soon as the frame is done.
run_env=(LD_PRELOAD="${asan:+$asan:}$preload" VELMORA_TEST_CAMERA_VIDEO="$work/people.avi")
cascade_in_run=1

# Lines written so far.
lines() { grep -c "$1" "$work/out" || true; }
sessions() { lines '^In capture \.\.\.$'; }
sessions_are() { (($(sessions) == $1)); }

# Waits for the session's window and a few of its frames; sets $result.
session_under_way() {
  local before=$1
  wait_for result_shown || fail "no \"result\" window after Detect"
  wait_for frames_beyond $((before + 3)) || fail "no frames in \"result\""
  result=$(window_id result)
}

start

# --- A key typed into "result" ends the session; the dialog stays -----------
click_detect
session_under_way 0
wait_for marked || fail "no marked face in \"result\""
xdotool windowactivate --sync "$result" key q
wait_for no_result || fail "a key in \"result\" did not end the session"
alive || fail "the program ended with the session"
window_titled Brennik || fail "the dialog went with the session"

# --- To the end of the stream: the last frame stays until the close box ----
at=$(frames)
click_detect
started=$SECONDS
wait_for sessions_are 2 || fail "Detect did not start a second session"
session_under_way "$at"
# The stream ends after $seconds s; then no frame comes and "result" stays.
# Not before: a loaded machine may pause a session that is still capturing.
while ((SECONDS < started + seconds + 1)); do sleep 0.2; done
timeout=20
stable() {
  local n
  n=$(frames)
  sleep 1.5
  ((n == $(frames)))
}
wait_for stable || fail "frames kept coming after the end of the stream"
timeout=30
result_shown || fail "\"result\" closed at the end of the stream"
marked || fail "the last frame is not on show"
wmctrl -c result
wait_for no_result || fail "the close box did not close \"result\" after the end of the stream"
# The session is over when Detect starts another one. The session sees the
# window gone at its next look, a moment after the window manager does, and
# a click in between is ignored as during any session: a user clicks again.
at=$(frames)
detect_again() {
  click_detect
  local n=0
  while ((n++ < 20)); do sessions_are 3 && return 0; sleep 0.1; done
  return 1
}
wait_for detect_again || fail "the session did not end at the close box"

# --- A Ctrl chord ends a session --------------------------------------------
session_under_way "$at"
xdotool windowactivate --sync "$result" key ctrl+c
wait_for no_result || fail "Ctrl+C in \"result\" did not end the session"
alive || fail "the program ended with the session"

# --- OK ends the program with status 0 --------------------------------------
click_ok
ended OK
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status after OK"
[ "$(sessions)" -eq 3 ] || fail "\"In capture ...\" $(sessions) times for 3 sessions"
[ "$(grep -cv -e '^In capture \.\.\.$' -e '^detection time = [0-9.e+-]* ms$' "$work/out")" -eq 0 ] ||
  fail "unexpected standard output"
[ ! -s "$work/err" ] || fail "unexpected standard error"
total=$(frames)

# --- OK clicked during a session, as a user clicks it -----------------------
start
click_detect
session_under_way 0
# The point of OK that the pointer goes to is not under "result": the user
# can see the button and click it.
ok_in_reach() {
  local X Y WIDTH HEIGHT SCREEN WINDOW okx oky
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  okx=$((X + WIDTH / 2)) oky=$((Y + HEIGHT * 53 / 70))
  eval "$(xdotool getwindowgeometry --shell "$result")"
  # "result" with its frame: a title bar above, borders around.
  ((okx < X - 8 || okx >= X + WIDTH + 8 || oky < Y - 40 || oky >= Y + HEIGHT + 8))
}
wait_for ok_in_reach || fail "\"result\" hides the dialog's OK on a 1366x768 screen"
click_ok
wait_for no_window_titled Brennik || fail "a click on OK during a session was lost"
at=$(frames)
wait_for frames_beyond $((at + 3)) || fail "the session did not run on after OK"
alive || fail "the program ended before its session did"
xdotool windowactivate --sync "$result" key q
ended "a key in \"result\" after OK"
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status after OK during a session"
[ ! -s "$work/err" ] || fail "unexpected standard error after OK during a session"
echo "PASS: $total frames in 3 sessions, then OK during a fourth"
