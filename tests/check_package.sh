#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, makes the Debian package with CPack, unpacks it
# with dpkg -x into a temporary root and runs the unpacked tool once on the example frames.
# Usage: check_package.sh BUILD_DIR SOURCE_DIR BUILT_PIXDIF, with CMAKE and CPACK naming the
# build's own cmake and cpack. Exit status 77 (skipped) when the Debian tools are missing, 1 under CI=true.
set -euo pipefail
build=$1
source=$2
built_pixdif=$3
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

. "$(dirname "$0")/require_tools.sh"
require_tools dpkg-dev "$cmake" "$cpack" dpkg-deb dpkg-shlibdeps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*"
    exit 1
}
# The regular files and links under a folder, relative to it, one per line.
files_under() {
    (cd "$1" && find . ! -type d | sort)
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
installed=$(files_under "$work/prefix")
[ "$installed" = $'./bin/pixdif\n./share/man/man1/pixdif.1' ] || fail "cmake --install put:"$'\n'"$installed"
cmp "$work/prefix/share/man/man1/pixdif.1" "$source/doc/pixdif.1"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
packages=("$work"/package/*.deb)
[ "${#packages[@]}" = 1 ] || fail "cpack made ${#packages[@]} packages"
deb=${packages[0]}
[ "$(dpkg-deb -f "$deb" Package)" = pixdif ] || fail "bad Package field"
[ "$(dpkg-deb -f "$deb" Section)" = graphics ] || fail "bad Section field"
dpkg-deb -f "$deb" Depends | grep -qE '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks libc6"
# The decoding libraries the tool links, at the versions it needs.
for library in zlib1g libdeflate0 libzstd1; do
    dpkg-deb -f "$deb" Depends | grep -qE "(^|, )$library \\(>= [0-9.:~a-z+-]+\\)" || fail "Depends lacks $library"
done

dpkg -x "$deb" "$work/root"
unpacked=$(files_under "$work/root")
[ "$unpacked" = $'./usr/bin/pixdif\n./usr/share/man/man1/pixdif.1.gz' ] || fail "the package holds:"$'\n'"$unpacked"
gzip -dc "$work/root/usr/share/man/man1/pixdif.1.gz" | cmp - "$source/doc/pixdif.1"

# The unpacked tool: silent success, and the same bytes as the tool in the build tree.
status=0
"$work/root/usr/bin/pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/installed.tif" 100 \
    >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || fail "the unpacked tool ended with status $status: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] || fail "the unpacked tool printed something"
"$built_pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/built.tif" 100
cmp "$work/installed.tif" "$work/built.tif"
