#!/usr/bin/env bash
# Fuzzes the reader: builds the fuzz preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# writes the seed corpus, runs the fuzzer for SECONDS seconds and fails on any finding: a crash, a
# sanitizer report, an input that takes more than 10 seconds or more memory than allowed.
#   fuzz/run.sh SECONDS             one fuzzing process
#   FUZZ_JOBS=6 fuzz/run.sh 3600    six processes side by side on one shared corpus
# The corpus grows in build/fuzz/corpus from run to run; findings are kept in build/fuzz/findings,
# the fuzzers' logs in build/fuzz/logs.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS}
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j8 --target pixdif_read_fuzzer pixdif_fuzz_corpus

build=$root/build/fuzz
rm -rf "$build/seeds" "$build/findings" "$build/logs"
mkdir -p "$build/seeds" "$build/corpus" "$build/findings" "$build/logs"
"$build/fuzz/pixdif_fuzz_corpus" "$build/seeds"

# A refusal leaves its memory to the process exit by design; the harness frees it itself. A block
# over 64 MiB is refused as if memory had run out, so the reader's allocation failures are fuzzed
# too: the largest the harness lets through (a row table of four million rows) is 32 MiB, while a
# description takes the count its file declares, up to 4 GiB, whose shadow memory the sanitizer
# would write through on every such input.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
options=(
    -max_total_time="$seconds"
    -timeout=10
    -rss_limit_mb=2048
    -artifact_prefix="$build/findings/"
    -print_final_stats=1
)
cd "$build/logs"
set +e
if [ "$jobs" -le 1 ]; then
    "$build/fuzz/pixdif_read_fuzzer" "${options[@]}" "$build/corpus" "$build/seeds" >fuzz-0.log 2>&1
else
    # Each job writes fuzz-N.log here and picks up what the others add to the corpus.
    "$build/fuzz/pixdif_read_fuzzer" "${options[@]}" -jobs="$jobs" -workers="$jobs" \
        "$build/corpus" "$build/seeds" >jobs.log 2>&1
fi
status=$?
set -e

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz-*.log | awk '{ total += $1 } END { print total + 0 }')
findings=$(find "$build/findings" -type f | wc -l)
echo "fuzzed for $seconds s in $jobs process(es): $runs executions, $(find "$build/corpus" -type f | wc -l) corpus files, $findings finding(s)"
failed_logs=$(grep -lE '^==[0-9]+== ?ERROR|runtime error:|^SUMMARY: |^ERROR: libFuzzer' fuzz-*.log || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] || [ -n "$failed_logs" ]; then
    for log in ${failed_logs:-fuzz-*.log}; do
        echo "== $build/logs/$log"
        tail -n 60 "$log"
    done
    find "$build/findings" -type f
    echo "fuzzing found a fault (exit status $status)" >&2
    exit 1
fi
