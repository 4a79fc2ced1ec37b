#!/usr/bin/env bash
# Live sessions in the real program, timed from outside: frames shown per
# second, CPU time per frame and how old the frame on show is, for this
# tree's program and for an older one side by side in one run.
#
# Camera 0 is the tests' stand-in (app/tests/fake_camera_preload.cpp),
# replaying at 30 frames per second a textured scene without a face
# (three of the test photos without people side by side, filling the frame)
# as Motion JPEG, which the program decodes as it does a webcam's. Each case
# starts the program on a display of its own, a laptop's 1366x768 screen
# (frames of 1280x720 and larger are shown scaled down to fit, as there),
# clicks Detect, lets the session run for a few seconds and then counts over
# a fixed span:
#   - fps: detection-time lines written, per second (one per frame shown);
#   - CPU ms/frame: the process's user and system time, per frame shown;
#   - age: from the moment the camera captured a frame (its due time in the
#     stand-in) to the program's imshow of it, read from the frame number the
#     stand-in stamps into each frame's top left corner.
# Every case runs near idle and with two competing busy processes
# (`sh -c 'while :; do :; done'`); the two programs run one after the other
# within each round and load, in alternating order, so that whatever else
# the machine does hits both alike.
#
# The older program is built from a git revision (VELMORA_BENCH_OLD_REF,
# default c2126f1, the last whose session ran detection on the UI thread)
# into build-old/.
#
#   VELMORA_BENCH_ROUNDS=5             rounds (default 3)
#   VELMORA_BENCH_SIZES="1280x720"     camera sizes (default 640x480 1280x720 1920x1080)
#   VELMORA_BENCH_LOADS="idle"         loads (default "idle busy")
#   VELMORA_BENCH_SECONDS=8            the span counted in each case
#   VELMORA_BENCH_SCREEN=1366x768      a smaller screen: larger frames are
#                                      then shown scaled down to fit
#   VELMORA_BENCH_SYSCALLS=1           also count each program's sched_yield
#                                      calls in the span (perf stat)
#   VELMORA_BENCH_PROFILE=DIR          also profile each case's span (perf
#                                      record), into DIR/ROUND-SIZE-LOAD-PROGRAM.data,
#                                      sampling as VELMORA_BENCH_PERF_ARGS says
#                                      (default -F 499)
# Prints one line per case and a table of medians at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
old_ref=${VELMORA_BENCH_OLD_REF:-c2126f1}
old_root=${VELMORA_BENCH_OLD_DIR:-$root/build-old}
rounds=${VELMORA_BENCH_ROUNDS:-3}
read -r -a sizes <<<"${VELMORA_BENCH_SIZES:-640x480 1280x720 1920x1080}"
read -r -a loads <<<"${VELMORA_BENCH_LOADS:-idle busy}"
span=${VELMORA_BENCH_SECONDS:-8}
screen=${VELMORA_BENCH_SCREEN:-1366x768}
warmup=3

VELMORA_BUILD_TARGETS="velmora velmora_test_camera" "$root/scripts/setup.sh" >/dev/null
new_exe=$build/app/velmora
preload=$build/app/tests/libvelmora_test_camera.so
old_exe=$old_root/build/app/velmora
if [ ! -x "$old_exe" ]; then
  echo "building the older program ($old_ref) in $old_root" >&2
  rm -rf "$old_root/src" && mkdir -p "$old_root/src"
  git -C "$root" archive "$old_ref" | tar -x -C "$old_root/src"
  cmake -S "$old_root/src" -B "$old_root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$old_root/build" -j2 --target velmora >/dev/null
fi
cascade=$(pkg-config --variable=prefix opencv4)/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml
[ -f "$cascade" ] || cascade=/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml

