# Shared by the tests that drive the real executable from outside: a display
# of its own with a window manager, and waits on what the window manager sees.
# Source it after setting `work` to the test's temporary folder; `pids` lists
# background processes that end with the test.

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
# What it guards against never happens at all; a loaded 2-core machine
# (a parallel build beside the tests) has been seen to take over 15 s to
# start a window manager or to end a program.
timeout=30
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

# A display of its own (Xvfb picks a free number and writes it to fd 3) with
# openbox, and settings folders that are the test's own.
# `screen` (WIDTHxHEIGHT) sets its size.
start_display() {
  Xvfb -displayfd 3 -screen 0 "${screen:-1024x768}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  wait_for has_text "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$work/display")
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_for wmctrl -m >/dev/null 2>&1 || fail "openbox did not start"
  export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  unset QT_QPA_PLATFORM
}

# Starts `$exe` in a fresh working directory $work/run, with arguments `$@`,
# its streams in $work/out and $work/err; sets $app and $dialog. `run_env`
# (an array) is given to env before it: variables, then any command that is
# to start it (a preloaded library, stdbuf).
run_env=()
start() {
  rm -rf "$work/run" && mkdir "$work/run"
  [ -z "${cascade_in_run:-}" ] || cp "$cascade" "$work/run/haarcascade_frontalface_alt.xml"
  (cd "$work/run" && exec env "${run_env[@]}" "$exe" "$@" >"$work/out" 2>"$work/err") &
  app=$!
  pids+=("$app")
  wait_for window_titled Brennik || fail "no \"Brennik\" dialog"
  dialog=$(window_id Brennik)
}

# A click on one of the dialog's buttons, as a user makes it: Detect fills
# dialog units 7 to 31 of 70 from the top, OK 44 to 63.
click_dialog_at() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  # --sync waits for the pointer to move: start from elsewhere.
  xdotool mousemove --sync 0 0 \
    mousemove --sync --window "$dialog" $((WIDTH / 2)) $((HEIGHT * $1 / 70)) click 1
}
click_detect() { click_dialog_at 19; }
click_ok() { click_dialog_at 53; }

ended() {
  wait_for gone "$app" || fail "the program did not end after $1"
}
