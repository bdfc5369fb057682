#!/usr/bin/env bash
# Times pixdif on camera-like frame pairs against what the same job cannot beat (reading both
# inputs and writing a file of the output's size) and against libtiff's own decode of one input,
# and checks the growth with the pixel count. Not run in CI: it needs minutes and a quiet machine.
#
#   bench/run.sh                 everything at 8192 x 8192, growth over 2048, 4096 and 8192
#   RUNS=10 bench/run.sh         more timed runs per command (default 5, after one warm-up)
#   SIZE=4096 GROWTH="1024 2048 4096" bench/run.sh
#   TMPDIR=/dev/shm bench/run.sh inputs in memory, which takes the disk out of the numbers
#   PIXDIF=/path/to/pixdif bench/run.sh   times another build of the tool (say, an older one)
#
# Inputs and outputs live in a fresh temporary directory that is removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
size=${SIZE:-8192}
growth=${GROWTH:-"2048 4096 8192"}
offset=100

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v tiffcp >/dev/null || need+=(libtiff-tools)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    else
        echo "bench/run.sh needs: ${need[*]} (apt-get install ${need[*]})" >&2
        exit 1
    fi
fi

echo "== building the release tool"
build="$repo/build/release"
cmake --preset release -S "$repo" >/dev/null
cmake --build "$build" --target pixdif pixdif_make_frames -j8 >/dev/null
pixdif=${PIXDIF:-$build/pixdif}

work=$(mktemp -d "${TMPDIR:-/tmp}/pixdif-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# name | depth | file suffix | what the target compares with | largest ratio allowed
pairs=(
    "16-bit uncompressed big-endian|16|none|floor|2.0"
    "16-bit uncompressed little-endian|16|le|floor|2.0"
    "16-bit LZW + horizontal predictor|16|lzw2|tiffcp|1.0"
    "16-bit LZW|16|lzw|tiffcp|1.0"
    "16-bit PackBits|16|packbits|floor|2.5"
    "8-bit uncompressed big-endian|8|none|floor|2.0"
    "8-bit uncompressed little-endian|8|le|floor|2.0"
    "8-bit LZW + horizontal predictor|8|lzw2|tiffcp|1.0"
    "8-bit LZW|8|lzw|tiffcp|1.0"
    "8-bit PackBits|8|packbits|floor|2.5"
)

# The generator writes big-endian uncompressed frames; libtiff makes every other form of them.
make_inputs() {
    local dir="$work/$1"
    mkdir -p "$dir"
    "$build/pixdif_make_frames" "$dir" "$1"
    local frame
    for frame in exposure16 dark16 exposure8 dark8; do
        mv "$dir/$frame.tif" "$dir/$frame.none.tif"
        tiffcp -c none -L "$dir/$frame.none.tif" "$dir/$frame.le.tif"
        tiffcp -c lzw "$dir/$frame.none.tif" "$dir/$frame.lzw.tif"
        tiffcp -c lzw:2 "$dir/$frame.none.tif" "$dir/$frame.lzw2.tif"
        tiffcp -c packbits "$dir/$frame.none.tif" "$dir/$frame.packbits.tif"
    done
}

# The median, in seconds, of each command of a hyperfine CSV export, in command order.
medians() {
    awk -F, 'NR > 1 { print $(NF - 4) }' "$1"
}

ms() {
    awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'
}

echo "== generating ${size} x ${size} inputs in $work"
make_inputs "$size"
for s in $growth; do
    [ "$s" = "$size" ] || make_inputs "$s"
done

dir="$work/$size"
pixels=$((size * size))
memory_limit_kib=$(((3 * 2 * pixels + 8 * 1024 * 1024) / 1024))
table="$work/table.txt"
failures=0
: >"$table"
for pair in "${pairs[@]}"; do
    IFS='|' read -r name depth form against limit <<<"$pair"
    first="$dir/exposure$depth.$form.tif"
    second="$dir/dark$depth.$form.tif"
    out="$dir/out.tif"
    echo "== $name"
    peak_kib=$(/usr/bin/time -f %M "$pixdif" "$first" "$second" "$out" $offset 2>&1 >/dev/null | tail -n 1)
    out_size=$(stat -c %s "$out")
    hyperfine -N --warmup 1 --runs "$runs" --style basic --export-csv "$work/times.csv" \
        "$pixdif $first $second $out $offset" \
        "sh -c 'cat $first $second >/dev/null && head -c $out_size /dev/zero >$dir/floor.out'" \
        "tiffcp -c none $first $dir/tiffcp.out" >/dev/null
    mapfile -t median < <(medians "$work/times.csv")
    tool=${median[0]} floor=${median[1]} tiffcp=${median[2]}
    if [ "$against" = floor ]; then base=$floor; else base=$tiffcp; fi
    ratio=$(awk -v a="$tool" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
    verdict=ok
    awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }' || verdict=MISSED
    [ "$peak_kib" -le "$memory_limit_kib" ] || verdict="$verdict, memory MISSED"
    [ "$verdict" = ok ] || failures=$((failures + 1))
    printf '| %s | %s | %s | %s | %s | %s ≤ %s (%s) | %s | %s |\n' "$name" "$(ms "$tool")" "$(ms "$floor")" \
        "$(ms "$tiffcp")" "$(awk -v a="$tool" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')" "$ratio" "$limit" \
        "$against" "$((peak_kib / 1024))" "$verdict" >>"$table"
done

echo
echo "${size} x ${size}, medians of $runs runs in ms; peak memory in MiB (limit $((memory_limit_kib / 1024)))"
echo
echo "| pair | pixdif | floor | tiffcp -c none | pixdif / floor | target | peak MiB | verdict |"
echo "|---|---|---|---|---|---|---|---|"
cat "$table"

echo
echo "== growth with the pixel count: pixdif medians in ns per pixel"
growth_table="$work/growth.txt"
: >"$growth_table"
for pair in "${pairs[@]}"; do
    IFS='|' read -r name depth form against limit <<<"$pair"
    line="| $name"
    first_rate=
    rate=
    for s in $growth; do
        d="$work/$s"
        hyperfine -N --warmup 1 --runs "$runs" --style basic --export-csv "$work/growth.csv" \
            "$pixdif $d/exposure$depth.$form.tif $d/dark$depth.$form.tif $d/out.tif $offset" >/dev/null
        rate=$(awk -v t="$(medians "$work/growth.csv")" -v p="$((s * s))" 'BEGIN { printf "%.2f", t * 1e9 / p }')
        [ -n "$first_rate" ] || first_rate=$rate
        line="$line | $rate"
    done
    # Linear growth keeps the time per pixel flat; anything quadratic would multiply it by the
    # growth in pixels (16 from 2048² to 8192²).
    spread=$(awk -v a="$rate" -v b="$first_rate" 'BEGIN { printf "%.2f", a / b }')
    verdict=ok
    awk -v r="$spread" 'BEGIN { exit !(r <= 2.0) }' || { verdict=MISSED; failures=$((failures + 1)); }
    echo "$line | $spread | $verdict |" >>"$growth_table"
done
header="| pair"
rule="|---"
for s in $growth; do
    header="$header | ${s}²"
    rule="$rule|---"
done
echo
echo "$header | last / first | verdict |"
echo "$rule|---|---|"
cat "$growth_table"

echo
if [ "$failures" -eq 0 ]; then echo "all targets met"; else echo "$failures targets missed"; fi
