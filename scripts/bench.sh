#!/usr/bin/env bash
# Sets up and builds as the other scripts do, then runs the benchmark of the
# face stage against OpenCV's plain scan, and BlazeFace's beside the
# cascade's. Repetitions run in random order so
# that load which comes and goes is spread over every case; the table of
# ratios at the end uses the median of the repetitions; then a video's faces
# hidden end to end beside a re-encode (scripts/bench-video.sh). Extra arguments go to
# the benchmark (Google Benchmark's flags, and --threads=N for OpenCV).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
VELMORA_BUILD_TARGETS="velmora-bench velmora-blazeface-bench" "$root/scripts/setup.sh" >/dev/null
for bench in velmora-bench velmora-blazeface-bench; do
  "$build/bench/$bench" \
    --benchmark_repetitions=5 --benchmark_min_time=0.5 \
    --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    "$@"
done
# Faces hidden in a 720p video, end to end, beside a plain re-encode.
"$root/scripts/bench-video.sh" 3
