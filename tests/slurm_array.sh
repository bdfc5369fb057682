#!/usr/bin/env bash
# Starts a one-node Slurm cluster from Debian's packages (munged, slurmctld, slurmd, each in the
# foreground with its own key, socket, state, spool and logs in a temporary folder), submits
# README's sbatch line with --wait on generated frames, checks the status, every result and the
# failure lines in the tasks' logs, submits it again with SKIP_DONE=1 to finish what is missing, and
# stops the daemons by the process ids it started them with.
# Usage: slurm_array.sh SOURCE_DIR BUILT_PIXDIF BUILT_MAKE_FRAMES. Root only: exit status 77
# (skipped) when not root or when Slurm is missing, 1 for either under CI=true.
set -euo pipefail
source=$1
pixdif=$2
make_frames=$3
. "$source/tests/require_tools.sh"
[ "$(id -u)" = 0 ] || missing "munge slurmctld slurmd slurm-client, and root" "a root shell"
export PATH="$(dirname "$pixdif"):$PATH:/usr/sbin:/sbin"
require_tools "munge slurmctld slurmd slurm-client" munged slurmctld slurmd sbatch sinfo
require_tools libtiff-tools tiffcp

make_work_folder slurm
chmod 700 "$work"
pids=()
stop_daemons() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'ended=$?; stop_daemons; settle_work_folder "$ended"' EXIT
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do echo "== $log"; tail -n 20 "$log"; done
    exit 1
}

# ---- the cluster ---------------------------------------------------------------------------------
mkdir -p "$work/munge" "$work/state" "$work/spool"
dd if=/dev/urandom of="$work/munge/key" bs=1024 count=1 status=none
chmod 400 "$work/munge/key"
socket=$work/munge/socket
munged --foreground --force --key-file="$work/munge/key" --socket="$socket" \
    --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" --log-file="$work/munged.log" \
    >"$work/munged.out.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not open its socket"

host=$(hostname -s)
port=$((20000 + $$ % 10000 * 2))
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=pixdif-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 RealMemory=4096 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i -f "$SLURM_CONF" >"$work/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$work/slurmd.out.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ "$(sinfo -h -o %T 2>/dev/null)" = idle ] && break
    sleep 0.2
done
[ "$(sinfo -h -o %T 2>/dev/null)" = idle ] || fail "the node is not idle: $(sinfo -h -o '%T %E' 2>&1)"

# ---- frames: three chunks of README's size, two of them broken -----------------------------------
frames=$work/frames
mkdir -p "$frames/raw" "$work/gen" "$work/expected"
"$make_frames" "$work/gen" 32 24
cp "$work/gen/dark16.tif" "$frames/dark.tif"
ln -s "$source/examples" "$frames/examples"  # README's line names the script in this repository
count=450
for k in $(seq 1 $count); do
    pixdif "$work/gen/exposure16.tif" "$frames/dark.tif" "$frames/raw/frame$k.tif" "$k"
    pixdif "$frames/raw/frame$k.tif" "$frames/dark.tif" "$work/expected/frame$k.tif" 100
done
# A stack of three frames among them; its result has a page for each.
tiffcp "$frames/raw/frame1.tif" "$frames/raw/frame2.tif" "$frames/raw/frame3.tif" "$frames/raw/stack.tif"
pixdif "$frames/raw/stack.tif" "$frames/dark.tif" "$work/expected/stack.tif" 100
echo "not a frame" >"$frames/raw/notes.TIF"
mkdir "$work/gen/small"
"$make_frames" "$work/gen/small" 16 12
cp "$work/gen/small/exposure16.tif" "$frames/raw/small.tiff"
results=$((count + 1))

# ---- README's sbatch line, waited for; then again with SKIP_DONE=1 -------------------------------
submit=$(awk '$0 == "<!-- recipe: sbatch -->" { found = 1; next }
              found && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' "$source/README.md" | sed 's/^sbatch /sbatch --wait /')
grep -q 'sbatch --wait ' <<<"$submit" || fail "README.md has no sbatch recipe"
# The batches' lines as a single run prints them, then the frames left without a result.
expected="image size mismatch.
raw/notes.TIF : bad magic number.
raw/notes.TIF: no result in corrected.
raw/small.tiff: no result in corrected."
for again in "" 1; do
    label="sbatch${again:+ with SKIP_DONE=1}"
    if [ -n "$again" ]; then
        mkdir "$work/first-logs"
        mv "$frames"/pixdif-*_*.log "$work/first-logs"
        echo "kept" >"$frames/corrected/frame1.tif"
        rm "$frames/corrected/frame2.tif" "$frames/corrected/stack.tif"
    fi
    status=0
    (cd "$frames" && SKIP_DONE=$again bash -c "$submit") >"$work/sbatch.log" 2>&1 </dev/null || status=$?
    [ "$status" = 123 ] || fail "$label: sbatch --wait ended with status $status: $(cat "$work/sbatch.log")"
    logs=("$frames"/pixdif-*_*.log)
    [ "${#logs[@]}" = 3 ] || fail "$label: ${#logs[@]} task logs, expected 3"
    found=$(cat "${logs[@]}" | sort)
    [ "$found" = "$(sort <<<"$expected")" ] || fail "$label: the tasks printed:"$'\n'"$found"
    if [ -n "$again" ]; then
        grep -qx kept "$frames/corrected/frame1.tif" || fail "$label: frame1's result was made again"
        cp "$work/expected/frame1.tif" "$frames/corrected/frame1.tif"
    fi
    [ "$(ls "$frames/corrected" | wc -l)" = $results ] ||
        fail "$label: $(ls "$frames/corrected" | wc -l) results, expected $results"
    for name in stack.tif $(seq -f 'frame%g.tif' 1 $count); do
        cmp -s "$frames/corrected/$name" "$work/expected/$name" || fail "$label: corrected/$name differs"
    done
done
