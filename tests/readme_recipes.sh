#!/usr/bin/env bash
# Runs README's batch recipes exactly as README prints them (each fenced block after a
# `<!-- recipe: NAME -->` line) on a few dozen generated frames and stacks, some broken and some
# refused, and checks their exit statuses, their failure lines and every result, byte for byte,
# against a run of the tool on the frame alone. Also the numpy check and tiffinfo's lines on the
# files README's first command makes, the 16-bit dark frame recipe under a frame and a stack, and
# README's package lists.
# Usage: readme_recipes.sh SOURCE_DIR BUILT_PIXDIF BUILT_MAKE_FRAMES.
# Exit status 77 (skipped) when a tool is missing, 1 under CI=true.
set -euo pipefail
source=$1
pixdif=$2
make_frames=$3
. "$source/tests/require_tools.sh"
# The tool under test first, then the system's own python3, which python3-tifffile is for, before any
# other python3 on the PATH.
export PATH="$(dirname "$pixdif"):/usr/bin:$PATH"
require_tools "parallel libtiff-tools python3-numpy python3-tifffile" parallel tiffcp python3
python3 -c 'import numpy, tifffile' 2>/dev/null || missing "python3-numpy python3-tifffile" "python3's numpy or tifffile"

make_work_folder readme-recipes
trap 'settle_work_folder $?' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# The block of README.md after `<!-- recipe: NAME -->`, without its fences.
recipe() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$source/README.md"
}

# ---- frames: distinct 16-bit frames made by the tool from one camera-like pair -----------------
gen=$work/gen
mkdir -p "$gen/small" "$work/frames/raw/sub" "$work/expected"
"$make_frames" "$gen" 64 48
"$make_frames" "$gen/small" 32 24
cp "$gen/dark16.tif" "$work/frames/dark.tif"
raw=$work/frames/raw
names=()
for k in $(seq 1 30); do
    case $((k % 3)) in 0) name=frame$k.tif ;; 1) name=frame$k.TIF ;; 2) name=frame$k.tiff ;; esac
    [ "$k" = 7 ] && name="frame 7 with spaces.tif"
    pixdif "$gen/exposure16.tif" "$gen/dark16.tif" "$gen/$name" $((k * 997))
    case $k in
    5) tiffcp -c lzw:2 "$gen/$name" "$raw/$name" ;;
    6) tiffcp -c packbits "$gen/$name" "$raw/$name" ;;
    *) cp "$gen/$name" "$raw/$name" ;;
    esac
    names+=("$name")
done
cp "$gen/exposure8.tif" "$raw/eight.tif"
names+=(eight.tif)
for name in "${names[@]}"; do
    pixdif "$raw/$name" "$work/frames/dark.tif" "$work/expected/$name" 100
done
# Read as they are: Deflate and Zstandard strips, Deflate tiles with the predictor.
tiffcp -c zip "$gen/frame8.tiff" "$raw/deflate.tiff"
tiffcp -c zstd "$gen/frame9.tif" "$raw/zstd.tif"
tiffcp -c zip:2 -t -w 16 -l 16 "$gen/frame10.TIF" "$raw/tiled.TIF"
pixdif "$gen/frame8.tiff" "$work/frames/dark.tif" "$work/expected/deflate.tiff" 100
pixdif "$gen/frame9.tif" "$work/frames/dark.tif" "$work/expected/zstd.tif" 100
pixdif "$gen/frame10.TIF" "$work/frames/dark.tif" "$work/expected/tiled.TIF" 100
names+=(deflate.tiff zstd.tif tiled.TIF)
# Refused, and right once rewritten by tiffcp; their results are those of the plain frames.
tiffcp -c lzma "$gen/frame3.tif" "$raw/lzma.TIF"
tiffcp -c lzma -t -w 16 -l 16 "$gen/frame4.TIF" "$raw/tiled.tiff"
pixdif "$gen/frame3.tif" "$work/frames/dark.tif" "$work/expected/lzma.TIF" 100
pixdif "$gen/frame4.TIF" "$work/frames/dark.tif" "$work/expected/tiled.tiff" 100
# Stacks: three Deflate pages (which Debian's tifffile reads, unlike LZW), read as they are; and two
# pages, the second LZMA, refused for that page and right once rewritten, its result that of the
# pages stored plain.
tiffcp -c zip "$gen/frame11.tiff" "$gen/frame12.tif" "$gen/frame13.TIF" "$raw/stack.tif"
pixdif "$raw/stack.tif" "$work/frames/dark.tif" "$work/expected/stack.tif" 100
names+=(stack.tif)
tiffcp -c lzma "$gen/frame15.tif" "$gen/lzma15.tif"
tiffcp "$gen/frame14.tiff" "$gen/lzma15.tif" "$raw/mixed.tif"
tiffcp "$gen/frame14.tiff" "$gen/frame15.tif" "$gen/mixed.tif"
pixdif "$gen/mixed.tif" "$work/frames/dark.tif" "$work/expected/mixed.tif" 100
# Floating point with its predictor: refused, and not rewritten, whose samples would be read as bits.
python3 -c 'import numpy as np, sys, tifffile as tf
tf.imwrite(sys.argv[1], np.linspace(0, 1, 48 * 64, dtype=np.float16).reshape(48, 64))' "$gen/float.tif"
tiffcp -c zip:3 "$gen/float.tif" "$raw/float.tif"
# Broken: not TIFF, too small, and too small once rewritten.
echo "not a frame" >"$raw/notes.tif"
cp "$gen/small/exposure16.tif" "$raw/small.tif"
tiffcp -c lzma -t -w 16 -l 16 "$gen/small/exposure16.tif" "$raw/smalltiled.tif"
# Not frames of the batch: other suffixes, and frames in subfolders.
echo "notes" >"$raw/readme.txt"
cp "$gen/frame1.TIF" "$raw/sub/nested.tif"

