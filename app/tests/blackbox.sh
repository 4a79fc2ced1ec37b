#!/usr/bin/env bash
# The real executable on a display of its own with a window manager, driven
# from outside as a user would: the dialog appears; Detect without a cascade
# writes only the load error; Detect with the cascade but no camera shows the
# warning, Enter dismisses it and no "result" window stays; Escape, Enter and
# the window manager's close each end the process; arguments, Qt's own
# included, change nothing; without a display it says so in one line.
#
# usage: blackbox.sh VELMORA_EXECUTABLE CASCADE_FILE
set -euo pipefail
exe=$(realpath "$1")
cascade=$(realpath "$2")

work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/x_harness.sh"

# --- No display: one line, a failure status, no core dump -------------------
for display in "" ":$((RANDOM % 1000 + 2000))"; do
  status=0
  (cd "$work" && DISPLAY=$display WAYLAND_DISPLAY='' QT_QPA_PLATFORM='' "$exe" >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -ne 0 ] && [ "$status" -lt 128 ] || fail "status $status without a display ($display)"
  if [ -z "$display" ]; then want="DISPLAY is not set"; else want="DISPLAY=$display"; fi
  [ "$(cat "$work/err")" = "velmora: no display could be opened ($want)" ] ||
    fail "without a display ($display) standard error was: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "standard output without a display: $(cat "$work/out")"
done

start_display

# --- Detect without and with the cascade, then Escape -----------------------
start
# The class the menu entry's StartupWMClass names, so docks tie the two.
[ "$(xprop -id "$dialog" WM_CLASS | sed 's/.*, "\(.*\)"$/\1/')" = velmora ] ||
  fail "window class: $(xprop -id "$dialog" WM_CLASS)"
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

# The session ends a moment after the box is dismissed (its "result" window
# is made and closed again, which a loaded machine may not yet have done),
# and Escape during a session is not the dialog's: a user presses it again.
escape_ends() {
  local n=0
  gone "$app" && return 0
  xdotool windowactivate --sync "$dialog" key Escape 2>/dev/null || true
  while ((n++ < 30)); do gone "$app" && return 0; sleep 0.1; done
  return 1
}
wait_for escape_ends || fail "the program did not end after Escape"

# --- Arguments, Qt's own among them; Enter (OK is the default) --------------
start --detect haarcascade_frontalface_alt.xml -qwindowtitle Other -qwindowgeometry 400x300+0+0 \
  -style fusion -reverse
no_window_titled Other || fail "Qt took -qwindowtitle"
eval "$(xdotool getwindowgeometry --shell "$dialog")"
((WIDTH < 400 && HEIGHT < 300)) || fail "Qt took -qwindowgeometry: ${WIDTH}x$HEIGHT"
xdotool windowactivate --sync "$dialog" key Return
ended Enter
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "arguments made the program write something"

# --- The window manager's close ---------------------------------------------
start
wmctrl -c Brennik
ended "the window manager's close"

echo "PASS"
