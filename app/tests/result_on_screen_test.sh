#!/usr/bin/env bash
# "result" is always whole on a 1280x800 screen, in the real, unchanged
# executable with camera 0 replaced by a preloaded stand-in:
# - a 640x480 camera's frames are shown pixel for pixel, also after the user
#   zoomed with the mouse wheel and left the window off the screen (a monitor
#   that is gone): the window comes back whole on the screen, unzoomed;
# - a 1280x720 and a 3840x2160 camera: the window, title bar and border
#   included, lies within the screen, the frame scaled down with its aspect
#   kept where it must be, the face marked.
# With VELMORA_TEST_SCREENSHOTS set to a folder, a screenshot of each case is
# left there.
#
# usage: result_on_screen_test.sh VELMORA PRELOAD_LIBRARY E2E_TOOL CASCADE_FILE PHOTO_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/camera_harness.sh" "$@"

# A rocket (no face: nothing drawn on it) and a face, at three sizes.
# The small one lossless, so that every frame is the same pixels.
"$tool" video "$work/small.mkv" 30 640x480 "$photos/rocket.jpg" 2>/dev/null &&
  "$tool" video "$work/hd.avi" 5 1280x720 "$photos/grace_hopper_512x512.jpg" 2>/dev/null &&
  "$tool" video "$work/uhd.avi" 4 3840x2160 "$photos/grace_hopper_512x512.jpg" 2>/dev/null ||
  fail "could not write the cameras' videos"

screen=1280x800
start_display
# The camera stand-in replays whichever video this link names at each Detect.
run_env=(LD_PRELOAD="${asan:+$asan:}$preload" VELMORA_TEST_CAMERA_VIDEO="$work/camera.avi")
cascade_in_run=1


# The client area (X, Y, WIDTH, HEIGHT; xdotool counts the frame twice in a
# reparented window's position) and the window manager's frame around it
# (left, right, top, bottom: the title bar is in `top`).
geometry() {
  local info
  info=$(xwininfo -id "$result") || return 1
  X=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
  Y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
  WIDTH=$(awk '/Width:/ { print $2 }' <<<"$info")
  HEIGHT=$(awk '/Height:/ { print $2 }' <<<"$info")
  read -r left right top bottom < <(xprop -id "$result" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,/ /g')
}
whole_on_screen() {
  geometry || return 1
  [ -n "${bottom:-}" ] && ((X - left >= 0 && Y - top >= 0 && X + WIDTH + right <= 1280 &&
    Y + HEIGHT + bottom <= 800))
}
where() { geometry; echo "${WIDTH}x$HEIGHT at $X,$Y, frame $left,$right,$top,$bottom"; }

screenshot() {
  [ -z "${VELMORA_TEST_SCREENSHOTS:-}" ] || "$tool" shot "$VELMORA_TEST_SCREENSHOTS/$1.png"
}

session() {
  ln -sfn "$(ls "$work/$1".*)" "$work/camera.avi"
  local at
  at=$(frames)
  click_detect
  wait_for result_shown || fail "no \"result\" window for the $1 camera"
  wait_for frames_beyond $((at + 3)) || fail "no frames from the $1 camera"
  result=$(window_id result)
  wait_for whole_on_screen || { screenshot failed; fail "\"result\" is not whole on the screen with the $1 camera: $(where)"; }
}

end_session() {
  xdotool windowactivate --sync "$result" key q
  wait_for no_result || fail "a key did not end the session"
}

start

# --- 640x480: pixel for pixel; then zoomed and left off the screen ----------
session small
"$tool" same "$result" "$work/small.mkv" || fail "the 640x480 frame is not shown pixel for pixel"
screenshot small
xdotool mousemove --sync --window "$result" 320 240 click 4 click 4 click 4
zoomed() { ! "$tool" same "$result" "$work/small.mkv" >/dev/null; }
wait_for zoomed || fail "the mouse wheel did not zoom"
xdotool windowmove --sync "$result" 3000 2500 || true
sleep 0.5
end_session

session small
"$tool" same "$result" "$work/small.mkv" ||
  fail "after a zoom and an off-screen place the 640x480 frame is not shown pixel for pixel: $(where)"
screenshot small-again
end_session

# --- 1280x720 and 3840x2160: whole on the screen, aspect kept, marked -------
for camera in hd uhd; do
  session "$camera"
  wait_for marked || fail "no marked face with the $camera camera"
  geometry
  ((WIDTH <= 1280 && HEIGHT <= 800)) || fail "the $camera frame was not scaled down: $(where)"
  # 16:9 kept to within the rounding of one side.
  ((WIDTH * 9 - HEIGHT * 16 < 16 && HEIGHT * 16 - WIDTH * 9 < 16)) ||
    fail "the $camera frame lost its aspect: $(where)"
  echo "$camera: $(where)"
  screenshot "$camera"
  end_session
done

click_ok
ended OK
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status"
[ ! -s "$work/err" ] || fail "unexpected standard error"
echo PASS
