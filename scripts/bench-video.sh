#!/usr/bin/env bash
# Hiding the faces of a 720p video end to end, beside a plain re-encode of
# the same clip: `velmora-detect --blur -o DIR clip.mp4` against
# `ffmpeg -i clip.mp4 -c:v libx264 -c:a copy`, in alternating rounds so
# that load which comes and goes falls on both alike. Prints each round,
# then the medians and their ratio. The clip is made here with ffmpeg from
# two of the test photos: 10 s of 1280x720 at 30 frames a second with AAC
# sound, a face crossing the frame and shrinking from about 170 to 25
# pixels over a photo without people. Each round's video is then checked
# frame by frame: the face's eyes, nose and mouth (drawn white on a mask
# video made by the same filters) must not be left as they were on any
# frame, or the benchmark fails.
#
#   ./scripts/bench-video.sh [ROUNDS] [-- velmora-detect options]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
rounds=${1:-3}
shift $(( $# > 0 ? 1 : 0 ))
[ "${1:-}" = "--" ] && shift
VELMORA_BUILD_TARGETS="velmora-detect velmora-hiding-measure" "$root/scripts/setup.sh" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photos=$root/detect/tests/data
# The face: a crop of the portrait, shrinking as it crosses the frame. The
# mask is the same face drawn black with its core white (the network's box
# on the portrait, less a fifth on every side), over a black frame.
shrink="scale=w='trunc(280*pow(0.15,t/10)/2)*2':h=-2:eval=frame"
cross="overlay=x='600+450*sin(2*PI*t/4)-overlay_w/2':y='360+200*sin(2*PI*t/3)-overlay_h/2':eval=frame"
ffmpeg -v error -y -loop 1 -i "$photos/coffee.png" -loop 1 -i "$photos/grace_hopper_512x512.jpg" \
  -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -filter_complex "[0]scale=1280:720,setsar=1[bg];[1]crop=280:300:128:80,$shrink[f];[bg][f]$cross,format=yuv420p[v]" \
  -map '[v]' -map 2:a -t 10 -r 30 -c:v libx264 -crf 18 -c:a aac "$work/clip.mp4"
ffmpeg -v error -y -loop 1 -i "$photos/coffee.png" -loop 1 -i "$photos/grace_hopper_512x512.jpg" \
  -filter_complex "[0]scale=1280:720,setsar=1,drawbox=c=black:t=fill[bg];[1]crop=280:300:128:80,drawbox=c=black:t=fill,drawbox=x=85:y=87:w=110:h=110:c=white:t=fill,$shrink[f];[bg][f]$cross,format=yuv420p[v]" \
  -map '[v]' -t 10 -r 30 -fps_mode cfr -c:v ffv1 "$work/mask.mkv"
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/clip.mp4")

# Wall seconds of a command, its output thrown away.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

echo "clip: 1280x720, $frames frames at 30 a second, AAC sound; $(nproc) processors; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %14s %14s\n' round "re-encode s" "hiding s"
reencode=() hiding=()
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$work/out" && mkdir "$work/out"
  a=$(seconds ffmpeg -v error -y -i "$work/clip.mp4" -c:v libx264 -c:a copy "$work/reencoded.mp4")
  b=$(seconds "$build/tools/velmora-detect" --blur "$@" -o "$work/out" "$work/clip.mp4")
  [ -s "$work/out/clip.mp4" ] || { echo "velmora-detect wrote no video" >&2; exit 1; }
  reencode+=("$a") hiding+=("$b")
  printf '%-6s %14.2f %14.2f\n' "$r" "$a" "$b"
  "$build/bench/velmora-hiding-measure" frames "$work/clip.mp4" "$work/out/clip.mp4" "$work/mask.mkv" |
    sed 's/^/       face: /' || { echo "the face was left showing" >&2; exit 1; }
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ma=$(median "${reencode[@]}") mb=$(median "${hiding[@]}")
awk -v a="$ma" -v b="$mb" -v n="$frames" 'BEGIN {
  printf "median: re-encode %.2f s (%.1f frames/s), hiding %.2f s (%.1f frames/s), hiding takes %.2f times the re-encode\n",
    a, n / a, b, n / b, b / a }'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
