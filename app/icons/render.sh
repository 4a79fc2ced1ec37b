#!/usr/bin/env bash
# Renders the icon's bitmaps for the icon theme from their scalable sources:
# 16 pixels from its own drawing, every larger size from velmora.svg. The
# PNGs are committed, so the build needs no converter; run this after editing
# either source (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
rsvg-convert -w 16 -h 16 velmora-16.svg -o velmora-16.png
for size in 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" velmora.svg -o "velmora-$size.png"
done