work=$(mktemp -d)
pids=()
busy=()
cleanup() {
  local p
  for p in "${busy[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "live-bench: $*" >&2; exit 1; }
wait_for() {
  local deadline=$((SECONDS + ${timeout:-60}))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# --- The scene: a 1280x720 mosaic of photos without people, at each size --
photos=$root/detect/tests/data
ffmpeg -loglevel error -i "$photos/chelsea.png" -i "$photos/coffee.png" -i "$photos/rocket.jpg" \
  -filter_complex "[0]scale=427:720:force_original_aspect_ratio=increase,crop=427:720[a];\
[1]scale=427:720:force_original_aspect_ratio=increase,crop=427:720[b];\
[2]scale=426:720:force_original_aspect_ratio=increase,crop=426:720[c];[a][b][c]hstack=3" \
  "$work/scene.png"
video_seconds=$((warmup + span + 20))
for size in "${sizes[@]}"; do
  ffmpeg -loglevel error -loop 1 -i "$work/scene.png" -vf "scale=${size/x/:}" -t "$video_seconds" -r 30 \
    -c:v mjpeg -q:v 4 -pix_fmt yuvj420p "$work/scene-$size.avi"
done

# --- A display of our own ----------------------------------------------------
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
has_text() { [ -s "$1" ]; }
wait_for has_text "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for wmctrl -m >/dev/null 2>&1 || fail "openbox did not start"
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_id "$1")" ]; }
lines_in() { grep -c '^detection time = ' "$1" 2>/dev/null || true; }
lines_beyond() { (($(lines_in "$1") > $2)); }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now() { date +%s.%N; }

# One case: prints "fps cpu_ms_per_frame age_median age_p90 blue yields".
run_case() {
  local exe=$1 size=$2 dir=$work/run.$RANDOM
  mkdir -p "$dir"
  cp "$cascade" "$dir/haarcascade_frontalface_alt.xml"
  (cd "$dir" && exec env LD_PRELOAD="$preload" VELMORA_TEST_CAMERA_VIDEO="$work/scene-$size.avi" \
    VELMORA_TEST_CAMERA_AGES="$dir/ages" "$exe" >"$dir/out" 2>"$dir/err") &
  local app=$!
  wait_for has_window Brennik || fail "no dialog from $exe"
  local dialog X Y WIDTH HEIGHT SCREEN WINDOW
  dialog=$(window_id Brennik)
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  xdotool mousemove --sync 0 0 mousemove --sync --window "$dialog" $((WIDTH / 2)) $((HEIGHT * 19 / 70)) click 1
  wait_for lines_beyond "$dir/out" 2 || fail "no frames from $exe at $size"
  sleep "$warmup"
  local l0 a0 c0 t0 l1 a1 c1 t1 yields=-
  l0=$(lines_in "$dir/out") a0=$(wc -l <"$dir/ages") c0=$(cpu_ticks "$app") t0=$(now)
  if [ -n "${VELMORA_BENCH_SYSCALLS:-}" ]; then
    perf stat -x, -e syscalls:sys_enter_sched_yield -p "$app" -o "$dir/perf" -- sleep "$span" 2>/dev/null
    yields=$(awk -F, '/sched_yield/ { print $1 }' "$dir/perf")
  elif [ -n "${VELMORA_BENCH_PROFILE:-}" ]; then
    # shellcheck disable=SC2086
    perf record -q -g ${VELMORA_BENCH_PERF_ARGS:--F 499} -p "$app" -o "$VELMORA_BENCH_PROFILE/$3.data" -- sleep "$span" 2>/dev/null
  else
    sleep "$span"
  fi
  l1=$(lines_in "$dir/out") a1=$(wc -l <"$dir/ages") c1=$(cpu_ticks "$app") t1=$(now)
  kill "$app"
  wait "$app" 2>/dev/null || true
  [ ! -s "$dir/err" ] || fail "$exe wrote to standard error: $(head -3 "$dir/err")"
  local frames=$((l1 - l0))
  ((frames > 0)) || fail "no frame in the span from $exe at $size"
  local ages
  ages=$(sed -n "$((a0 + 1)),${a1}p" "$dir/ages" | awk '$1 != "-" { print $2 }' | sort -n)
  local n
  n=$(wc -l <<<"$ages")
  local med=- p90=-
  if [ -n "$ages" ]; then
    med=$(sed -n "$(((n + 1) / 2))p" <<<"$ages")
    p90=$(sed -n "$(((n * 9 + 9) / 10))p" <<<"$ages")
  fi
  local blue
  blue=$(awk '$3 > m { m = $3 } END { print m + 0 }' "$dir/ages")
  awk -v f="$frames" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" \
    -v med="$med" -v p90="$p90" -v blue="$blue" -v y="$yields" \
    'BEGIN { printf "%.2f %.1f %s %s %d %s\n", f / (t1 - t0), c * 1000 / hz / f, med, p90, blue, y }'
  rm -rf "$dir"
}

start_busy() {
  local i
  for i in 1 2; do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
}
stop_busy() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}

echo "live-bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
  "old: $old_ref ($old_exe), new: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet || echo '+changes')"
echo "round size load program fps cpu_ms_per_frame age_median_ms age_p90_ms max_blue_pixels sched_yields load_avg"
results=$work/results
for ((round = 1; round <= rounds; round++)); do
  for size in "${sizes[@]}"; do
    for load in "${loads[@]}"; do
      [ "$load" = busy ] && start_busy
      order=(old new)
      ((round % 2 == 0)) && order=(new old)
      for which in "${order[@]}"; do
        exe=$old_exe
        [ "$which" = new ] && exe=$new_exe
        line="$round $size $load $which $(run_case "$exe" "$size" "$round-$size-$load-$which") $(cut -d' ' -f1 /proc/loadavg)"
        echo "$line"
        echo "$line" >>"$results"
      done
      [ "$load" = busy ] && stop_busy
    done
  done
done
echo "live-bench: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

# Medians over the rounds, and the new program's rate over the old one's
# (the median of the per-round ratios).
echo
echo "| size | load | old fps | new fps | new/old | old CPU ms/frame | new CPU ms/frame | old age ms (median, p90) | new age ms (median, p90) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for size in "${sizes[@]}"; do
  for load in "${loads[@]}"; do
    col() { awk -v s="$size" -v l="$load" -v w="$1" -v c="$2" '$2 == s && $3 == l && $4 == w && $c != "-" { print $c }' "$results" | median; }
    ratio=$(awk -v s="$size" -v l="$load" '$2 == s && $3 == l { fps[$1 " " $4] = $5; r[$1] = 1 }
      END { for (k in r) if (fps[k " old"] > 0) print fps[k " new"] / fps[k " old"] }' "$results" | median)
    printf "| %s | %s | %s | %s | %.2f | %s | %s | %s, %s | %s, %s |\n" "$size" "$load" \
      "$(col old 5)" "$(col new 5)" "$ratio" "$(col old 6)" "$(col new 6)" \
      "$(col old 7)" "$(col old 8)" "$(col new 7)" "$(col new 8)"
  done
done
