#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the executable and its manual page, the icon theme's sizes, software-centre
# metadata, and a menu entry that starts the program in a folder holding the
# cascade under the name it looks for.
#
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

entry=$prefix/share/applications/org.velmora.Velmora.desktop
[ -f "$entry" ] || fail "no menu entry"
key() { sed -n "s/^$1=//p" "$entry"; }

[ "$(key Type)" = Application ] || fail "not an application entry"
# The program of this prefix, not whichever the PATH finds first.
[ "$(key Exec)" = "$prefix/bin/velmora" ] || fail "Exec is '$(key Exec)'"
# Docks tie the window to its entry by the window class.
[ "$(key StartupWMClass)" = velmora ] || fail "StartupWMClass is '$(key StartupWMClass)'"
[ -x "$prefix/bin/velmora" ] || fail "no executable"
for page in velmora velmora-detect; do
  [ -s "$prefix/share/man/man1/$page.1" ] || fail "no manual page $page(1)"
done
[ -s "$prefix/share/metainfo/org.velmora.Velmora.metainfo.xml" ] || fail "no AppStream metadata"

path=$(key Path)
[ "$path" = "$prefix/share/velmora" ] || fail "Path is '$path'"
# Readable by its bare name from there, and really OpenCV's cascade.
(cd "$path" && grep -q '<opencv_storage>' haarcascade_frontalface_alt.xml) ||
  fail "no cascade in the working directory"

# velmora-detect finds BlazeFace's model where it was installed beside it,
# whatever the prefix.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
photo=$src/detect/tests/data/astronaut.png
"$prefix/bin/velmora-detect" --detector blazeface --json "$photo" | grep -q '"confidence"' ||
  fail "the installed velmora-detect --detector blazeface found no model or no face"

icon=$(key Icon)
sizes=(16 22 24 32 48 64 128 256)
[ -s "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon"
# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() {
  od -An -v -tu1 -j16 -N8 "$1" |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }'
}
for size in "${sizes[@]}"; do
  [ -s "$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png" ] || fail "no ${size}x$size icon"
  got=$(png_size "$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png")
  [ "$got" = "${size}x$size" ] || fail "the ${size}x$size icon is $got"
done
echo PASS
