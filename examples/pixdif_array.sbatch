#!/bin/bash
#SBATCH --job-name=pixdif
#SBATCH --output=pixdif-%A_%a.log
# A Slurm job array that subtracts one frame from every frame of a list, one chunk of the list per
# array task, with --cpus-per-task runs at a time. Submit it from the folder the list's paths are
# relative to, with pixdif on the PATH:
#
#   sbatch --array=0-$(( (FRAMES - 1) / CHUNK )) examples/pixdif_array.sbatch LIST CHUNK SECOND OUTDIR OFFSET
#
# LIST holds one frame a line; task k takes lines k * CHUNK + 1 to (k + 1) * CHUNK and writes
# OUTDIR/NAME for every frame NAME of them, as pixdif FRAME SECOND OUTDIR/NAME OFFSET. Every failure
# prints one line, the frame and pixdif's line, in the task's log; a task in which any frame failed
# ends with status 123, as xargs does. With SKIP_DONE set, frames whose result exists are skipped.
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

# The per-frame step of README's xargs batch, with the second frame, folder and offset passed on.
sed -n "$first,${last}p" "$list" | tr '\n' '\0' |
    xargs -0 -r -n 1 -P "${SLURM_CPUS_PER_TASK:-1}" sh -c '
    out=$out_dir/${1##*/}
    if [ -n "${SKIP_DONE-}" ] && [ -e "$out" ]; then exit 0; fi
    line=$(pixdif "$1" "$second_frame" "$out" "$offset" 2>&1) || { printf "%s: %s\n" "$1" "$line" >&2; exit 1; }' sh
