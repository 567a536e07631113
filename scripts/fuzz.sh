#!/bin/sh
# Runs the libFuzzer targets of a fuzz build (make fuzz) one after the other,
# each for SECONDS, or for RUNS inputs when RUNS is not 0, on JOBS processes
# at once. Each target keeps a corpus of its own in BUILD/corpus/NAME, which
# starts from the target's pinned inputs (tests/data/fuzz/KIND) and grows
# from run to run; whatever makes a target fail is written to
# BUILD/findings/NAME/, to be fixed and pinned in tests/data/fuzz/KIND.
# At the end one line per target: its runs, coverage and features.
# Usage: scripts/fuzz.sh BUILD SECONDS RUNS JOBS [NAME...]
set -u
build=$(cd "${1:?usage: $0 BUILD SECONDS RUNS JOBS [NAME...]}" && pwd) || exit 2
seconds=${2:?}
runs=${3:?}
jobs=${4:?}
shift 4
src=$(cd "$(dirname "$0")/.." && pwd)
names=${*:-fuzz_module fuzz_render fuzz_song fuzz_midi fuzz_capi}

limit="-max_total_time=$seconds"
[ "$runs" != 0 ] && limit="-runs=$runs"
# The song reader's largest refusals take a while: a hang is a minute.
options="-timeout=60 -rss_limit_mb=4096 -print_final_stats=1"

failed=0
summary=""
for name in $names; do
    kind=${name#fuzz_}
    corpus="$build/corpus/$name"
    findings="$build/findings/$name"
    mkdir -p "$corpus" "$findings"
    seeds="$src/tests/data/fuzz/$kind"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
    case $name in
        fuzz_module | fuzz_render) sh "$src/scripts/fuzz_seeds.sh" "$corpus" ;;
        fuzz_song) cp -n "$src"/examples/*.song.json "$src"/tests/data/*.song.json "$corpus"/ ;;
    esac
    log="$build/$name.log"
    echo "$name: $(ls "$corpus" | wc -l) inputs to start from; log in $log"
    if [ "$jobs" -gt 1 ]; then
        # Each process runs the whole budget; their logs are fuzz-N.log in a
        # folder of the target's own, so that targets can run at once.
        jobdir="$build/jobs-$name"
        rm -rf "$jobdir"
        mkdir -p "$jobdir"
        # (libFuzzer copies each job's log into the main one as the job ends.)
        (cd "$jobdir" && "../$name" $options $limit -jobs="$jobs" -workers="$jobs" \
            -artifact_prefix="$findings/" "../corpus/$name" >"../$name.log" 2>&1)
        status=$?
    else
        "$build/$name" $options $limit -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
        status=$?
    fi
    # The last status line of every process: runs, coverage and features.
    line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1)
    done_runs=$(grep -E '^stat::number_of_executed_units:' "$log" |
        awk '{ n += $2 } END { print n + 0 }')
    summary="$summary
$name: $done_runs runs; ${line#* }"
    if [ "$status" -ne 0 ] || [ -n "$(ls "$findings")" ]; then
        failed=1
        summary="$summary
$name: FAILED (status $status); findings in $findings"
    fi
done
echo "$summary"
exit "$failed"
