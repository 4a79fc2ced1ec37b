#!/usr/bin/env bash
# The real executable started as launchers start it, with camera 0 replaying
# a video of a face (a library preloaded into the unchanged binary):
# - standard output closed (`velmora >&-`) and no XDG_RUNTIME_DIR: "result"
#   shows the marked face, a key ends the session, OK ends the program, and
#   nothing of Qt's reaches standard error;
# - standard output a file: each frame's line is in it while the session
#   runs, and SIGTERM loses none of them;
# - standard output a full pipe that nobody reads: a key still ends the
#   session, Detect starts another, and once the pipe is read its lines come
#   whole and in order; with nobody reading at all, OK still ends the program
#   within seconds;
# - standard output a pipe of one page whose reader, after OK, takes 1 KB
#   every half second: the program waits until it has every line.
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

# --- Standard output a pipe that nobody reads ---------------------------------
# A FIFO held open here at both ends, filled to the brim before the program
# starts: its first line would block a program that writes synchronously.
full_pipe() {
  rm -f "$work/pipe" && mkfifo "$work/pipe"
  exec 3<>"$work/pipe"
  { yes filler-01234567 || true; } | head -c 65536 >&3
  ! dd if=/dev/zero of="$work/pipe" bs=1 count=1 oflag=nonblock 2>/dev/null || fail "the pipe is not full"
}
now_ms() { date +%s%3N; }
# A key in "result" closes it within seconds: a frozen UI thread never would.
key_ends_session() {
  local sent took
  sent=$(now_ms)
  xdotool windowactivate --sync "$result" key q
  wait_for no_result || fail "a key in \"result\" did not end the session $1"
  took=$(($(now_ms) - sent))
  echo "a key closed \"result\" after $took ms $1"
  ((took < 5000)) || fail "a key took $took ms to end the session $1"
}
run_env=("${camera[@]}" sh -c 'exec "$@" >"$0"' "$work/pipe")

full_pipe
start
click_detect
wait_for result_shown || fail "no \"result\" window with a full pipe"
result=$(window_id result)
wait_for marked || fail "no marked face in \"result\" with a full pipe"
key_ends_session "with a full pipe"
click_detect
wait_for result_shown || fail "Detect did not start a second session with a full pipe"
result=$(window_id result)
wait_for marked || fail "no marked face in the second session with a full pipe"
# The reader is back: what was queued comes out whole, in order.
cat <"$work/pipe" 3<&- >"$work/drained" &
reader=$!
pids+=("$reader")
exec 3<&-
drained_sessions() { (($(grep -c '^In capture \.\.\.$' "$work/drained") == 2)); }
wait_for drained_sessions || fail "the lines queued behind a full pipe did not come"
key_ends_session "once the pipe is read"
click_ok
ended "OK with the pipe read"
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status with a full pipe"
wait_for gone "$reader" || fail "the pipe was left open"
[ "$(grep -c '^filler-01234567$' "$work/drained")" -eq 4096 ] || fail "the pipe's own lines were not read first"
grep -v '^filler-01234567$' "$work/drained" >"$work/lines"
head -n1 "$work/lines" | grep -qx 'In capture \.\.\.' || fail "\"In capture ...\" was not the program's first line"
[ "$(grep -cv -e '^In capture \.\.\.$' -e '^detection time = [0-9.e+-]* ms$' "$work/lines")" -eq 0 ] ||
  fail "a partial or unexpected line behind the full pipe: $(grep -v '^detection' "$work/lines" | head)"
pipe_lines=$(grep -c '^detection time' "$work/lines")

# Nobody ever reads: the end waits only a moment for the queued lines.
full_pipe
start
click_detect
wait_for result_shown || fail "no \"result\" window with a pipe nobody reads"
result=$(window_id result)
wait_for marked || fail "no marked face in \"result\" with a pipe nobody reads"
key_ends_session "with a pipe nobody reads"
click_ok
ended "OK with a pipe nobody reads"
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status with a pipe nobody reads"
exec 3<&-

# --- A reader that keeps reading, slowly --------------------------------------
# Behind a pipe of one page (4 KB), full before the program starts, every
# line waits in the queue; after OK the reader takes 1 KB every half second,
# so that a write into the pipe returns only once the reader has emptied the
# page, 2 s apart. The fault gave up on it 2 s after OK and lost the rest.
rm -f "$work/pipe" && mkfifo "$work/pipe"
exec 3<>"$work/pipe"
"$tool" pipe-size "$work/pipe" 4096 || fail "could not make the pipe one page"
{ yes filler-01234567 || true; } | head -c 4096 >&3
run_env=("${camera[@]}" VELMORA_TEST_CAMERA_AGES="$work/ages" sh -c 'exec "$@" >"$0"' "$work/pipe")
rm -f "$work/ages"
start
click_detect
wait_for result_shown || fail "no \"result\" window with a slow reader"
result=$(window_id result)
# The stand-in adds a line to the ages file for each frame shown, and so for
# each detection-time line: 180 of them are about 5 KB, more than the page
# that the reader empties first, so that a whole write cannot return within
# 2 s of OK (a sanitized build on a busy machine may take a while for them).
shown_beyond() { [ -f "$work/ages" ] && (($(wc -l <"$work/ages") > $1)); }
timeout=90
wait_for shown_beyond 180 || fail "no 180 frames shown with a slow reader"
timeout=30
key_ends_session "with a slow reader"
click_ok
"$tool" slow-read 1024 500 <"$work/pipe" 3<&- >"$work/slow" &
reader=$!
pids+=("$reader")
wait_for has_text "$work/slow" || fail "the slow reader took nothing"
exec 3<&-
ended "OK with a slow reader"
status=0
wait "$app" || status=$?
((status == 0)) || fail "exit status $status with a slow reader"
wait_for gone "$reader" || fail "the pipe was left open behind the slow reader"
grep -v '^filler-01234567$' "$work/slow" >"$work/lines" || true
[ "$(grep -cv -e '^In capture \.\.\.$' -e '^detection time = [0-9.e+-]* ms$' "$work/lines")" -eq 0 ] ||
  fail "a partial or unexpected line for the slow reader: $(grep -v '^detection' "$work/lines" | head)"
slow_lines=$(grep -c '^detection time' "$work/lines" || true)
frames_shown=$(wc -l <"$work/ages")
((slow_lines == frames_shown)) ||
  fail "the slow reader got $slow_lines detection-time lines of the $frames_shown frames shown"

echo "PASS: $alive_lines lines in the file during the session, $pipe_lines behind a full pipe," \
  "$slow_lines for a slow reader"
