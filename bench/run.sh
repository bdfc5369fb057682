#!/usr/bin/env bash
# Times pixdif on camera-like frame pairs, in the same interleaved rounds, against what the same job
# cannot beat (reading both inputs and writing a file of the output's size), libtiff's own decode of
# one input, and the two programs a user would otherwise run for it: a numpy + tifffile script and a
# vips pipeline (bench/numpy_peer.py, bench/vips_peer.rb), each checked to give pixdif's samples.
# Prints the medians, the peak memory of each, the ratios the targets use and the growth of time
# and memory with the pixel count, as markdown. Not run in CI: it needs minutes and a quiet machine.
#
#   bench/run.sh                 everything at 8192 x 8192, growth over 2048, 4096 and 8192
#   RUNS=10 bench/run.sh         more timed rounds per variant (default 5, after one warm-up round)
#   SIZE=4096 GROWTH="1024 2048 4096" bench/run.sh
#   TMPDIR=/dev/shm bench/run.sh inputs in memory, which takes the disk out of the numbers
#   PIXDIF=/path/to/pixdif bench/run.sh   times another build of the tool (say, an older one)
#   ONLY=small bench/run.sh      only the small frames (ONLY=large: all but them)
#   PAIRS=Deflate bench/run.sh   only the large pairs whose name holds the text (a grep -E pattern)
#   SMALL=256 FRAMES=300 SMALL_RUNS=100 bench/run.sh   the small frames' size, how many the loop
#                                takes, and the rounds of the one-run row (default 512, 1000, 10 x RUNS)
#   PARTS=stacks bench/run.sh    only the stacks (default "pairs small stacks batch compression threads"; "pairs" has the
#                                growth rows; ONLY=small is PARTS=small, ONLY=large is PARTS="pairs stacks")
#   PARTS=batch bench/run.sh     only the batch form (--target-directory): over the small frames against
#                                the numpy process and the shell loop, over BATCH_LARGE frames of
#                                BATCH_LARGE_SIZE² against as many single runs, and its peak memory over
#                                BATCH_COUNTS frames of BATCH_COUNT_SIZE² (default 20, 8192,
#                                "10 100 1000 10000", 64)
#   STACK_SIZE=2048 STACK_PAGES=100 STACK_GROWTH="20 1000" STACK_GROWTH_SIZE=512 bench/run.sh
#                                a STACK_PAGES-page stack of STACK_SIZE² frames minus one dark frame,
#                                against the peers and as many separate runs; the peak memory over
#                                stacks of STACK_GROWTH pages of STACK_GROWTH_SIZE² frames
#   PARTS=threads bench/run.sh   the threads that decode ahead: the default against vips on every
#                                core and against --threads=1, the growth with the pixel count, a
#                                stack, runs side by side and small frames
#   BIG_PAGES="500 520" bench/run.sh   results of that many 2048² 16-bit pages, one below 4 GiB
#                                (classic) and one above (BigTIFF), for the time per byte of each;
#                                BIG_PAGES= skips them (they need about 18 GB of disk)
#   PARTS=compression bench/run.sh   --compression=zstd, deflate and lzw on the SIZE² 16-bit camera
#                                pair against pixdif's uncompressed run, that run followed by tiffcp
#                                (the second pass it took before), vips and tifffile writing the same
#                                compression, and the sizes against tiffcp's; the peak memory over
#                                GROWTH and over stacks of STACK_GROWTH pages
#
# Inputs and outputs live in a fresh temporary directory that is removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
size=${SIZE:-8192}
growth=${GROWTH:-"2048 4096 8192"}
only=${ONLY:-}
small=${SMALL:-512}
frames=${FRAMES:-1000}
small_runs=${SMALL_RUNS:-$((runs * 10))}
parts=${PARTS:-"pairs small stacks batch compression threads"}
case $only in
small) parts=small ;;
large) parts="pairs stacks" ;;
esac
stack_size=${STACK_SIZE:-2048}
stack_pages=${STACK_PAGES:-100}
stack_growth=${STACK_GROWTH:-"20 1000"}
stack_growth_size=${STACK_GROWTH_SIZE:-512}
big_pages=${BIG_PAGES-"500 520"}
batch_large=${BATCH_LARGE:-20}
batch_large_size=${BATCH_LARGE_SIZE:-8192}
batch_counts=${BATCH_COUNTS:-"10 100 1000 10000"}
batch_count_size=${BATCH_COUNT_SIZE:-64}
offset=100
# Peak memory is the median of this many runs of each command under GNU time.
peak_runs=3
# Debian's interpreter, where python3-numpy and python3-tifffile land: a python3 of pyenv or a
# virtual environment earlier on PATH has neither.
python=/usr/bin/python3

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v tiffcp >/dev/null || need+=(libtiff-tools)
[ -x /usr/bin/time ] || need+=(time)
# Debian's tifffile has no LZW or Zstandard decoder (imagecodecs is not packaged): the numpy script reads those
# files through Pillow.
"$python" -c 'import numpy, tifffile, PIL' 2>/dev/null || need+=(python3-numpy python3-tifffile python3-pil)
ruby -e 'require "vips"' 2>/dev/null || need+=(ruby-vips)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    else
        echo "bench/run.sh needs: ${need[*]} (apt-get install ${need[*]})" >&2
        exit 1
    fi
fi