always_failing="raw/notes.tif: raw/notes.tif : bad magic number.
raw/small.tif: image size mismatch.
raw/float.tif: raw/float.tif : unknown differencing predictor."
refusals="raw/lzma.TIF: raw/lzma.TIF : unknown image compression method.
raw/mixed.tif: raw/mixed.tif : page 2: unknown image compression method.
raw/smalltiled.tif: raw/smalltiled.tif : unknown image compression method.
raw/tiled.tiff: raw/tiled.tiff : unknown image compression method."

# Runs recipe NAME in a fresh copy of the frames (or again in the same folder when AGAIN is set;
# IN=OTHER runs it in recipe OTHER's folder).
run_recipe() {
    local name=$1
    dir=$work/run-${IN-$name}
    if [ -z "${AGAIN-}" ]; then
        rm -rf "$dir"
        cp -r "$work/frames" "$dir"
    fi
    status=0
    (cd "$dir" && bash -c "$(recipe "$name")") >"$dir.out" 2>"$dir.err" </dev/null || status=$?
}
# The results in corrected/, all and only those expected, each the bytes of the frame's own run.
check_results() {
    local label=$1 expected_names=$2 found name
    found=$(cd "$dir/corrected" && ls | sort)
    [ "$found" = "$(sort <<<"$expected_names")" ] || fail "$label: corrected/ holds"$'\n'"$found"
    while IFS= read -r name; do
        if [ -f "$dir/corrected/$name" ] && ! cmp -s "$dir/corrected/$name" "$work/expected/$name"; then
            fail "$label: corrected/$name differs from the frame's own result"
        fi
    done <<<"$expected_names"
}
check_lines() {
    local label=$1 stream=$2 expected=$3 found
    found=$(sort "$stream")
    [ "$found" = "$(sort <<<"$expected")" ] || fail "$label: printed"$'\n'"$found"$'\n'"expected"$'\n'"$expected"
}
good=$(printf '%s\n' "${names[@]}")

