#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the executable, the icon theme's sizes, and a menu entry that starts the
# program in a folder holding the cascade under the name it looks for.
#
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

entry=$prefix/share/applications/velmora.desktop
[ -f "$entry" ] || fail "no menu entry"
key() { sed -n "s/^$1=//p" "$entry"; }

[ "$(key Type)" = Application ] || fail "not an application entry"
[ "$(key Exec)" = "$prefix/bin/velmora" ] || fail "Exec is '$(key Exec)'"
[ -x "$prefix/bin/velmora" ] || fail "no executable"

path=$(key Path)
[ "$path" = "$prefix/share/velmora" ] || fail "Path is '$path'"
# Readable by its bare name from there, and really OpenCV's cascade.
(cd "$path" && grep -q '<opencv_storage>' haarcascade_frontalface_alt.xml) ||
  fail "no cascade in the working directory"

icon=$(key Icon)
for f in 16x16/apps/$icon.png 32x32/apps/$icon.png scalable/apps/$icon.svg; do
  [ -s "$prefix/share/icons/hicolor/$f" ] || fail "no icon $f"
done
# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() {
  od -An -v -tu1 -j16 -N8 "$1" |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }'
}
for size in 16 32; do
  got=$(png_size "$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png")
  [ "$got" = "${size}x$size" ] || fail "the ${size}x$size icon is $got"
done
echo PASS
