#!/usr/bin/env bash
# Hiding the faces of a 720p video end to end, beside a plain re-encode of
# the same clip: `velmora-detect --blur -o DIR clip.mp4` against
# `ffmpeg -i clip.mp4 -c:v libx264 -c:a copy`, in alternating rounds so
# that load which comes and goes falls on both alike. Prints each round,
# then per clip the medians of wall time and of processor time a frame
# (user and system, every thread), and the ratio of hiding to re-encoding.
#
# Two clips, made here with ffmpeg from the test photos, 1280x720 at 30
# frames a second with AAC sound:
#   one    10 s: a face crossing a photo without people, shrinking from
#          about 170 to 25 pixels;
#   three  6 s: three faces (three portraits) moving over a brick texture,
#          each shrinking from 130 to 45 pixels.
# Each round's video is then checked frame by frame, face by face: a face's
# eyes, nose and mouth (drawn white on a mask video made by the same
# filters, the other faces drawn over it as in the clip) must not be left as
# they were on any frame, or the benchmark fails.
#
#   ./scripts/bench-video.sh [ROUNDS] [-- velmora-detect options]
#   VELMORA_BENCH_CLIPS="three" ./scripts/bench-video.sh    # one clip only
#   VELMORA_BENCH_KEEP=DIR ./scripts/bench-video.sh   # clips and outputs kept in DIR, for profiling
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
rounds=${1:-3}
shift $(( $# > 0 ? 1 : 0 ))
[ "${1:-}" = "--" ] && shift
read -r -a clips <<<"${VELMORA_BENCH_CLIPS:-one three}"
VELMORA_BUILD_TARGETS="velmora-detect velmora-hiding-measure" "$root/scripts/setup.sh" >/dev/null

if [ -n "${VELMORA_BENCH_KEEP:-}" ]; then
  work=$VELMORA_BENCH_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
photos=$root/detect/tests/data

make_clip_one() {
  local shrink="scale=w='trunc(280*pow(0.15,t/10)/2)*2':h=-2:eval=frame"
  local cross="overlay=x='600+450*sin(2*PI*t/4)-overlay_w/2':y='360+200*sin(2*PI*t/3)-overlay_h/2':eval=frame"
  ffmpeg -v error -y -loop 1 -i "$photos/coffee.png" -loop 1 -i "$photos/grace_hopper_512x512.jpg" \
    -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -filter_complex "[0]scale=1280:720,setsar=1[bg];[1]crop=280:300:128:80,$shrink[f];[bg][f]$cross,format=yuv420p[v]" \
    -map '[v]' -map 2:a -t 10 -r 30 -c:v libx264 -crf 18 -c:a aac "$work/one.mp4"
  ffmpeg -v error -y -loop 1 -i "$photos/coffee.png" -loop 1 -i "$photos/grace_hopper_512x512.jpg" \
    -filter_complex "[0]scale=1280:720,setsar=1,drawbox=c=black:t=fill[bg];[1]crop=280:300:128:80,drawbox=c=black:t=fill,drawbox=x=85:y=87:w=110:h=110:c=white:t=fill,$shrink[f];[bg][f]$cross,format=yuv420p[v]" \
    -map '[v]' -t 10 -r 30 -fps_mode cfr -c:v ffv1 "$work/one-mask1.mkv"
}

# A face: a crop of a portrait (w:h:x:y), its core within the crop (x:y:w:h:
# eyes, nose and mouth, from the hand-marked box less a fifth on every side
# or, for the turned cameraman, the network's key points), and its path over
# the frame as overlay expressions of t. Each crop is about 1.4 times its
# face's width, so a crop 182 pixels wide holds a face of 130; all three
# shrink to 45 (0.346 of that) over 6 s.
three_photos=(grace_hopper_512x512.jpg astronaut.png camera.png)
three_crops=(280:300:128:80 140:150:155:40 104:110:169:105)
three_cores=(85:87:110:110 40:43:60:63 58:36:36:44)
three_paths=(
  "x='330+250*sin(2*PI*t/5)-overlay_w/2':y='250+150*sin(2*PI*t/3.5)-overlay_h/2'"
  "x='900+280*sin(2*PI*t/4.5+1)-overlay_w/2':y='300+180*sin(2*PI*t/3+2)-overlay_h/2'"
  "x='640+500*sin(2*PI*t/6+3)-overlay_w/2':y='560+110*sin(2*PI*t/2.5)-overlay_h/2'"
)
# The background, or a face's layer: `mask` draws it black, and face
# `core` (0 for none) with its core white.
three_graph() {
  local mask=$1 core=$2 g i cx cy cw ch
  g="[0]split=3[t1][t2][t3];[t1][t2][t3]hstack=inputs=3,split[r1][r2];[r1][r2]vstack,crop=1280:720:0:0,setsar=1,format=yuv420p"
  [ "$mask" = 1 ] && g+=",drawbox=c=black:t=fill"
  g+="[bg0]"
  for i in 0 1 2; do
    g+=";[$((i + 1))]crop=${three_crops[$i]},format=yuv420p"
    [ "$mask" = 1 ] && g+=",drawbox=c=black:t=fill"
    if [ "$core" = $((i + 1)) ]; then
      IFS=: read -r cx cy cw ch <<<"${three_cores[$i]}"
      g+=",drawbox=x=$cx:y=$cy:w=$cw:h=$ch:c=white:t=fill"
    fi
    g+=",scale=w='trunc(182*pow(0.346,t/6)/2)*2':h=-2:eval=frame[f$i]"
    g+=";[bg$i][f$i]overlay=${three_paths[$i]}:eval=frame[bg$((i + 1))]"
  done
  echo "$g;[bg3]format=yuv420p[v]"
}
make_clip_three() {
  local inputs=(-loop 1 -i "$photos/brick.png")
  for p in "${three_photos[@]}"; do inputs+=(-loop 1 -i "$photos/$p"); done
  ffmpeg -v error -y "${inputs[@]}" -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -filter_complex "$(three_graph 0 0)" -map '[v]' -map 4:a -t 6 -r 30 -c:v libx264 -crf 18 -c:a aac "$work/three.mp4"
  for k in 1 2 3; do
    ffmpeg -v error -y "${inputs[@]}" -filter_complex "$(three_graph 1 $k)" \
      -map '[v]' -t 6 -r 30 -fps_mode cfr -c:v ffv1 "$work/three-mask$k.mkv"
  done
}

# Wall seconds and processor seconds (user and system, every thread) of a
# command, its output thrown away: "WALL CPU".
measure() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "$(nproc) processors; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for clip in "${clips[@]}"; do
  "make_clip_$clip"
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$work/$clip.mp4")
  echo
  echo "clip '$clip': 1280x720, $frames frames at 30 a second, AAC sound"
  printf '%-6s %12s %14s %12s %14s\n' round "re-encode s" "re-encode CPU" "hiding s" "hiding CPU"
  rw=() rc=() hw=() hc=()
  for ((r = 1; r <= rounds; r++)); do
    rm -rf "$work/out" && mkdir "$work/out"
    read -r aw ac < <(measure ffmpeg -v error -y -i "$work/$clip.mp4" -c:v libx264 -c:a copy "$work/reencoded.mp4")
    read -r bw bc < <(measure "$build/tools/velmora-detect" --blur "$@" -o "$work/out" "$work/$clip.mp4")
    [ -s "$work/out/$clip.mp4" ] || { echo "velmora-detect wrote no video" >&2; exit 1; }
    rw+=("$aw") rc+=("$ac") hw+=("$bw") hc+=("$bc")
    printf '%-6s %12.2f %14.2f %12.2f %14.2f\n' "$r" "$aw" "$ac" "$bw" "$bc"
    for mask in "$work/$clip"-mask*.mkv; do
      face=${mask##*-mask}; face=${face%.mkv}
      "$build/bench/velmora-hiding-measure" frames "$work/$clip.mp4" "$work/out/$clip.mp4" "$mask" |
        sed "s/^/       face $face: /" || { echo "face $face was left showing" >&2; exit 1; }
    done
  done
  awk -v aw="$(median "${rw[@]}")" -v ac="$(median "${rc[@]}")" -v bw="$(median "${hw[@]}")" \
      -v bc="$(median "${hc[@]}")" -v n="$frames" 'BEGIN {
    printf "median: re-encode %.2f s (%.1f frames/s, %.1f ms CPU a frame), hiding %.2f s (%.1f frames/s, %.1f ms CPU a frame)\n",
      aw, n / aw, 1000 * ac / n, bw, n / bw, 1000 * bc / n
    printf "hiding takes %.2f times the re-encode'"'"'s wall time and %.2f times its CPU a frame\n", bw / aw, bc / ac }'
done
echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
