#!/usr/bin/env bash
# Installs whatever the build and the tests need from Debian's packages (only
# what is missing; apt is not touched when everything is present), then
# configures and builds the project into build/ (or $VELMORA_BUILD_DIR):
# the targets named in $VELMORA_BUILD_TARGETS (space-separated), else `all`
# (the programs and every test; the benchmark is built only when named).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}

packages=(
  build-essential cmake pkg-config
  libopencv-dev opencv-data          # detection, capture, result window
  qtbase5-dev libfontconfig-dev      # the dialog shell, its font lookup
  libqt5svg5                         # the window icon drawn from its SVG
  fonts-nanum fonts-unfonts-core     # Hangul fonts: the preferred one and another
  libxcb1-dev                        # velmora-detect --show tries the display first
  libhwy-dev                         # SIMD with run-time dispatch (the fast scan)
  libxnnpack-dev libpthreadpool-dev  # BlazeFace's passes in half of OpenCV's CPU; XNNPACK's header needs pthreadpool's
  nlohmann-json3-dev                 # velmora-detect's JSON lines, and its tests' reading of them
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev  # velmora-detect reads and writes videos
  libexif-dev                        # velmora-detect turns a JPEG as its EXIF says, wherever that stands
  ffmpeg                             # the tests make and probe their clips with the ffmpeg and ffprobe commands
  parallel                           # the tests run velmora-detect through GNU parallel
  scdoc help2man                     # manual pages
  libgtest-dev libbenchmark-dev      # tests and benchmark
  clang libclang-rt-dev              # the libFuzzer targets (scripts/fuzz.sh)
  debhelper lintian desktop-file-utils appstream  # the package and its checks
  locales                            # a comma-decimal locale for the output tests
  xvfb xauth openbox wmctrl xdotool x11-utils  # GUI tests on a virtual display
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

read -r -a targets <<<"${VELMORA_BUILD_TARGETS:-all}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