echo "== building the release tool"
build="$repo/build/release"
cmake --preset release -S "$repo" >/dev/null
cmake --build "$build" --target pixdif pixdif_make_frames pixdif_library_floor -j8 >/dev/null
pixdif=${PIXDIF:-$build/pixdif}
# The batch's memory rows run from inside their folder, so a tool given by a relative path is made
# absolute.
case $pixdif in */*) pixdif=$(realpath "$pixdif") ;; esac
tool_label=${PIXDIF:-"at $(git -C "$repo" describe --always --dirty 2>/dev/null || echo "an unknown revision")"}

work=$(mktemp -d "${TMPDIR:-/tmp}/pixdif-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# name | depth | file suffix | largest pixdif / floor allowed | MiB allowed beyond the memory limit
# (a row of tiles of each input, for tiled pairs). The floor is far for the stream decoders, which
# are bound by decoding; their targets are the peers and the memory.
pairs=(
    "16-bit uncompressed big-endian|16|none|1.1"
    "16-bit uncompressed little-endian|16|le|1.1"
    "16-bit LZW + horizontal predictor|16|lzw2|2.5"
    "16-bit LZW|16|lzw|2.5"
    "16-bit PackBits|16|packbits|1.5"
    "8-bit uncompressed big-endian|8|none|1.1"
    "8-bit uncompressed little-endian|8|le|1.1"
    "8-bit LZW + horizontal predictor|8|lzw2|2.5"
    "8-bit LZW|8|lzw|2.5"
    "8-bit PackBits|8|packbits|1.5"
    "16-bit Deflate|16|zip|4"
    "16-bit Deflate + horizontal predictor|16|zip2|4"
    "16-bit Zstandard|16|zstd|3"
    "8-bit Deflate + horizontal predictor|8|zip2|4"
    "16-bit Deflate + predictor, 256 x 256 tiles|16|tiles|4|8"
)
if [ -n "${PAIRS-}" ]; then
    chosen=()
    for pair in "${pairs[@]}"; do
        if grep -qE -- "$PAIRS" <<<"${pair%%|*}"; then chosen+=("$pair"); fi
    done
    pairs=("${chosen[@]}")
fi
# Largest pixdif / fastest peer, largest peak in MiB, and the most the peak may grow from the first
# growth size to the last, in KiB.
peer_limit=0.5
memory_limit_mib=16
memory_growth_limit_kib=1024
# Largest pixdif / cp of one small frame, and largest shell loop / one numpy process over the frames.
small_copy_limit=1.15
small_loop_limit=0.55
# Largest batch / one numpy process and batch / shell loop over the small frames, and batch / as
# many single runs over the large ones: a batch must not be slower per frame than a run.
batch_numpy_limit=0.3
batch_loop_limit=0.35
batch_large_limit=1.0
# Frames side by side each hold their own reading and writing: the large batch may take this much
# more, for up to 16 frames at once.
batch_side_by_side_mib=48
# The second input's frames are held decoded when together they take at most this (the tool's rule).
held_limit_bytes=$((64 << 20))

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
        tiffcp -c zip "$dir/$frame.none.tif" "$dir/$frame.zip.tif"
        tiffcp -c zip:2 "$dir/$frame.none.tif" "$dir/$frame.zip2.tif"
        tiffcp -c zstd "$dir/$frame.none.tif" "$dir/$frame.zstd.tif"
        tiffcp -c zip:2 -t -w 256 -l 256 "$dir/$frame.none.tif" "$dir/$frame.tiles.tif"
    done
}

# The median, in seconds, of each command of a hyperfine CSV export, in command order.
medians() {
    awk -F, 'NR > 1 { print $(NF - 4) }' "$1"
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# hyperfine, with its advice about outliers and caches kept off the output unless it fails.
hyperfine_quietly() {
    if ! hyperfine -N --style none "$@" >/dev/null 2>"$work/hyperfine.err"; then
        cat "$work/hyperfine.err" >&2
        exit 1
    fi
}

ms() {
    awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'
}

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

ms2() {
    awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

at_most() {
    awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'
}

# "ok", or the targets named in "$@" as missed.
verdict() {
    if [ $# -eq 0 ]; then
        echo ok
    else
        local IFS=,
        echo "MISSED: $*" | sed 's/,/, /g'
    fi
}

# The median peak resident memory, in KiB, of a command given as one string (as hyperfine takes
# it); exec keeps the shell itself out of the figure.
peak_kib() {
    local i
    for ((i = 0; i < peak_runs; i++)); do
        /usr/bin/time -f %M -o "$work/peak.txt" sh -c "exec $1" >/dev/null
        tail -n 1 "$work/peak.txt"
    done | median
}

# Times the commands in "$@" in RUNS rounds, each running every command once, after a warm-up
# round, so that a machine that gets busier or quieter on the way weighs on all of them alike.
# Each round starts one command further on, so that no command always runs right after the one
# that uses every core: on a shared machine the run after it is now and then a third slower.
# Leaves each command's median in seconds in the array `took`, in command order.
time_rounds() {
    local round i k n=$#
    local -a order
    rm -f "$work"/round.*
    for ((round = 0; round <= runs; round++)); do
        order=()
        for ((k = 0; k < n; k++)); do
            order+=("${@:$(((round + k) % n + 1)):1}")
        done
        hyperfine_quietly --runs 1 --export-csv "$work/times.csv" "${order[@]}"
        [ "$round" = 0 ] && continue
        k=0
        while read -r t; do
            echo "$t" >>"$work/round.$(((round + k) % n))"
            k=$((k + 1))
        done < <(medians "$work/times.csv")
    done
    took=()
    for ((i = 0; i < $#; i++)); do
        took+=("$(median <"$work/round.$i")")
    done
}

# Stops the run when a peer's output does not hold pixdif's samples: its times would be for
# another job.
check_peer() {
    local peer=$1 expected=$2 actual=$3 name=$4
    if ! "$python" "$repo/bench/numpy_peer.py" --same "$expected" "$actual"; then
        echo "bench/run.sh: the $peer peer's samples differ from pixdif's on $name: stopped" >&2
        exit 1
    fi
}

load() {
    cut -d' ' -f1-3 /proc/loadavg
}

load_at_start=$(load)
failures=0
has_part() {
    case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac
}
if has_part pairs; then
    echo "== generating ${size} x ${size} inputs in $work"
    make_inputs "$size"
    for s in $growth; do
        [ "$s" = "$size" ] || make_inputs "$s"
    done

    dir="$work/$size"
    table="$work/table.txt"
    : >"$table"
    for pair in "${pairs[@]}"; do
        IFS='|' read -r name depth form floor_limit extra_mib <<<"$pair"
        first="$dir/exposure$depth.$form.tif"
        second="$dir/dark$depth.$form.tif"
        echo "== $name"
        "$pixdif" "$first" "$second" "$dir/pixdif.tif" $offset
        out_size=$(stat -c %s "$dir/pixdif.tif")
        commands=(
            "$pixdif $first $second $dir/pixdif.tif $offset"
            "sh -c 'cat $first $second >/dev/null && head -c $out_size /dev/zero >$dir/floor.out'"
            "tiffcp -c none $first $dir/tiffcp.tif"
            "$python $repo/bench/numpy_peer.py $first $second $dir/numpy.tif $offset"
            "ruby $repo/bench/vips_peer.rb $first $second $dir/vips.tif $offset"
            "env VIPS_CONCURRENCY=1 ruby $repo/bench/vips_peer.rb $first $second $dir/vips1.tif $offset"
        )
        peaks=()
        for command in "${commands[@]}"; do
            peaks+=("$(peak_kib "$command")")
        done
        check_peer numpy "$dir/pixdif.tif" "$dir/numpy.tif" "$name"
        check_peer vips "$dir/pixdif.tif" "$dir/vips.tif" "$name"
        check_peer "one-thread vips" "$dir/pixdif.tif" "$dir/vips1.tif" "$name"
        time_rounds "${commands[@]}"
        tool=${took[0]} floor=${took[1]} numpy=${took[3]} vips=${took[4]} vips1=${took[5]}
        # The Deflate and Zstandard pairs are held to the peers on one core, as pixdif is; the others
        # to vips on every core. Their decoding library alone on the same strips shows how near the
        # target can be at all: pixdif cannot take less than that.
        library=
        case $form in
        zip | zip2 | zstd | tiles)
            if at_most "$vips1" "$numpy"; then fastest=$vips1 fastest_name="vips, one thread"; else fastest=$numpy fastest_name=numpy; fi
            library=$("$build/pixdif_library_floor" "$runs" "$first" "$second")
            ;;
        *)
            if at_most "$numpy" "$vips"; then fastest=$numpy fastest_name=numpy; else fastest=$vips fastest_name=vips; fi
            ;;
        esac
        to_floor=$(ratio "$tool" "$floor")
        to_peer=$(ratio "$tool" "$fastest")
        missed=()
        at_most "$to_floor" "$floor_limit" || missed+=(floor)
        at_most "$to_peer" "$peer_limit" || missed+=(peer)
        at_most "${peaks[0]}" $(((memory_limit_mib + ${extra_mib:-0}) * 1024)) || missed+=(memory)
        verdict=$(verdict "${missed[@]}")
        failures=$((failures + ${#missed[@]}))
        row="| $name"
        for t in "${took[@]}"; do row="$row | $(ms "$t")"; done
        if [ -n "$library" ]; then
            row="$row | $(ms "$library") | $(ratio "$library" "$fastest")"
        else
            row="$row | – | –"
        fi
        row="$row | $to_floor (≤ $floor_limit) | $to_peer (≤ $peer_limit, $fastest_name)"
        for k in "${peaks[@]}"; do row="$row | $(mib "$k")"; done
        echo "$row | $verdict |" >>"$table"
    done

    echo "== growth with the pixel count"
    growth_table="$work/growth.txt"
    : >"$growth_table"
    for pair in "${pairs[@]}"; do
        IFS='|' read -r name depth form floor_limit extra_mib <<<"$pair"
        rates=
        memories=
        first_rate='' rate='' first_peak='' peak=''
        for s in $growth; do
            d="$work/$s"
            command="$pixdif $d/exposure$depth.$form.tif $d/dark$depth.$form.tif $d/out.tif $offset"
            hyperfine_quietly --warmup 1 --runs "$runs" --export-csv "$work/growth.csv" "$command"
            rate=$(awk -v t="$(medians "$work/growth.csv")" -v p="$((s * s))" 'BEGIN { printf "%.2f", t * 1e9 / p }')
            peak=$(peak_kib "$command")
            [ -n "$first_rate" ] || { first_rate=$rate; first_peak=$peak; }
            rates="$rates | $rate"
            memories="$memories | $(mib "$peak")"
        done
        # Linear growth keeps the time per pixel flat; anything quadratic would multiply it by the
        # growth in pixels (16 from 2048² to 8192²). Memory that does not grow with the height stays
        # where it was.
        spread=$(ratio "$rate" "$first_rate")
        grown=$((peak - first_peak))
        missed=()
        at_most "$spread" 2.0 || missed+=(time)
        # A row of tiles is as wide as the frame, so a tiled pair may also grow by what it is allowed.
        at_most "$grown" $((memory_growth_limit_kib + ${extra_mib:-0} * 1024)) || missed+=(memory)
        verdict=$(verdict "${missed[@]}")
        failures=$((failures + ${#missed[@]}))
        echo "| $name$rates | $spread (≤ 2.0)$memories | $(mib "$grown") (≤ $((memory_growth_limit_kib / 1024))) | $verdict |" \
            >>"$growth_table"
    done
fi

# ---- small frames -------------------------------------------------------------------------------
# Runs over thousands of small frames pay the start of a process for each: one run against `cp` of
# one of its frames, and a shell loop over the frames against one numpy + tifffile process that
# loops over the same frames.
small_dir="$work/small"
# The small frames, made once for the parts that use them: $frames copies of one exposure in
# $small_dir/frames, its dark frame beside them.
make_small_frames() {
    [ -d "$small_dir/frames" ] && return
    echo "== generating $frames ${small} x ${small} 16-bit frames in $small_dir"
    mkdir -p "$small_dir/frames" "$small_dir/loop" "$small_dir/numpy"
    "$build/pixdif_make_frames" "$small_dir" "$small"
    local i
    for ((i = 0; i < frames; i++)); do
        cp "$small_dir/exposure16.tif" "$(printf '%s/frames/frame%04d.tif' "$small_dir" "$i")"
    done
}
# The shell loop of single runs over the small frames, each into $small_dir/loop under its name.
small_loop="sh -c 'for f in $small_dir/frames/*.tif; do $pixdif \"\$f\" $small_dir/dark16.tif $small_dir/loop/\${f##*/} $offset || exit 1; done'"

