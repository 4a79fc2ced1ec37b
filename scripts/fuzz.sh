#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build/fuzz and runs each for a bounded
# time: the cascade check and loader from OpenCV's own cascades, the image
# decoding and frame routine from small photos, the video reader from small
# clips of odd sizes and kinds. Earlier crashing inputs
# (detect/tests/fuzz/regressions/) are seeds too, so they are run every time.
# A crash fails the script; the input that caused it is kept in
# build/fuzz/artifacts/ to be added to the regressions.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
seconds=${VELMORA_FUZZ_SECONDS:-30}  # per target
fuzz=$build/fuzz

CXX=clang++ cmake -S "$root" -B "$fuzz" -DVELMORA_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$fuzz" -j"$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$fuzz/artifacts"
seeds=$root/detect/tests/fuzz
cascades=/usr/share/opencv4
status=0
run() {
  local name=$1
  shift
  local regressions=()
  [ -d "$seeds/regressions/$name" ] && regressions=("$seeds/regressions/$name")
  mkdir -p "$work/$name"
  if TMPDIR=$work "$fuzz/detect/tests/fuzz/$name" -max_total_time="$seconds" -timeout=30 \
       -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$name-" \
       "$work/$name" "$@" "${regressions[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') inputs in ${seconds} s, no fault"
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name FAILED; the input is in $fuzz/artifacts/" >&2
    return 1
  fi
}
mkdir -p "$work/cascade-seeds"
cp "$cascades/lbpcascades/lbpcascade_frontalface.xml" \
   "$cascades/haarcascades/haarcascade_licence_plate_rus_16stages.xml" \
   "$cascades/haarcascades/haarcascade_russian_plate_number.xml" "$work/cascade-seeds/"
# One process each, side by side.
run cascade_fuzz "$work/cascade-seeds" &
cascade=$!
run video_fuzz "$seeds/videos" &
video=$!
# The image decoders under a pixel cap, as velmora-detect always runs them
# (--max-pixels): uncapped, OpenCV would allocate gigabytes for a header that
# claims them, which the tool never lets it, and the run would end on the
# memory limit instead of a fault. OpenCV reads the cap once, as it loads.
OPENCV_IO_MAX_IMAGE_PIXELS=$((512 * 512)) run frame_fuzz "$seeds/images" || status=1
wait "$cascade" || status=1
wait "$video" || status=1
exit $status
