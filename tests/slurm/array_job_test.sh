#!/usr/bin/env bash
# A cohort on Slurm: a three-participant phantom dataset corrected by
# pendra bids as one sbatch --array job on a single-node cluster of this
# machine (tools/slurm/start), then the group step as a job that waits for
# the array, in the forms the manual gives. Fails when a task fails, a
# participant's outputs are missing or the group table does not list every
# participant. Exits 77 (skipped) with the reason where Slurm cannot start
# here, for example without root.
#
# Usage: array_job_test.sh PENDRA TOOLS_SLURM_DIR SCRATCH
set -euo pipefail

pendra="$1"
tools="$2"
scratch="$3"

rm -rf "$scratch"
mkdir -p "$scratch"
state="$scratch/cluster"

set +e
started="$("$tools/start" "$state" 2>"$scratch/start.err")"
status=$?
set -e
if [ $status -eq 77 ]; then
    echo "SKIPPED: $(cat "$scratch/start.err")"
    exit 77
fi
if [ $status -ne 0 ]; then
    cat "$scratch/start.err" >&2
    exit 1
fi
trap '"$tools/stop" "$state"' EXIT
eval "$started"

fail() {
    echo "slurm array job: $*" >&2
    for log in "$scratch"/job_*.out "$state"/log/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# The dataset: per participant an fmap pair of opposite phase encoding and
# a bold run, from a phantom of its own.
export PATH="$(cd "$(dirname "$pendra")" && pwd):$PATH"
cd "$scratch"
raw="rawdata"
mkdir -p "$raw"
echo '{"Name": "cohort", "BIDSVersion": "1.9.0"}' >"$raw/dataset_description.json"
for participant in 01 02 03; do
    pendra phantom "phantom-$participant" --size 24 24 12 --max-displacement 2 \
        --seed "$participant" >/dev/null
    subject="$raw/sub-$participant"
    mkdir -p "$subject/fmap" "$subject/func"
    pendra convert "phantom-$participant/ap.fmr" "$subject/fmap/sub-${participant}_dir-AP_epi.nii.gz" >/dev/null
    pendra convert "phantom-$participant/pa.fmr" "$subject/fmap/sub-${participant}_dir-PA_epi.nii.gz" >/dev/null
    pendra convert "phantom-$participant/ap.fmr" "$subject/func/sub-${participant}_task-rest_bold.nii.gz" >/dev/null
    echo '{"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05}' >"$subject/fmap/sub-${participant}_dir-AP_epi.json"
    echo '{"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.05}' >"$subject/fmap/sub-${participant}_dir-PA_epi.json"
    echo '{"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05}' >"$subject/func/sub-${participant}_task-rest_bold.json"
done

# The manual's array job: one task per participant folder, then the group.
n=$(ls -d rawdata/sub-* | wc -l)
# The array is waited for here, so that a failed task fails the test at once
# rather than leaving the group job pending for ever.
job=$(sbatch --parsable --wait --array=1-$n -o 'job_%a.out' --wrap 'pendra --threads 2 bids rawdata out participant --participant-label "$(basename "$(ls -d rawdata/sub-* | sed -n "${SLURM_ARRAY_TASK_ID}p")")"') ||
    fail "a task of the array job failed"
sbatch --parsable --wait -o 'group.out' --dependency=afterok:"$job" \
    --wrap 'pendra bids rawdata out group' >/dev/null ||
    fail "the group job failed"

for participant in 01 02 03; do
    task=$((10#$participant))
    grep -qx "sub-$participant: 1 field map, 1 series corrected" "job_$task.out" ||
        fail "task $task did not correct sub-$participant alone"
    [ "$(grep -c 'field map' "job_$task.out")" -eq 1 ] ||
        fail "task $task corrected more than its own participant"
    for file in "out/sub-$participant.html" \
        "out/sub-$participant/fmap/sub-${participant}_fmapid-auto00000_desc-preproc_fieldmap.nii.gz" \
        "out/sub-$participant/func/sub-${participant}_task-rest_desc-sdc_bold.nii.gz" \
        "out/sub-$participant/log/sub-${participant}_pendra.json"; do
        [ -s "$file" ] || fail "$file is missing"
    done
done
[ "$(wc -l <out/group_qc.tsv)" -eq 4 ] || fail "group_qc.tsv does not hold three participants"
for participant in 01 02 03; do
    grep -q "^sub-$participant	" out/group_qc.tsv || fail "group_qc.tsv lacks sub-$participant"
done
[ -s out/group_qc.html ] || fail "group_qc.html is missing"
[ ! -e out/.pendra-partial ] || fail "a staging folder was left behind"
echo "three participants as array job $job, then the group step: passed"
