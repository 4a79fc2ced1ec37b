#!/usr/bin/env bash
# The Debian package as a packager and a user meet it: built the Debian way
# from a copy of the source tree, lintian-clean, its desktop entry and
# software-centre metadata valid, its programs stripped and hardened, and,
# unpacked into a scratch root, every file in place and velmora-detect
# starting from there.
#
# usage: package_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- Build, as dpkg-buildpackage does on a clean tree ------------------------
mkdir "$work/velmora"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/.debhelper \
  -cf - . | tar -C "$work/velmora" -xf -
(cd "$work/velmora" && dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
deb=$work/velmora_1.0.0.1_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb")"
[ -f "$work/velmora-dbgsym_1.0.0.1_amd64.deb" ] || fail "no -dbgsym package"

# --- lintian: no error, no warning --------------------------------------------
lintian --fail-on error,warning --info "$work/velmora_1.0.0.1_amd64.changes" >"$work/lintian.log" 2>&1 ||
  { grep -v 'root privileges' "$work/lintian.log" >&2; fail "lintian"; }

# --- The files, unpacked into a scratch root ----------------------------------
root=$work/root
dpkg -x "$deb" "$root"
want=(
  usr/bin/velmora usr/bin/velmora-detect
  usr/share/man/man1/velmora.1.gz usr/share/man/man1/velmora-detect.1.gz
  usr/share/applications/org.velmora.Velmora.desktop
  usr/share/metainfo/org.velmora.Velmora.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/velmora.svg
  usr/share/doc/velmora/copyright usr/share/doc/velmora/changelog.gz
  usr/share/velmora/models/face_detection_back_256x256_barracuda.onnx
  usr/share/velmora/models/face_detection_front_128x128_barracuda.onnx
)
for size in 16 22 24 32 48 64 128 256; do want+=("usr/share/icons/hicolor/${size}x$size/apps/velmora.png"); done
for f in "${want[@]}"; do [ -f "$root/$f" ] || fail "the package has no /$f"; done
link=$root/usr/share/velmora/haarcascade_frontalface_alt.xml
[ -L "$link" ] && [[ "$(readlink "$link")" != /* ]] || fail "the cascade is not a relative link"
# It resolves inside the system once installed (opencv-data is a dependency).
[ -f "$(realpath -m "/usr/share/velmora/$(readlink "$link")")" ] ||
  fail "the cascade link points nowhere: $(readlink "$link")"

desktop-file-validate "$root/usr/share/applications/org.velmora.Velmora.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.velmora.Velmora.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "AppStream metadata"; }
grep -qx 'Exec=/usr/bin/velmora' "$root/usr/share/applications/org.velmora.Velmora.desktop" ||
  fail "Exec is not the packaged program"

# --- Stripped and hardened ----------------------------------------------------
for exe in velmora velmora-detect; do
  f=$root/usr/bin/$exe
  ! readelf -S -W "$f" | grep -qE '\.symtab|\.debug_' || fail "$exe is not stripped"
  readelf -d -W "$f" | grep -q 'BIND_NOW' || fail "$exe is not linked with -z now"
  readelf -d -W "$f" | grep -q 'Flags:.*PIE' || fail "$exe is not a PIE"
  syms=$(readelf --dyn-syms -W "$f")
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$exe has no stack protector"
  grep -qE '__[a-z]+_chk@' <<<"$syms" || fail "$exe has no fortified calls"
done

# --- It runs from there ---------------------------------------------------------
version=$("$root/usr/bin/velmora-detect" --version) || fail "velmora-detect --version failed"
[ "$version" = "velmora-detect 1.0.0.1" ] || fail "velmora-detect --version said: $version"
# BlazeFace's model is found beside the program, where it was unpacked.
"$root/usr/bin/velmora-detect" --detector blazeface --json "$src/detect/tests/data/astronaut.png" 2>"$work/bf.err" |
  grep -q '"confidence"' || { cat "$work/bf.err" >&2; fail "velmora-detect --detector blazeface found no model or face"; }
man -l "$root/usr/share/man/man1/velmora-detect.1.gz" 2>/dev/null | grep -q -- '--cascade' ||
  fail "the velmora-detect manual page does not list its options"
echo PASS
