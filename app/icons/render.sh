#!/usr/bin/env bash
# Renders the icon's bitmaps from its scalable source. The PNGs are committed,
# so the build needs no converter; run this after editing velmora.svg
# (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 16 32; do
  rsvg-convert -w "$size" -h "$size" velmora.svg -o "velmora-$size.png"
done
