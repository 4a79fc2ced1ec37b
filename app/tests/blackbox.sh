#!/usr/bin/env bash
# The real executable on a display of its own with a window manager, driven
# from outside as a user would: the dialog appears; Detect without a cascade
# writes only the load error; Detect with the cascade but no camera shows the
# warning, Enter dismisses it and no "result" window stays; Escape, Enter and
# the window manager's close each end the process.
#
# usage: blackbox.sh VELMORA_EXECUTABLE CASCADE_FILE
set -euo pipefail
exe=$(realpath "$1")
cascade=$(realpath "$2")

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in err out xvfb.log openbox.log; do
    [ -s "$work/$f" ] && { echo "--- $f:" >&2; cat "$work/$f" >&2; }
  done
  wmctrl -l >&2 || true
  exit 1
}

# Polls `$@` every 0.1 s until it succeeds; false after `timeout` seconds.
timeout=15
wait_for() {
  local deadline=$((SECONDS + timeout))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# The window manager's list of windows. wmctrl fails when a window goes away
# while it reads the list: read it again then.
titles() {
  local list i
  for i in 1 2 3 4 5; do
    list=$(wmctrl -l 2>/dev/null) && { awk '{ $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' <<<"$list"; return 0; }
  done
  return 1
}
window_titled() { local list; list=$(titles) && grep -qxF -- "$1" <<<"$list"; }
no_window_titled() { local list; list=$(titles) && ! grep -qxF -- "$1" <<<"$list"; }
window_id() { xdotool search --onlyvisible --name "^$1\$" | head -n1; }
has_text() { [ -s "$1" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# A display of its own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for has_text "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for wmctrl -m >/dev/null 2>&1 || fail "openbox did not start"

export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

# Starts the program in an empty working directory, with arguments `$@` (it
# reads none); sets $app and $dialog.
start() {
  rm -rf "$work/run" && mkdir "$work/run"
  (cd "$work/run" && exec "$exe" "$@" >"$work/out" 2>"$work/err") &
  app=$!
  pids+=("$app")
  wait_for window_titled Brennik || fail "no \"Brennik\" dialog"
  dialog=$(window_id Brennik)
}

click_detect() {
  # Detect fills the upper part of the dialog (dialog units 7 to 31 of 70).
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  # --sync waits for the pointer to move: start from elsewhere.
  xdotool mousemove --sync 0 0 \
    mousemove --sync --window "$dialog" $((WIDTH / 2)) $((HEIGHT * 19 / 70)) click 1
}

ended() {
  wait_for gone "$app" || fail "the program did not end after $1"
}

# --- Detect without and with the cascade, then Escape -----------------------
start
click_detect
wait_for has_text "$work/err" || fail "no error line without a cascade"

cp "$cascade" "$work/run/haarcascade_frontalface_alt.xml"
click_detect
wait_for window_titled velmora || fail "no message box without a camera"
box=$(window_id velmora)
# The first session had long ended: its error line is all there was.
[ "$(cat "$work/err")" = "ERROR: Could not load classifier cascade" ] ||
  fail "unexpected standard error: $(cat "$work/err")"
no_window_titled result || fail "the result window opened before the message was dismissed"

xdotool windowactivate --sync "$box" key Return
wait_for no_window_titled velmora || fail "Enter did not dismiss the message box"
wait_for no_window_titled result || fail "a result window remained"
[ ! -s "$work/out" ] || fail "unexpected standard output: $(cat "$work/out")"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "unexpected standard error: $(cat "$work/err")"

xdotool windowactivate --sync "$dialog" key Escape
ended Escape

# --- Enter (OK is the default) and the window manager's close ---------------
start --detect haarcascade_frontalface_alt.xml
xdotool windowactivate --sync "$dialog" key Return
ended Enter
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "arguments made the program write something"

start
wmctrl -c Brennik
ended "the window manager's close"

echo "PASS"
