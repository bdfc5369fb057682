#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, makes the Debian package with CPack, unpacks it
# with dpkg -x into a temporary root and runs the unpacked tool once on the example frames, and
# once for its version, which must be the package's. Checks too that the installed and the packaged
# tool need no shared library beyond those allowed.
# Usage: check_package.sh BUILD_DIR SOURCE_DIR BUILT_PIXDIF, with CMAKE and CPACK naming the
# build's own cmake and cpack, and ALSO_NEEDED the patterns of libraries that this build may need
# besides (a shared C++ runtime, the sanitizers'). Exit status 77 (skipped) when the Debian tools
# are missing, 1 under CI=true.
set -euo pipefail
build=$1
source=$2
built_pixdif=$3
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

. "$(dirname "$0")/require_tools.sh"
require_tools dpkg-dev "$cmake" "$cpack" dpkg-deb dpkg-shlibdeps
require_tools binutils readelf

make_work_folder package
trap 'settle_work_folder $?' EXIT
fail() {
    echo "$*"
    exit 1
}
# The C library and its loader, libm, and the compression libraries, which may stay shared; the C++
# runtime is linked into the tool.
allowed=(libc.so.6 'ld-linux*.so.*' libm.so.6 'libz.so.*' 'libdeflate.so.*' 'libzstd.so.*')
read -r -a also <<<"${ALSO_NEEDED-}"
allowed+=("${also[@]}")
# Fails unless every library the program's dynamic section names matches an allowed pattern.
check_needed() {
    local program=$1 library pattern ok
    local -a needed
    mapfile -t needed < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    for library in "${needed[@]}"; do
        ok=false
        for pattern in "${allowed[@]}"; do
            # shellcheck disable=SC2053 # the pattern is meant to match as a glob
            [[ $library == $pattern ]] && ok=true
        done
        $ok || fail "$program needs $library, beyond ${allowed[*]}"
    done
}
# The regular files and links under a folder, relative to it, one per line.
files_under() {
    (cd "$1" && find . ! -type d | sort)
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
installed=$(files_under "$work/prefix")
[ "$installed" = $'./bin/pixdif\n./share/man/man1/pixdif.1' ] || fail "cmake --install put:"$'\n'"$installed"
cmp "$work/prefix/share/man/man1/pixdif.1" "$source/doc/pixdif.1"
check_needed "$work/prefix/bin/pixdif"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
packages=("$work"/package/*.deb)
[ "${#packages[@]}" = 1 ] || fail "cpack made ${#packages[@]} packages"
deb=${packages[0]}
[ "$(dpkg-deb -f "$deb" Package)" = pixdif ] || fail "bad Package field"
[ "$(dpkg-deb -f "$deb" Section)" = graphics ] || fail "bad Section field"
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" || fail "Depends lacks libc6"
if [ -z "${ALSO_NEEDED-}" ] && grep -qE 'libstdc\+\+|libgcc' <<<"$depends"; then
    fail "Depends names the C++ runtime: $depends"
fi
# The decoding libraries the tool links, at the versions it needs.
for library in zlib1g libdeflate0 libzstd1; do
    grep -qE "(^|, )$library \\(>= [0-9.:~a-z+-]+\\)" <<<"$depends" || fail "Depends lacks $library"
done

dpkg -x "$deb" "$work/root"
unpacked=$(files_under "$work/root")
[ "$unpacked" = $'./usr/bin/pixdif\n./usr/share/man/man1/pixdif.1.gz' ] || fail "the package holds:"$'\n'"$unpacked"
gzip -dc "$work/root/usr/share/man/man1/pixdif.1.gz" | cmp - "$source/doc/pixdif.1"
check_needed "$work/root/usr/bin/pixdif"

# The unpacked tool: silent success, and the same bytes as the tool in the build tree.
status=0
"$work/root/usr/bin/pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/installed.tif" 100 \
    >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || fail "the unpacked tool ended with status $status: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] || fail "the unpacked tool printed something"
version=$("$work/root/usr/bin/pixdif" --version) || fail "the unpacked tool's --version failed"
[ "$version" = "pixdif $(dpkg-deb -f "$deb" Version)" ] || fail "the unpacked tool says $version"
"$built_pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/built.tif" 100
cmp "$work/installed.tif" "$work/built.tif"
