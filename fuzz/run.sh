#!/usr/bin/env bash
# Fuzzes the reader (the read target) and the tool's whole run (the run target) side by side:
# builds the fuzz preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer), writes the seed
# corpora, runs each target for SECONDS seconds and fails on any finding: a crash, a sanitizer
# report, a check of the harness, an input that takes more than 10 seconds or more memory than
# allowed.
#   fuzz/run.sh SECONDS                 both targets, one process each
#   fuzz/run.sh SECONDS run             the run target alone (or read)
#   FUZZ_JOBS=3 fuzz/run.sh 3600        three processes per target, each target on its own corpus
# Each target's corpus grows in build/fuzz/corpus/TARGET from run to run; findings are kept in
# build/fuzz/findings/TARGET, the fuzzers' logs in build/fuzz/logs/TARGET. Replay a finding with
# build/fuzz/fuzz/pixdif_fuzz_replay FILE (a read finding) or pixdif_fuzz_replay --run FILE.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [read] [run]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read run)
for target in "${targets[@]}"; do
    case $target in read | run) ;; *) echo "fuzz/run.sh: unknown target $target" >&2; exit 2 ;; esac
done
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j8 --target pixdif_read_fuzzer pixdif_run_fuzzer pixdif_fuzz_corpus pixdif_fuzz_replay

build=$root/build/fuzz
rm -rf "$build/seeds"
"$build/fuzz/pixdif_fuzz_corpus" "$build/seeds/read" "$build/seeds/run"

# The run target writes its files into a folder of its own under TMPDIR, in memory where there is
# /dev/shm; one that a crash left behind goes with this one.
scratch_base=/tmp
[ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/pixdif-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# A block that outlives its input is the harnesses' own finding (fuzz_allocations.hpp), which sees
# blocks still reachable too, input by input; LeakSanitizer, which looks at the exit, stays off. A
# block over 64 MiB is refused as if memory had run out, so that no input makes a process take more.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
options=(
    -max_total_time="$seconds"
    -timeout=10
    -rss_limit_mb=2048
    -dict="$root/fuzz/tiff.dict"
    -print_final_stats=1
)

# Each target in the background, in its own folder of logs: with FUZZ_JOBS above 1 each job writes
# fuzz-N.log there and picks up what the others add to the corpus.
declare -A pids
for target in "${targets[@]}"; do
    rm -rf "$build/findings/$target" "$build/logs/$target"
    mkdir -p "$build/corpus/$target" "$build/findings/$target" "$build/logs/$target" "$scratch/$target"
    fuzzer=("$build/fuzz/pixdif_${target}_fuzzer" "${options[@]}" -artifact_prefix="$build/findings/$target/")
    corpora=("$build/corpus/$target" "$build/seeds/$target")
    (
        cd "$build/logs/$target"
        export TMPDIR=$scratch/$target
        if [ "$jobs" -le 1 ]; then
            exec "${fuzzer[@]}" "${corpora[@]}" >fuzz-0.log 2>&1
        else
            exec "${fuzzer[@]}" -jobs="$jobs" -workers="$jobs" "${corpora[@]}" >jobs.log 2>&1
        fi
    ) &
    pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
    set +e
    wait "${pids[$target]}"
    status=$?
    set -e
    logs=$build/logs/$target
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs"/fuzz-*.log | awk '{ total += $1 } END { print total + 0 }')
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs"/fuzz-*.log | awk '{ total += $1; n++ } END { print n ? int(total / n) : 0 }')
    coverage=$(grep -h ' cov: ' "$logs"/fuzz-*.log | sed -n 's/.* cov: \([0-9]*\).*/\1/p' | sort -n | tail -n 1)
    findings=$(find "$build/findings/$target" -type f | wc -l)
    echo "$target target: fuzzed for $seconds s in $jobs process(es): $runs executions ($rate a second per process), cov ${coverage:-0}, $(find "$build/corpus/$target" -type f | wc -l) corpus files, $findings finding(s)"
    failed_logs=$(cd "$logs" && grep -lE '^==[0-9]+== ?ERROR|runtime error:|^SUMMARY: |^ERROR: libFuzzer|^pixdif_(read|run)_fuzzer: ' fuzz-*.log || true)
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] || [ -n "$failed_logs" ]; then
        for log in ${failed_logs:-fuzz-*.log}; do
            echo "== $logs/$log"
            tail -n 60 "$logs/$log"
        done
        find "$build/findings/$target" -type f
        echo "fuzzing the $target target found a fault (exit status $status)" >&2
        failed=1
    fi
done
exit "$failed"
