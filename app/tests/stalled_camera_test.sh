#!/usr/bin/env bash
# A camera that stalls, in the real, unchanged executable (a library preloaded
# into it stands in for camera 0): after a second of frames it delivers
# nothing, for 10 s (then its read fails, as V4L2's timeout does) or for
# ever. Meanwhile a key typed into "result" still ends the session within
# seconds (the fault took 9 s, or for ever); a camera silent for 5 s ends the
# stream and its last frame stays; while a read has not returned, Detect finds
# the camera busy and the program's threads and descriptors do not grow;
# after a stall OK still ends the program with status 0.
#
# usage: stalled_camera_test.sh VELMORA PRELOAD_LIBRARY E2E_TOOL CASCADE_FILE PHOTO_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/camera_harness.sh" "$@"

"$tool" video "$work/people.avi" 4 "$photos/grace_hopper_512x512.jpg" 2>/dev/null ||
  fail "could not write the camera's video"
start_display
cascade_in_run=1

now_ms() { date +%s%3N; }

# No new frame line for 1.5 s: the camera has stalled.
stalled() {
  local n
  n=$(frames)
  sleep 1.5
  ((n == $(frames)))
}

# Detect, a few frames, then the stall; sets $result.
stalled_session() {
  click_detect
  wait_for result_shown || fail "no \"result\" window after Detect"
  wait_for frames_beyond 3 || fail "no frames before the stall"
  result=$(window_id result)
  wait_for stalled || fail "the camera did not stall"
}

# A key typed into "result" closes it within seconds: a busy machine may take
# one or two, the fault this guards against took 9 or never ended.
key_ends_session() {
  local sent took
  sent=$(now_ms)
  xdotool windowactivate --sync "$result" key q
  timeout=10
  wait_for no_result || fail "a key in \"result\" did not end the session $1"
  timeout=15
  took=$(($(now_ms) - sent))
  echo "a key $1 closed \"result\" after $took ms"
  ((took < 5000)) || fail "a key $1 took $took ms to end the session"
  alive || fail "the program ended with the session"
}

ok_ends_program() {
  click_ok
  ended "OK after $1"
  local status=0
  wait "$app" || status=$?
  ((status == 0)) || fail "exit status $status after OK ($1)"
  [ ! -s "$work/err" ] || fail "unexpected standard error ($1)"
}

# The program's threads and open descriptors.
threads() { ls "/proc/$app/task" | wc -l; }
descriptors() { ls "/proc/$app/fd" | wc -l; }

# Detect while the last session's read has not returned: the camera is
# still busy, and the user is told so at once.
busy_detect() {
  click_detect
  wait_for window_titled velmora || fail "no message box for a busy camera ($1)"
  xdotool windowactivate --sync "$(window_id velmora)" key Return
  wait_for no_window_titled velmora || fail "Enter did not dismiss the message box ($1)"
  wait_for no_result || fail "a \"result\" window remained ($1)"
}

for stall in 10 0; do
  what="during a stall of ${stall} s"
  [ "$stall" -ne 0 ] || what="during a read that never returns"
  run_env=(LD_PRELOAD="${asan:+$asan:}$preload" VELMORA_TEST_CAMERA_VIDEO="$work/people.avi"
           VELMORA_TEST_CAMERA_STALL_AFTER=30 VELMORA_TEST_CAMERA_STALL_SECONDS="$stall")
  start
  stalled_session
  if [ "$stall" -ne 0 ]; then
    # Before the silence limit: the session still captures, and keys work.
    key_ends_session "$what"
  else
    # Past the limit the stream ends as an unplugged camera's: the last
    # frame stays on show until a key.
    sleep 5
    result_shown || fail "\"result\" closed when the camera fell silent"
    marked || fail "the last frame is not on show after the camera fell silent"
    key_ends_session "after the camera fell silent"
    # Its read never returns: Detect finds the camera busy and opens it no
    # more, so sessions leave no more threads or descriptors behind (the
    # fault left one of each per session). Counted after the first message
    # box, which Qt may make threads for; one more is left to a library's
    # passing worker, four would be the fault.
    busy_detect 1
    threads_before=$(threads) descriptors_before=$(descriptors)
    for n in 2 3 4 5; do busy_detect "$n"; done
    echo "four more Detects on a busy camera: threads $threads_before -> $(threads)," \
      "descriptors $descriptors_before -> $(descriptors)"
    (($(threads) <= threads_before + 1)) || fail "threads grew from $threads_before to $(threads)"
    (($(descriptors) <= descriptors_before + 1)) ||
      fail "descriptors grew from $descriptors_before to $(descriptors)"
  fi
  ok_ends_program "$what"
done
echo PASS
