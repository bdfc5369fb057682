#!/bin/bash
#SBATCH --job-name=pixdif
#SBATCH --output=pixdif-%A_%a.log
# A Slurm job array that subtracts one frame from every frame of a list, one chunk of the list per
# array task, each chunk as pixdif's batch form. Submit it from the folder the list's paths are
# relative to, with pixdif on the PATH:
#
#   sbatch --array=0-$(( (FRAMES - 1) / CHUNK )) examples/pixdif_array.sbatch LIST CHUNK SECOND OUTDIR OFFSET
#
# LIST holds one frame a line; task k takes lines k * CHUNK + 1 to (k + 1) * CHUNK and writes
# OUTDIR/NAME for every frame NAME of them, by pixdif --target-directory=OUTDIR FRAME... SECOND OFFSET.
# A task of several CPUs splits its chunk into that many batches, side by side, each on one core
# (--threads=1), which also keeps every command line short. A frame that fails prints pixdif's line in the task's log; since a line such as "image size
# mismatch." names no frame, the frames of the chunk left without a result are named after them (one
# that failed over an earlier result keeps it, and is not), and the task ends with status 123, as
# xargs does. With SKIP_DONE set, only the frames whose result is
# missing are passed: a frame that failed left none, nor did one that an interrupted task had not
# finished.
set -euo pipefail
if [ $# != 5 ] || [ -z "${SLURM_ARRAY_TASK_ID-}" ]; then
    echo "usage : sbatch --array=0-N pixdif_array.sbatch LIST CHUNK SECOND OUTDIR OFFSET" >&2
    exit 2
fi
list=$1 chunk=$2
export second_frame=$3 out_dir=$4 offset=$5
# Every task makes the folder, so that a submission without it does not fail every frame; mkdir -p
# is safe for tasks that start side by side.
mkdir -p "$out_dir"
first=$((SLURM_ARRAY_TASK_ID * chunk + 1))
last=$((first + chunk - 1))
cpus=${SLURM_CPUS_PER_TASK:-1}
# The batch form needs its folder; every task may be the first to run.
mkdir -p "$out_dir"

frames=()
while IFS= read -r frame; do
    [ -n "$frame" ] || continue
    if [ -n "${SKIP_DONE-}" ] && [ -e "$out_dir/${frame##*/}" ]; then continue; fi
    frames+=("$frame")
done < <(sed -n "$first,${last}p" "$list")
[ "${#frames[@]}" != 0 ] || exit 0

# One batch per CPU; xargs also cuts a batch that would not fit on one command line.
status=0
printf '%s\0' "${frames[@]}" |
    xargs -0 -n $(((${#frames[@]} + cpus - 1) / cpus)) -P "$cpus" sh -c '
    exec pixdif --threads=1 --target-directory="$out_dir" "$@" "$second_frame" "$offset"' sh || status=$?
if [ "$status" != 0 ]; then
    for frame in "${frames[@]}"; do
        [ -e "$out_dir/${frame##*/}" ] || printf '%s: no result in %s.\n' "$frame" "$out_dir" >&2
    done
fi
exit "$status"