small_table="$work/small.txt"
: >"$small_table"
if has_part small; then
    make_small_frames
    one="$small_dir/frames/frame0000.tif"
    dark="$small_dir/dark16.tif"
    echo "== one ${small} x ${small} run against cp"
    saved_runs=$runs
    runs=$small_runs
    time_rounds "$pixdif $one $dark $small_dir/one.tif $offset" "cp $one $small_dir/copy.tif"
    runs=$saved_runs
    tool=${took[0]} copy=${took[1]}
    to_copy=$(ratio "$tool" "$copy")
    missed=()
    at_most "$to_copy" "$small_copy_limit" || missed+=(cp)
    failures=$((failures + ${#missed[@]}))
    echo "| one run against \`cp\` of one frame | $(ms2 "$tool") | $(ms2 "$copy") \
| $to_copy (≤ $small_copy_limit) | $(verdict "${missed[@]}") |" \
        >>"$small_table"

    echo "== a shell loop over $frames frames against one numpy + tifffile process"
    loop=$small_loop
    numpy_loop="$python $repo/bench/numpy_peer.py --folder $small_dir/frames $dark $small_dir/numpy $offset"
    eval "$loop"
    eval "$numpy_loop"
    check_peer numpy "$small_dir/loop/frame0000.tif" "$small_dir/numpy/frame0000.tif" "the small frames"
    time_rounds "$loop" "$numpy_loop"
    tool=${took[0]} numpy=${took[1]}
    to_numpy=$(ratio "$tool" "$numpy")
    missed=()
    at_most "$to_numpy" "$small_loop_limit" || missed+=(numpy)
    failures=$((failures + ${#missed[@]}))
    echo "| shell loop over $frames frames against one numpy + tifffile process | $(ms "$tool") | $(ms "$numpy") \
| $to_numpy (≤ $small_loop_limit) | $(verdict "${missed[@]}") |" >>"$small_table"
fi

# A stack file of the frame repeated: stack FRAME PAGES OUTPUT [TIFFCP OPTION...]
stack() {
    local frame=$1 count=$2 output=$3 k
    shift 3
    local -a frames=()
    for ((k = 0; k < count; k++)); do frames+=("$frame"); done
    tiffcp "$@" "${frames[@]}" "$output"
}

stack_table="$work/stacks.txt"
stack_growth_table="$work/stack_growth.txt"
big_table="$work/big.txt"
: >"$stack_table"
: >"$stack_growth_table"
: >"$big_table"
if has_part stacks; then
    echo "== generating a ${stack_pages}-page stack of ${stack_size} x ${stack_size} frames"
    make_inputs "$stack_size"
    sdir="$work/$stack_size"
    # name | file suffix
    stack_forms=("16-bit uncompressed|none" "16-bit LZW|lzw")
    for entry in "${stack_forms[@]}"; do
        IFS='|' read -r name form <<<"$entry"
        frame="$sdir/exposure16.$form.tif"
        dark="$sdir/dark16.$form.tif"
        stack "$frame" "$stack_pages" "$sdir/stack.$form.tif"
        echo "== stack, $name"
        "$pixdif" "$sdir/stack.$form.tif" "$dark" "$sdir/stack_pixdif.tif" $offset
        commands=(
            "$pixdif $sdir/stack.$form.tif $dark $sdir/stack_pixdif.tif $offset"
            "sh -c 'for k in \$(seq $stack_pages); do $pixdif $frame $dark $sdir/separate.\$k.tif $offset || exit 1; done'"
            "$python $repo/bench/numpy_peer.py $sdir/stack.$form.tif $dark $sdir/stack_numpy.tif $offset"
            "ruby $repo/bench/vips_peer.rb $sdir/stack.$form.tif $dark $sdir/stack_vips.tif $offset"
        )
        peaks=()
        for command in "${commands[@]}"; do
            peaks+=("$(peak_kib "$command")")
        done
        check_peer numpy "$sdir/stack_pixdif.tif" "$sdir/stack_numpy.tif" "the $name stack"
        check_peer vips "$sdir/stack_pixdif.tif" "$sdir/stack_vips.tif" "the $name stack"
        time_rounds "${commands[@]}"
        tool=${took[0]} separate=${took[1]} numpy=${took[2]} vips=${took[3]}
        if at_most "$numpy" "$vips"; then fastest=$numpy fastest_name=numpy; else fastest=$vips fastest_name=vips; fi
        to_peer=$(ratio "$tool" "$fastest")
        to_separate=$(ratio "$tool" "$separate")
        missed=()
        at_most "$to_peer" "$peer_limit" || missed+=(peer)
        at_most "$to_separate" 0.7 || missed+=(separate)
        at_most "${peaks[0]}" $((memory_limit_mib * 1024)) || missed+=(memory)
        failures=$((failures + ${#missed[@]}))
        row="| $name"
        for t in "${took[@]}"; do row="$row | $(ms "$t")"; done
        row="$row | $to_peer (≤ $peer_limit, $fastest_name) | $to_separate (≤ 0.7)"
        for k in "${peaks[@]}"; do row="$row | $(mib "$k")"; done
        echo "$row | $(verdict "${missed[@]}") |" >>"$stack_table"
        rm -f "$sdir"/separate.*.tif
    done

    echo "== peak memory over ${stack_growth} pages of ${stack_growth_size} x ${stack_growth_size}"
    make_inputs "$stack_growth_size"
    gdir="$work/$stack_growth_size"
    row="| 16-bit uncompressed"
    first_peak=''
    for count in $stack_growth; do
        stack "$gdir/exposure16.none.tif" "$count" "$gdir/stack.$count.tif"
        peak=$(peak_kib "$pixdif $gdir/stack.$count.tif $gdir/dark16.none.tif $gdir/out.tif $offset")
        [ -n "$first_peak" ] || first_peak=$peak
        row="$row | $(mib "$peak")"
        rm -f "$gdir/stack.$count.tif"
    done
    grown=$((peak - first_peak))
    missed=()
    at_most "$grown" "$memory_growth_limit_kib" || missed+=(memory)
    at_most "$peak" $((memory_limit_mib * 1024)) || missed+=(memory)
    failures=$((failures + ${#missed[@]}))
    echo "$row | $(mib "$grown") (≤ $((memory_growth_limit_kib / 1024))) | $(verdict "${missed[@]}") |" >>"$stack_growth_table"

    if [ -n "$big_pages" ]; then
        echo "== results of ${big_pages} pages of 2048 x 2048, across 4 GiB"
        make_inputs 2048
        bdir="$work/2048"
        big_commands=()
        big_sizes=()
        for count in $big_pages; do
            # BigTIFF inputs both, since the larger one is past 4 GiB.
            stack "$bdir/exposure16.none.tif" "$count" "$bdir/big.$count.tif" -8
            "$pixdif" "$bdir/big.$count.tif" "$bdir/dark16.none.tif" "$bdir/big_out.$count.tif" $offset
            big_sizes+=("$(stat -c %s "$bdir/big_out.$count.tif")")
            big_commands+=("$pixdif $bdir/big.$count.tif $bdir/dark16.none.tif $bdir/big_out.$count.tif $offset")
        done
        time_rounds "${big_commands[@]}"
        rates=()
        k=0
        for count in $big_pages; do
            form=$(head -c 4 "$bdir/big_out.$count.tif" | od -An -tx1 | awk '{ print $4 == "2b" ? "BigTIFF" : "classic" }')
            rate=$(awk -v t="${took[$k]}" -v b="${big_sizes[$k]}" 'BEGIN { printf "%.3f", t * 1e9 / b }')
            rates+=("$rate")
            echo "| $count pages | $form | $(awk -v b="${big_sizes[$k]}" 'BEGIN { printf "%.2f", b / 2 ^ 30 }') | $(ms "${took[$k]}") | $rate |" >>"$big_table"
            k=$((k + 1))
        done
        spread=$(ratio "${rates[1]}" "${rates[0]}")
        missed=()
        at_most "$spread" 1.1 || missed+=(time)
        failures=$((failures + ${#missed[@]}))
        echo "| BigTIFF / classic, per byte | | | | $spread (≤ 1.1) $(verdict "${missed[@]}") |" >>"$big_table"
        rm -f "$bdir"/big.*.tif "$bdir"/big_out.*.tif
    fi
fi

# ---- the batch form -------------------------------------------------------------------------------
# One process over many frames: over the small frames against the numpy process and the shell loop
# of single runs, in the same rounds; over a few large frames against as many single runs; and its
# peak memory as the number of frames grows, which must stay that of one run and the held frames of
# the second input.

# What the tool holds of a dark frame of SIZE² 16-bit samples, in KiB: all of it when it fits the
# limit, else nothing, since it is then read again for each frame.
held_kib() {
    local bytes=$(($1 * $1 * 2))
    if [ "$bytes" -le "$held_limit_bytes" ]; then echo $((bytes / 1024)); else echo 0; fi
}

# Stops the run unless each single run's output in the folder $1 holds the same bytes as the batch's
# output of the same name in $2: the batch is timed as the same job.
check_batch() {
    local output name
    for output in "$1"/*.tif; do
        name=${output##*/}
        if ! cmp -s "$output" "$2/$name"; then
            echo "bench/run.sh: the batch's $name differs from the single run's: stopped" >&2
            exit 1
        fi
    done
}

batch_table="$work/batch.txt"
batch_growth_table="$work/batch_growth.txt"
: >"$batch_table"
: >"$batch_growth_table"
if has_part batch; then
    make_small_frames
    dark="$small_dir/dark16.tif"
    mkdir -p "$small_dir/batch"
    echo "== the batch over $frames frames against one numpy + tifffile process and the shell loop"
    batch="sh -c 'exec $pixdif --target-directory=$small_dir/batch $small_dir/frames/*.tif $dark $offset'"
    numpy_loop="$python $repo/bench/numpy_peer.py --folder $small_dir/frames $dark $small_dir/numpy $offset"
    eval "$small_loop"
    eval "$batch"
    eval "$numpy_loop"
    check_batch "$small_dir/loop" "$small_dir/batch"
    check_peer numpy "$small_dir/batch/frame0000.tif" "$small_dir/numpy/frame0000.tif" "the small frames"
    peaks=()
    for command in "$batch" "$numpy_loop" "$small_loop"; do
        peaks+=("$(peak_kib "$command")")
    done
    # The floor copies each frame over the batch's output of its name, now that those are checked.
    time_rounds "$batch" "$numpy_loop" "$small_loop" "$python $repo/bench/folder_floor.py $small_dir/frames $small_dir/batch"
    tool=${took[0]} floor=${took[3]}
    limit_kib=$((memory_limit_mib * 1024 + $(held_kib "$small")))
    memory_missed=()
    at_most "${peaks[0]}" "$limit_kib" || memory_missed+=(memory)
    failures=$((failures + ${#memory_missed[@]}))
    k=1
    for peer in "numpy|one numpy + tifffile process|$batch_numpy_limit" "loop|the shell loop of single runs|$batch_loop_limit"; do
        IFS='|' read -r peer_name peer_text peer_limit_here <<<"$peer"
        to_peer=$(ratio "$tool" "${took[$k]}")
        missed=()
        at_most "$to_peer" "$peer_limit_here" || missed+=("$peer_name")
        failures=$((failures + ${#missed[@]}))
        echo "| $frames frames of ${small} x ${small} against $peer_text | $(ms "$tool") | $(ms "${took[$k]}") \
| $(ms "$floor") | $to_peer (≤ $peer_limit_here) | $(ratio "$floor" "${took[$k]}") \
| $(mib "${peaks[0]}") (≤ $(mib "$limit_kib")) | $(mib "${peaks[$k]}") \
| $(verdict "${missed[@]}" "${memory_missed[@]}") |" >>"$batch_table"
        k=$((k + 1))
    done
    # The small frames and their outputs are not needed past here: room for the large frames.
    rm -rf "$small_dir"

    echo "== peak memory of the batch over ${batch_counts} frames of ${batch_count_size} x ${batch_count_size}"
    cdir="$work/batch_counts"
    mkdir -p "$cdir/f" "$cdir/out"
    "$build/pixdif_make_frames" "$cdir" "$batch_count_size"
    largest=0
    for count in $batch_counts; do [ "$count" -le "$largest" ] || largest=$count; done
    # tee writes a few hundred copies a process, where cp would start one for each.
    seq 0 $((largest - 1)) | sed "s|.*|$cdir/f/&.tif|" |
        xargs -n 500 sh -c 'frame=$1; shift; tee "$@" <"$frame" >/dev/null' sh "$cdir/exposure16.tif"
    limit_kib=$((memory_limit_mib * 1024 + $(held_kib "$batch_count_size")))
    row="| ${batch_count_size} x ${batch_count_size}, 16-bit"
    first_peak='' over=0
    for count in $batch_counts; do
        # Short names, from inside the folder, and no shell around the tool: the list of names is
        # the process's own memory too, 12 bytes a frame and its pointer.
        names=()
        for ((i = 0; i < count; i++)); do names+=("f/$i.tif"); done
        peak=$(cd "$cdir" && for ((i = 0; i < peak_runs; i++)); do
            /usr/bin/time -f %M -o "$work/peak.txt" "$pixdif" --target-directory=out "${names[@]}" dark16.tif $offset >/dev/null
            tail -n 1 "$work/peak.txt"
        done | median)
        [ -n "$first_peak" ] || first_peak=$peak
        at_most "$peak" "$limit_kib" || over=1
        row="$row | $(mib "$peak")"
    done
    grown=$((peak - first_peak))
    missed=()
    [ "$over" = 0 ] || missed+=(memory)
    at_most "$grown" "$memory_growth_limit_kib" || missed+=(growth)
    failures=$((failures + ${#missed[@]}))
    echo "$row | $(mib "$grown") (≤ $((memory_growth_limit_kib / 1024))) | $(verdict "${missed[@]}") |" \
        >>"$batch_growth_table"
    rm -rf "$cdir"

    echo "== the batch over $batch_large frames of ${batch_large_size} x ${batch_large_size} against as many single runs"
    ldir="$work/batch_large"
    mkdir -p "$ldir/f" "$ldir/out"
    "$build/pixdif_make_frames" "$ldir" "$batch_large_size"
    rm -f "$ldir/exposure8.tif" "$ldir/dark8.tif"
    # Links to one exposure: the same bytes as copies, without a gigabyte or more of them on disk.
    for ((i = 0; i < batch_large; i++)); do
        ln "$ldir/exposure16.tif" "$(printf '%s/f/frame%02d.tif' "$ldir" "$i")"
    done
    dark="$ldir/dark16.tif"
    # Both write the same outputs, and so does the floor once they are checked, so that each round
    # replaces files of the same size.
    batch="sh -c 'exec $pixdif --target-directory=$ldir/out $ldir/f/*.tif $dark $offset'"
    loop="sh -c 'for f in $ldir/f/*.tif; do $pixdif \"\$f\" $dark $ldir/out/\${f##*/} $offset || exit 1; done'"
    eval "$batch"
    # One single run at a time, so that the check needs room for one more output, not for all.
    mkdir -p "$ldir/single"
    for first in "$ldir"/f/*.tif; do
        "$pixdif" "$first" "$dark" "$ldir/single/${first##*/}" $offset
        check_batch "$ldir/single" "$ldir/out"
        rm "$ldir/single/${first##*/}"
    done
    rmdir "$ldir/single"
    peaks=()
    for command in "$batch" "$loop"; do
        peaks+=("$(peak_kib "$command")")
    done
    time_rounds "$batch" "$loop" "$python $repo/bench/folder_floor.py $ldir/f $ldir/out"
    tool=${took[0]} separate=${took[1]} floor=${took[2]}
    to_separate=$(ratio "$tool" "$separate")
    limit_kib=$(((memory_limit_mib + batch_side_by_side_mib) * 1024 + $(held_kib "$batch_large_size")))
    missed=()
    at_most "$to_separate" "$batch_large_limit" || missed+=(runs)
    at_most "${peaks[0]}" "$limit_kib" || missed+=(memory)
    failures=$((failures + ${#missed[@]}))
    echo "| $batch_large frames of ${batch_large_size} x ${batch_large_size} against $batch_large single runs in a shell loop \
| $(ms "$tool") | $(ms "$separate") | $(ms "$floor") | $to_separate (≤ $batch_large_limit) | $(ratio "$floor" "$separate") \
| $(mib "${peaks[0]}") (≤ $(mib "$limit_kib")) \
| $(mib "${peaks[1]}") | $(verdict "${missed[@]}") |" >>"$batch_table"
    rm -rf "$ldir"
fi

# ---- compressed results -------------------------------------------------------------------------
# --compression on the 16-bit camera pair, with the same job done by the peers writing the same
# compression (vips on every core, tifffile for Deflate: Debian's encodes neither LZW nor
# Zstandard), and by pixdif uncompressed followed by tiffcp at libtiff's default level, the second
# pass it took before; pixdif's sizes against tiffcp's. Then the peak over the growth sizes and over
# stacks of STACK_GROWTH pages, which stays where it is: strips go out as they are encoded.
compression_table="$work/compression.txt"
compression_growth_table="$work/compression_growth.txt"
: >"$compression_table"
: >"$compression_growth_table"
# name | pixdif's method | tiffcp's | vips's | tifffile's (empty: none) | largest pixdif / uncompressed run
compressions=(
    "Zstandard|zstd|zstd:2|zstd||1.5"
    "Deflate|deflate|zip:2|deflate|zlib|2"
    "LZW|lzw|lzw:2|lzw||"
)
size_limit=1.05
megabytes() {
    awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'
}
if has_part compression; then
    cdir="$work/compression"
    mkdir -p "$cdir"
    echo "== generating the ${size} x ${size} pair for the compressed results"
    "$build/pixdif_make_frames" "$cdir" "$size"
    cfirst=$cdir/exposure16.tif
    csecond=$cdir/dark16.tif
    "$pixdif" "$cfirst" "$csecond" "$cdir/plain.tif" $offset
    for entry in "${compressions[@]}"; do
        IFS='|' read -r name method tiffcp_method vips_method tifffile_method run_limit <<<"$entry"
        echo "== $name"
        out=$cdir/pixdif.$method.tif
        commands=(
            "$pixdif --compression=$method $cfirst $csecond $out $offset"
            "$pixdif $cfirst $csecond $cdir/plain.tif $offset"
            "sh -c '$pixdif $cfirst $csecond $cdir/two.tif $offset && tiffcp -c $tiffcp_method $cdir/two.tif $cdir/tiffcp.$method.tif'"
            "env PEER_COMPRESSION=$vips_method ruby $repo/bench/vips_peer.rb $cfirst $csecond $cdir/vips.$method.tif $offset"
        )
        if [ -n "$tifffile_method" ]; then
            commands+=("env PEER_COMPRESSION=$tifffile_method $python $repo/bench/numpy_peer.py $cfirst $csecond $cdir/tifffile.$method.tif $offset")
        fi
        for command in "${commands[@]}"; do
            sh -c "exec $command"
        done
        check_peer "pixdif --compression=$method" "$cdir/plain.tif" "$out" "the camera pair"
        check_peer vips "$cdir/plain.tif" "$cdir/vips.$method.tif" "the camera pair, $name"
        [ -z "$tifffile_method" ] || check_peer tifffile "$cdir/plain.tif" "$cdir/tifffile.$method.tif" "the camera pair, $name"
        peaks=()
        for command in "${commands[0]}" "${commands[3]}"; do
            peaks+=("$(peak_kib "$command")")
        done
        time_rounds "${commands[@]}"
        tool=${took[0]} plain=${took[1]} second_pass=${took[2]} vips=${took[3]} tifffile=${took[4]-}
        bytes=$(stat -c %s "$out")
        tiffcp_bytes=$(stat -c %s "$cdir/tiffcp.$method.tif")
        to_plain=$(ratio "$tool" "$plain")
        to_vips=$(ratio "$tool" "$vips")
        to_tiffcp=$(ratio "$bytes" "$tiffcp_bytes")
        missed=()
        if [ -n "$run_limit" ]; then
            at_most "$to_plain" "$run_limit" || missed+=(time)
            plain_verdict="$to_plain (≤ $run_limit)"
        else
            plain_verdict=$to_plain
        fi
        at_most "$to_vips" "$peer_limit" || missed+=(vips)
        at_most "$to_tiffcp" "$size_limit" || missed+=(size)
        at_most "${peaks[0]}" $((memory_limit_mib * 1024)) || missed+=(memory)
        failures=$((failures + ${#missed[@]}))
        tifffile_cells="– | –"
        [ -z "$tifffile_method" ] || tifffile_cells="$(ms "$tifffile") | $(megabytes "$(stat -c %s "$cdir/tifffile.$method.tif")")"
        echo "| $name | $(ms "$tool") | $(ms "$plain") | $(ms "$second_pass") | $(ms "$vips") | ${tifffile_cells%% |*} \
| $plain_verdict | $to_vips (≤ $peer_limit) | $(megabytes "$bytes") | $(megabytes "$tiffcp_bytes") \
| $(megabytes "$(stat -c %s "$cdir/vips.$method.tif")") | ${tifffile_cells##*| } | $to_tiffcp (≤ $size_limit) \
| $(mib "${peaks[0]}") | $(mib "${peaks[1]}") | $(verdict "${missed[@]}") |" >>"$compression_table"
        rm -f "$cdir"/two.tif "$cdir"/tiffcp.*.tif "$cdir"/vips.*.tif "$cdir"/tifffile.*.tif
    done

    echo "== peak memory of compressed results over frame sizes and pages"
    for s in $growth; do
        [ -d "$cdir/$s" ] || { mkdir -p "$cdir/$s"; "$build/pixdif_make_frames" "$cdir/$s" "$s"; }
    done
    gdir="$cdir/stacks"
    mkdir -p "$gdir"
    "$build/pixdif_make_frames" "$gdir" "$stack_growth_size"
    for count in $stack_growth; do
        stack "$gdir/exposure16.tif" "$count" "$gdir/stack.$count.tif"
    done
    for entry in "${compressions[@]}"; do
        IFS='|' read -r name method _ <<<"$entry"
        row="| $name"
        first_peak='' peak=''
        for s in $growth; do
            peak=$(peak_kib "$pixdif --compression=$method $cdir/$s/exposure16.tif $cdir/$s/dark16.tif $cdir/out.tif $offset")
            [ -n "$first_peak" ] || first_peak=$peak
            row="$row | $(mib "$peak")"
        done
        grown=$((peak - first_peak))
        first_stack_peak='' stack_peak=''
        for count in $stack_growth; do
            stack_peak=$(peak_kib "$pixdif --compression=$method $gdir/stack.$count.tif $gdir/dark16.tif $gdir/out.tif $offset")
            [ -n "$first_stack_peak" ] || first_stack_peak=$stack_peak
            row="$row | $(mib "$stack_peak")"
        done
        stack_grown=$((stack_peak - first_stack_peak))
        missed=()
        at_most "$grown" "$memory_growth_limit_kib" || missed+=(memory)
        at_most "$stack_grown" "$memory_growth_limit_kib" || missed+=(pages)
        failures=$((failures + ${#missed[@]}))
        echo "$row | $(mib "$grown") (≤ $((memory_growth_limit_kib / 1024))) | $(mib "$stack_grown") (≤ $((memory_growth_limit_kib / 1024))) | $(verdict "${missed[@]}") |" \
            >>"$compression_growth_table"
    done
    rm -rf "$cdir"
fi

# ---- threads ----------------------------------------------------------------------------------
# The default thread count against vips on every core, against the same tool at --threads=1, and
# against the floor; the ratio to vips over the growth sizes; a stack of Deflate pages; runs of one
# frame per core side by side at the default and at one thread; and a small frame. Self-contained:
# its tables are printed at the end with the others.
threads_table="$work/threads.txt"
threads_growth_table="$work/threads_growth.txt"
threads_side_table="$work/threads_side.txt"
: >"$threads_table"
: >"$threads_growth_table"
: >"$threads_side_table"
# Peak memory allowed: the memory limit and the two inputs' windows (16 MiB each at most), and for
# tiles a row of tiles of each input beside them.
threads_window_mib=32
threads_peer_limit=0.5
threads_same_limit=1.05
threads_floor_limit=1.5
if has_part threads; then
    cores=$(nproc)
    echo "== threads: generating ${size} x ${size} inputs and the growth sizes in $work"
    for s in $size $growth; do
        [ -d "$work/$s" ] || make_inputs "$s"
    done
    dir="$work/$size"
    # name | suffix | what the default is held to: peer (≤ 0.5 of vips on every core), same (no
    # slower than --threads=1) or floor (≤ 1.5 of the floor) | MiB beyond the limit
    thread_pairs=(
        "16-bit Deflate|zip|peer"
        "16-bit Deflate + horizontal predictor|zip2|peer"
        "16-bit Zstandard|zstd|peer"
        "16-bit Deflate + predictor, 256 x 256 tiles|tiles|peer|8"
        "16-bit uncompressed big-endian|none|same"
        "16-bit LZW|lzw|floor"
        "16-bit LZW + horizontal predictor|lzw2|floor"
        "16-bit PackBits|packbits|floor"
    )
    for pair in "${thread_pairs[@]}"; do
        IFS='|' read -r name form target extra_mib <<<"$pair"
        first="$dir/exposure16.$form.tif"
        second="$dir/dark16.$form.tif"
        echo "== threads: $name"
        "$pixdif" "$first" "$second" "$dir/threads.tif" $offset
        "$pixdif" --threads=1 "$first" "$second" "$dir/one.tif" $offset
        cmp -s "$dir/threads.tif" "$dir/one.tif" || { echo "bench/run.sh: --threads=1 differs from the default on $name" >&2; exit 1; }
        out_size=$(stat -c %s "$dir/threads.tif")
        commands=(
            "$pixdif $first $second $dir/threads.tif $offset"
            "$pixdif --threads=1 $first $second $dir/one.tif $offset"
            "ruby $repo/bench/vips_peer.rb $first $second $dir/vips.tif $offset"
            "sh -c 'cat $first $second >/dev/null && head -c $out_size /dev/zero >$dir/floor.out'"
            "$pixdif --threads=$cores $first $second $dir/all.tif $offset"
        )
        peak=$(peak_kib "${commands[0]}")
        peak_one=$(peak_kib "${commands[1]}")
        sh -c "exec ${commands[2]}"
        check_peer vips "$dir/threads.tif" "$dir/vips.tif" "$name"
        time_rounds "${commands[@]}"
        tool=${took[0]} one=${took[1]} vips=${took[2]} floor=${took[3]} all=${took[4]}
        to_vips=$(ratio "$tool" "$vips")
        to_one=$(ratio "$tool" "$one")
        to_floor=$(ratio "$tool" "$floor")
        missed=()
        case $target in
        peer) at_most "$to_vips" "$threads_peer_limit" || missed+=(vips) ;;
        same) at_most "$to_one" "$threads_same_limit" || missed+=("one thread") ;;
        floor) at_most "$to_floor" "$threads_floor_limit" || missed+=(floor) ;;
        esac
        at_most "$peak" $(((memory_limit_mib + threads_window_mib + ${extra_mib:-0}) * 1024)) || missed+=(memory)
        failures=$((failures + ${#missed[@]}))
        echo "| $name | $(ms "$tool") | $(ms "$one") | $(ms "$all") | $(ms "$vips") | $(ms "$floor") | $to_vips | $to_one \
| $to_floor | $(ratio "$all" "$vips") | $(mib "$peak") | $(mib "$peak_one") | $(verdict "${missed[@]}") |" >>"$threads_table"
    done

    echo "== threads: the ratio to vips over the pixel count"
    # Each program's start, on a 16 x 16 pair: vips's (ruby and the library) is a quarter of a second,
    # as much as its whole work at 2048², so the ratios are also given with each start taken off.
    tiny="$work/tiny"
    mkdir -p "$tiny"
    "$build/pixdif_make_frames" "$tiny" 16 >/dev/null
    for frame in exposure16 dark16; do
        tiffcp -c zip:2 "$tiny/$frame.tif" "$tiny/$frame.zip2.tif"
        tiffcp -c zip:2 -t -w 16 -l 16 "$tiny/$frame.tif" "$tiny/$frame.tiles.tif"
    done
    for form in zip2 tiles; do
        time_rounds "$pixdif $tiny/exposure16.$form.tif $tiny/dark16.$form.tif $tiny/out.tif $offset" \
            "ruby $repo/bench/vips_peer.rb $tiny/exposure16.$form.tif $tiny/dark16.$form.tif $tiny/vips.tif $offset"
        start_tool=${took[0]} start_vips=${took[1]}
        row="| 16-bit $form | $(ms2 "$start_tool") / $(ms "$start_vips")"
        first_ratio='' last_ratio='' first_net='' last_net=''
        for s in $growth; do
            d="$work/$s"
            time_rounds "$pixdif $d/exposure16.$form.tif $d/dark16.$form.tif $d/out.tif $offset" \
                "ruby $repo/bench/vips_peer.rb $d/exposure16.$form.tif $d/dark16.$form.tif $d/vips.tif $offset"
            r=$(ratio "${took[0]}" "${took[1]}")
            net=$(awk -v a="${took[0]}" -v b="${took[1]}" -v a0="$start_tool" -v b0="$start_vips" \
                'BEGIN { printf "%.2f", (a - a0) / (b - b0) }')
            [ -n "$first_ratio" ] || { first_ratio=$r; first_net=$net; }
            last_ratio=$r last_net=$net
            row="$row | $(ms "${took[0]}") / $(ms "${took[1]}") = $r; $net"
        done
        missed=()
        at_most "$last_net" "$first_net" || missed+=(growth)
        failures=$((failures + ${#missed[@]}))
        echo "$row | $(verdict "${missed[@]}") |" >>"$threads_growth_table"
    done
    rm -rf "$tiny"

    echo "== threads: a ${stack_pages}-page stack of ${stack_size}² Deflate + predictor frames minus one dark frame"
    [ -d "$work/$stack_size" ] || make_inputs "$stack_size"
    sdir="$work/$stack_size"
    stack "$sdir/exposure16.zip2.tif" "$stack_pages" "$sdir/stack.zip2.tif"
    commands=(
        "$pixdif $sdir/stack.zip2.tif $sdir/dark16.zip2.tif $sdir/stack_threads.tif $offset"
        "$pixdif --threads=1 $sdir/stack.zip2.tif $sdir/dark16.zip2.tif $sdir/stack_one.tif $offset"
        "ruby $repo/bench/vips_peer.rb $sdir/stack.zip2.tif $sdir/dark16.zip2.tif $sdir/stack_vips.tif $offset"
    )
    "$pixdif" "$sdir/stack.zip2.tif" "$sdir/dark16.zip2.tif" "$sdir/stack_threads.tif" $offset
    sh -c "exec ${commands[2]}"
    check_peer vips "$sdir/stack_threads.tif" "$sdir/stack_vips.tif" "the Deflate stack"
    peak=$(peak_kib "${commands[0]}")
    time_rounds "${commands[@]}"
    to_vips=$(ratio "${took[0]}" "${took[2]}")
    missed=()
    at_most "$to_vips" "$threads_peer_limit" || missed+=(vips)
    at_most "$peak" $(((memory_limit_mib + threads_window_mib) * 1024)) || missed+=(memory)
    failures=$((failures + ${#missed[@]}))
    echo "| ${stack_pages}-page stack, 16-bit Deflate + predictor | $(ms "${took[0]}") | $(ms "${took[1]}") \
| – | $(ms "${took[2]}") | – | $to_vips | $(ratio "${took[0]}" "${took[1]}") | – | – | $(mib "$peak") | – \
| $(verdict "${missed[@]}") |" >>"$threads_table"
    rm -f "$sdir/stack.zip2.tif" "$sdir"/stack_*.tif

    # One frame per core side by side, as parallel -j runs a folder, at the default and at one
    # thread: the default must not pay for the threads of every run meeting on the same cores.
    side_size=${growth%% *}
    side_dir="$work/side"
    mkdir -p "$side_dir/frames" "$side_dir/out"
    for ((i = 0; i < 2 * cores; i++)); do
        ln -sf "$work/$side_size/exposure16.zip2.tif" "$side_dir/frames/$i.tif"
    done
    side_dark="$work/$side_size/dark16.zip2.tif"
    echo "== threads: $((2 * cores)) ${side_size}² Deflate frames, parallel -j$cores"
    time_rounds "sh -c 'parallel -j$cores $pixdif {} $side_dark $side_dir/out/{/} $offset ::: $side_dir/frames/*.tif'" \
        "sh -c 'parallel -j$cores $pixdif --threads=1 {} $side_dark $side_dir/out/{/} $offset ::: $side_dir/frames/*.tif'"
    to_one=$(ratio "${took[0]}" "${took[1]}")
    missed=()
    at_most "$to_one" "$threads_same_limit" || missed+=("one thread")
    failures=$((failures + ${#missed[@]}))
    echo "| $((2 * cores)) ${side_size}² 16-bit Deflate + predictor frames, parallel -j$cores | $(ms "${took[0]}") \
| $(ms "${took[1]}") | $to_one (≤ $threads_same_limit) | $(verdict "${missed[@]}") |" >>"$threads_side_table"
    mkdir -p "$side_dir/small"
    "$build/pixdif_make_frames" "$side_dir/small" "$small" >/dev/null
    tiffcp -c zip:2 "$side_dir/small/exposure16.tif" "$side_dir/small/e.tif"
    tiffcp -c zip:2 "$side_dir/small/dark16.tif" "$side_dir/small/d.tif"
    echo "== threads: one ${small}² Deflate frame"
    saved_runs=$runs
    runs=$small_runs
    time_rounds "$pixdif $side_dir/small/e.tif $side_dir/small/d.tif $side_dir/small/out.tif $offset" \
        "$pixdif --threads=1 $side_dir/small/e.tif $side_dir/small/d.tif $side_dir/small/out1.tif $offset"
    runs=$saved_runs
    to_one=$(ratio "${took[0]}" "${took[1]}")
    missed=()
    at_most "$to_one" "$threads_same_limit" || missed+=("one thread")
    failures=$((failures + ${#missed[@]}))
    echo "| one ${small}² 16-bit Deflate + predictor frame | $(ms2 "${took[0]}") | $(ms2 "${took[1]}") \
| $to_one (≤ $threads_same_limit) | $(verdict "${missed[@]}") |" >>"$threads_side_table"
    rm -rf "$side_dir"
fi

load_at_end=$(load)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
numpy_version=$("$python" -c 'import numpy, tifffile, PIL; print(numpy.__version__, tifffile.__version__, PIL.__version__)')
read -r numpy_version tifffile_version pil_version <<<"$numpy_version"
vips_version=$(ruby -e 'require "vips"; print Vips.version_string')

if has_part pairs; then
    echo
    echo "### ${size} x ${size} frames"
    echo
    echo "pixdif $tool_label, offset $offset. Times: medians in ms of $runs interleaved rounds"
    echo "(each runs every command once, after a warm-up round). Peak: resident memory in MiB, median of"
    echo "$peak_runs runs under GNU time. Floor: \`cat\` of both inputs and writing a file of the output's size."
    echo "Peers: numpy $numpy_version + tifffile $tifffile_version (LZW and Zstandard read through Pillow $pil_version), vips"
    echo "$vips_version through ruby-vips, sequential access, on all cores and on one (VIPS_CONCURRENCY=1); pixdif and"
    echo "numpy use one. The Deflate and Zstandard pairs are held to the peers on one core, the others to vips on all."
    echo "Library: libdeflate or libzstd alone decoding both inputs' strips or tiles, read into memory first (median of"
    echo "$runs passes, bench/library_floor.cpp); library / peer is the least pixdif / fastest peer can be."
    echo
    echo "| pair | pixdif ms | floor ms | tiffcp -c none ms | numpy ms | vips ms | vips 1 thread ms | library ms \
| library / peer | pixdif / floor | pixdif / fastest peer | pixdif MiB | floor MiB | tiffcp MiB | numpy MiB | vips MiB \
| vips 1 thread MiB | verdict |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    cat "$table"

    header="| pair"
    rule="|---"
    times=
    memories=
    for s in $growth; do
        times="$times | ns/pixel ${s}²"
        memories="$memories | MiB ${s}²"
        rule="$rule|---|---"
    done
    first_size=${growth%% *}
    last_size=${growth##* }
    echo
    echo "### Growth with the pixel count: pixdif alone"
    echo
    echo "Time per pixel (median of $runs runs after a warm-up) and peak memory (median of $peak_runs runs);"
    echo "the peak may grow by at most $((memory_growth_limit_kib / 1024)) MiB from ${first_size}² to ${last_size}²."
    echo
    echo "$header$times | time ${last_size}² / ${first_size}²$memories | MiB ${last_size}² − ${first_size}² | verdict |"
    echo "$rule|---|---|---|"
    cat "$growth_table"
fi

if has_part small; then
    echo
    echo "### Small frames: ${small} x ${small}, 16-bit"
    echo
    echo "One run: medians in ms of $small_runs interleaved rounds. The loop: \`sh\` running pixdif once per frame,"
    echo "against one numpy + tifffile process that reads the dark frame once and loops over the same $frames"
    echo "frames (bench/numpy_peer.py --folder); medians in ms of $runs interleaved rounds."
    echo
    echo "| job | pixdif ms | peer ms | pixdif / peer | verdict |"
    echo "|---|---|---|---|---|"
    cat "$small_table"
fi

if has_part stacks; then
    echo
    echo "### A ${stack_pages}-page stack of ${stack_size} x ${stack_size} frames minus one dark frame"
    echo
    echo "Medians in ms of $runs interleaved rounds; peaks in MiB. Separate runs: $stack_pages runs of pixdif,"
    echo "one per frame as a file of its own. Peers read the whole stack and write the whole result."
    echo
    echo "| stack | pixdif ms | $stack_pages separate runs ms | numpy ms | vips ms | pixdif / fastest peer \
| pixdif / separate runs | pixdif MiB | separate MiB | numpy MiB | vips MiB | verdict |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    cat "$stack_table"
    echo
    header="| stack"
    rule="|---"
    for count in $stack_growth; do
        header="$header | MiB, $count pages"
        rule="$rule|---"
    done
    echo "Peak memory of pixdif over stacks of ${stack_growth_size} x ${stack_growth_size} frames minus one dark frame:"
    echo
    echo "$header | growth MiB | verdict |"
    echo "$rule|---|---|"
    cat "$stack_growth_table"
    if [ -n "$big_pages" ]; then
        echo
        echo "Results across 4 GiB: 16-bit 2048 x 2048 pages minus one dark frame, median of $runs rounds."
        echo
        echo "| result | form | GiB | ms | ns/byte |"
        echo "|---|---|---|---|---|"
        cat "$big_table"
    fi
fi

if has_part batch; then
    echo
    echo "### The batch form: pixdif --target-directory=DIR FIRST... SECOND OFFSET"
    echo
    echo "One process over every frame, minus one 16-bit dark frame. Medians in ms of $runs interleaved rounds;"
    echo "peaks in MiB (median of $peak_runs runs), allowed $memory_limit_mib MiB and the dark frame the batch holds"
    echo "decoded (none past $((held_limit_bytes >> 20)) MiB), and $batch_side_by_side_mib MiB more for the large frames side by side. The numpy + tifffile process reads the dark frame once and loops"
    echo "over the frames (bench/numpy_peer.py --folder); the shell loop runs pixdif once per frame. The peer's peak"
    echo "is that of its largest process. Floor: one process copying each frame's bytes into a new file renamed over"
    echo "its output, through user space (bench/folder_floor.py); floor / peer is the least batch / peer can be."
    echo
    echo "| job | batch ms | peer ms | floor ms | batch / peer | floor / peer | batch MiB | peer MiB | verdict |"
    echo "|---|---|---|---|---|---|---|---|---|"
    cat "$batch_table"
    echo
    header="| frames"
    rule="|---"
    for count in $batch_counts; do
        header="$header | MiB, $count frames"
        rule="$rule|---"
    done
    first_count=${batch_counts%% *}
    last_count=${batch_counts##* }
    echo "Peak memory of the batch as the frames grow in number (each ≤ $(mib $((memory_limit_mib * 1024 + $(held_kib "$batch_count_size")))) MiB;"
    echo "growth from $first_count to $last_count frames ≤ $((memory_growth_limit_kib / 1024)) MiB):"
    echo
    echo "$header | growth MiB | verdict |"
    echo "$rule|---|---|"
    cat "$batch_growth_table"
fi

if has_part compression; then
    echo
    echo "### Compressed results: the ${size} x ${size} 16-bit camera pair"
    echo
    echo "pixdif $tool_label. Medians in ms of $runs interleaved rounds; sizes in MB (10^6 bytes); peaks in MiB."
    echo "Uncompressed: pixdif without the option. + tiffcp: that run followed by tiffcp -c METHOD:2 at libtiff's"
    echo "default level, the second pass it took before. vips $vips_version on every core and tifffile $tifffile_version"
    echo "write the same compression with the horizontal predictor at their default levels (tifffile: Deflate only)."
    echo
    echo "| compression | pixdif ms | uncompressed ms | uncompressed + tiffcp ms | vips ms | tifffile ms \
| pixdif / uncompressed | pixdif / vips | pixdif MB | tiffcp MB | vips MB | tifffile MB | pixdif / tiffcp size \
| pixdif MiB | vips MiB | verdict |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    cat "$compression_table"
    header="| compression"
    rule="|---"
    for s in $growth; do
        header="$header | MiB ${s}²"
        rule="$rule|---"
    done
    for count in $stack_growth; do
        header="$header | MiB, $count pages of ${stack_growth_size}²"
        rule="$rule|---"
    done
    echo
    echo "Peak memory of compressed results over frame sizes and over stacks minus one dark frame:"
    echo
    echo "$header | growth over sizes MiB | growth over pages MiB | verdict |"
    echo "$rule|---|---|---|"
    cat "$compression_growth_table"
fi

if has_part threads; then
    echo
    echo "### Threads: the default ($(nproc) processors here) against vips on every core and --threads=1"
    echo
    echo "Medians in ms of $runs interleaved rounds; peaks in MiB (median of $peak_runs runs). Each pair is held to one"
    echo "target: ≤ $threads_peer_limit of vips (Deflate, Zstandard, tiles, the stack), ≤ $threads_same_limit of --threads=1"
    echo "(uncompressed) or ≤ $threads_floor_limit of the floor (LZW, PackBits); every peak to $memory_limit_mib MiB and"
    echo "the windows' $threads_window_mib MiB (tiles: and a row of tiles of each input)."
    echo
    echo "| pair | default ms | --threads=1 ms | --threads=$(nproc) ms | vips ms | floor ms | default / vips \
| default / one thread | default / floor | --threads=$(nproc) / vips | default MiB | one thread MiB | verdict |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    cat "$threads_table"
    echo
    header="| pair | start: default / vips ms"
    rule="|---|---"
    for s in $growth; do
        header="$header | ${s}²: default / vips ms = ratio; with the starts taken off"
        rule="$rule|---"
    done
    echo "The ratio to vips on every core over the pixel count, as it is and with each program's start (its time"
    echo "on a 16 x 16 pair) taken off both; the latter must be no worse at the last size than at the first:"
    echo
    echo "$header | verdict |"
    echo "$rule|---|"
    cat "$threads_growth_table"
    echo
    echo "Runs side by side and a small frame, at the default and at --threads=1 (medians in ms):"
    echo
    echo "| job | default ms | --threads=1 ms | default / one thread | verdict |"
    echo "|---|---|---|---|---|"
    cat "$threads_side_table"
fi

echo
echo "Machine: $(nproc) cores ($cpu), load average $load_at_start at the start, $load_at_end at the end."
if [ "$failures" -eq 0 ]; then echo "All targets met."; else echo "$failures targets missed."; fi
