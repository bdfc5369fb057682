#!/usr/bin/env bash
# A newcomer's plain configure on a machine without GoogleTest: the configure succeeds with one
# line saying that the tests are off and how to have them, and the tool builds and runs.
# Usage: plain_configure.sh SOURCE_DIR BUILT_PIXDIF, with CMAKE naming the build's own cmake.
set -euo pipefail
source=$1
built_pixdif=$2
cmake=${CMAKE:-cmake}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*"
    exit 1
}

"$cmake" -S "$source" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the configure failed"; }
expected="-- Tests off: GoogleTest not found. To build them, install libgtest-dev (tools/install_packages.sh test) and configure again."
lines=$(grep -ci 'gtest\|googletest' "$work/configure.log" || true)
[ "$lines" = 1 ] && grep -qxF -- "$expected" "$work/configure.log" ||
    { cat "$work/configure.log"; fail "expected one line on GoogleTest: $expected"; }

"$cmake" --build "$work/build" --target pixdif -j4 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the tool did not build"; }
"$work/build/pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/plain.tif" 100 \
    >"$work/stdout" 2>"$work/stderr" || fail "the tool ended with status $?: $(cat "$work/stderr")"
[ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] || fail "the tool printed something"
"$built_pixdif" "$source/examples/exposure.tif" "$source/examples/dark.tif" "$work/built.tif" 100
cmp "$work/plain.tif" "$work/built.tif"