# ---- xargs and parallel, then again with SKIP_DONE ---------------------------------------------
for name in xargs parallel convert; do
    [ -n "$(recipe "$name")" ] || { fail "README.md has no recipe $name"; continue; }
    lines="$always_failing"$'\n'"$refusals"
    results=$good
    if [ "$name" = convert ]; then
        lines="$always_failing"$'\n'"raw/smalltiled.tif: image size mismatch."
        results="$good"$'\n'"lzma.TIF"$'\n'"mixed.tif"$'\n'"tiled.tiff"
    fi
    failed=$(grep -c . <<<"$lines")
    expected_status=123
    if [ "$name" = parallel ]; then
        expected_status=$failed
        lines=$(sed 's/: /\t/' <<<"$lines")  # --tag: the frame and a tab
        stream=out
    else
        stream=err
    fi
    for again in "" 1; do
        label="$name${again:+ with SKIP_DONE}"
        if [ -n "$again" ]; then
            echo "kept" >"$dir/corrected/frame1.TIF"
            rm "$dir/corrected/frame2.tiff"
        fi
        AGAIN=$again SKIP_DONE=$again run_recipe "$name"
        [ "$status" = "$expected_status" ] || fail "$label: status $status, expected $expected_status"
        check_lines "$label" "$dir.$stream" "$lines"
        if [ "$name" = parallel ]; then
            if grep -q 'bad magic' "$dir.err"; then fail "$label: failure lines on standard error"; fi
        elif [ -s "$dir.out" ]; then
            fail "$label: printed on standard output"
        fi
        if [ -n "$again" ]; then
            grep -qx kept "$dir/corrected/frame1.TIF" || fail "$label: frame1's result was made again"
            cp "$work/expected/frame1.TIF" "$dir/corrected/frame1.TIF"
        fi
        check_results "$label" "$results"
    done
    if [ "$name" = convert ]; then
        found=$(cd "$dir/plain" && ls | sort)
        [ "$found" = $'lzma.TIF\nmixed.tif\nsmalltiled.tif\ntiled.tiff' ] || fail "convert: plain/ holds"$'\n'"$found"
    fi
done

# ---- the batch form: one batch of the .tif frames, finishing it, and batches side by side --------
# A batch prints each frame's line as a single run of it would, without the frame in front.
batch_refusals="raw/notes.tif : bad magic number.
image size mismatch.
raw/float.tif : unknown differencing predictor.
raw/mixed.tif : page 2: unknown image compression method.
raw/smalltiled.tif : unknown image compression method."
tif_names=$(grep '\.tif$' <<<"$good")
for name in batch finish batches; do
    [ -n "$(recipe "$name")" ] || fail "README.md has no recipe $name"
done
run_recipe batch
[ "$status" = 1 ] || fail "batch: status $status, expected 1"
check_lines batch "$dir.err" "$batch_refusals"
[ ! -s "$dir.out" ] || fail "batch: printed on standard output"
check_results batch "$tif_names"

# As if interrupted: some results missing; the one left in place is not made again, and the
# frames that failed, having none, are run again. Then with every result there, nothing to do.
rm "$dir/corrected/frame3.tif" "$dir/corrected/stack.tif" "$dir/corrected/frame 7 with spaces.tif"
echo "kept" >"$dir/corrected/frame6.tif"
IN=batch AGAIN=1 run_recipe finish
[ "$status" = 1 ] || fail "finish: status $status, expected 1"
check_lines finish "$dir.err" "$batch_refusals"
grep -qx kept "$dir/corrected/frame6.tif" || fail "finish: frame6's result was made again"
cp "$work/expected/frame6.tif" "$dir/corrected/frame6.tif"
check_results finish "$tif_names"
for name in notes.tif small.tif smalltiled.tif float.tif mixed.tif; do echo "placeholder" >"$dir/corrected/$name"; done
IN=batch AGAIN=1 run_recipe finish
[ "$status" = 0 ] && [ ! -s "$dir.err" ] || fail "finish with nothing missing: status $status, printed $(cat "$dir.err")"

# Every suffix, as printed (one batch for these few frames), then again with SKIP_DONE in chunks of
# 7, so that several batches run side by side and each skips the frames already done.
batches_refusals="$batch_refusals
raw/lzma.TIF : unknown image compression method.
raw/tiled.tiff : unknown image compression method."
run_recipe batches
[ "$status" = 123 ] || fail "batches: status $status, expected 123"
check_lines batches "$dir.err" "$batches_refusals"
[ ! -s "$dir.out" ] || fail "batches: printed on standard output"
check_results batches "$good"
echo "kept" >"$dir/corrected/frame1.TIF"
rm "$dir/corrected/frame2.tiff"
chunked=$(recipe batches | sed 's/-n 100 /-n 7 /')
grep -q -- '-n 7 ' <<<"$chunked" || fail "the batches recipe has no -n 100"
status=0
(cd "$dir" && SKIP_DONE=1 bash -c "$chunked") >"$dir.out" 2>"$dir.err" </dev/null || status=$?
[ "$status" = 123 ] || fail "batches in chunks with SKIP_DONE: status $status, expected 123"
check_lines "batches in chunks with SKIP_DONE" "$dir.err" "$batches_refusals"
grep -qx kept "$dir/corrected/frame1.TIF" || fail "batches with SKIP_DONE: frame1's result was made again"
cp "$work/expected/frame1.TIF" "$dir/corrected/frame1.TIF"
check_results "batches in chunks with SKIP_DONE" "$good"

# ---- the numpy check and tiffinfo's lines, on the files README's first command makes -------------
# The command that ends README's first block, its result put in this run's folder (a test writes
# nothing outside it) and the check recipe pointed there.
read -r first_input second_input first_result first_offset \
    < <(grep -o -m 1 '\./build/release/pixdif [^`]*' "$source/README.md" | cut -d ' ' -f 2-)
dir=$work/check
mkdir -p "$dir/examples"
cp "$source/examples/exposure.tif" "$source/examples/dark.tif" "$dir/examples"
check=$(recipe check)
for file in "$first_input" "$second_input" "$first_result"; do
    grep -qF "\"$file\"" <<<"$check" || fail "the numpy check does not read $file, which README's first command names"
done
check=${check//"\"$first_result\""/"\"$dir/difference.tif\""}
(cd "$dir" && pixdif "$first_input" "$second_input" "$dir/difference.tif" "$first_offset")
found=$(cd "$dir" && bash -c "$check" 2>&1) || true
[ "$found" = True ] || fail "the numpy check printed: $found"
# The lines README shows for tiffinfo of that result, after the command on it.
shown=$(awk -v command="\$ tiffinfo $first_result" '
    $0 == command { found = 1; next }
    found && /^```/ { exit }
    found { print }' "$source/README.md")
[ -n "$shown" ] || fail "README shows no tiffinfo of $first_result"
[ "$(tiffinfo "$dir/difference.tif")" = "$shown" ] || fail "tiffinfo prints"$'\n'"$(tiffinfo "$dir/difference.tif")"
# A stack minus one frame, every page of it; and a wrong result.
stack_check=${check//"\"$first_input\""/"\"$raw/stack.tif\""}
stack_check=${stack_check//"\"$second_input\""/"\"$work/frames/dark.tif\""}
stack_check=${stack_check//"\"$dir/difference.tif\""/"\"$work/expected/stack.tif\""}
found=$(cd "$dir" && bash -c "$stack_check" 2>&1) || true
[ "$found" = True ] || fail "the numpy check of the stack's result printed: $found"
(cd "$dir" && pixdif "$first_input" "$second_input" "$dir/difference.tif" $((first_offset + 1)))
found=$(cd "$dir" && bash -c "$check" 2>&1) || true
[ "$found" = False ] || fail "the numpy check of a wrong result printed: $found"

# ---- a 16-bit dark frame from an 8-bit one, under a single frame and under a stack --------------
[ -n "$(recipe dark16)" ] || fail "README.md has no recipe dark16"
for exposure in "$gen/exposure16.tif" "$raw/stack.tif"; do
    dir=$work/dark16-${exposure##*/}
    mkdir "$dir"
    cp "$exposure" "$dir/exposure.tif"
    cp "$gen/dark8.tif" "$dir/dark.tif"
    (cd "$dir" && bash -e -c "$(recipe dark16)") >"$dir.out" 2>&1 || fail "dark16 under ${exposure##*/}: $(cat "$dir.out")"
    found=$(cd "$dir" && python3 -c 'import numpy as np, tifffile as tf
a, d, r = (tf.imread(f) for f in ("exposure.tif", "dark.tif", "difference.tif"))
print(r.dtype == np.uint16 and r.shape == a.shape and
      ((a.astype(np.int64) + 100 - d) % 65536 == r).all())' 2>&1) || true
    [ "$found" = True ] || fail "dark16 under ${exposure##*/}: the result is not the exposure minus the dark frame: $found"
done

# ---- README's package lists are the install script's -------------------------------------------
build_packages=$("$source/tools/install_packages.sh" --list build)
test_packages=$("$source/tools/install_packages.sh" --list test)
grep -qF "\`$build_packages\` to" "$source/README.md" || fail "README does not list the build packages: $build_packages"
also=${test_packages#"$build_packages "}
grep -qF "also \`$also\`" <(tr '\n' ' ' <"$source/README.md" | tr -s ' ') ||
    fail "README does not list the test packages: $also"

[ "$failures" = 0 ]
