#!/bin/bash
# make soak: `ktz play` and `viradaz`, side by side, each through a private
# sound server of its own (tests/e2e/lib/pulse_server.sh) for SOAK_MINUTES
# (30), the server killed and started again every SOAK_KILL_EVERY seconds
# (300) and the player's CPU starved (1 % of one core) for 10 s at half a
# period and at three and a half periods. Each sink's monitor is recorded.
#
# Checked, for each player: it says it lost the output and that it is back,
# each time, and nothing else; between the faults the recording is `ktz
# render` of the song, sample for sample, without a break; across a restart
# and across a starvation the song keeps its time (where it is heard against
# where the clock says it should be, within 600 ms of what it was before);
# its memory stays flat
# (resident size, sampled every 10 s, grows by at most 2 MB over the second
# half of the run). Prints the figures.
# Usage: scripts/soak.sh BUILD   (BUILD holds viradaz and ktz)
set -u
build=$(cd "${1:?usage: $0 BUILD}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
VIRADAZ=$build/viradaz
KTZ=$build/ktz
minutes=${SOAK_MINUTES:-30}
every=${SOAK_KILL_EVERY:-300}
duration=$((minutes * 60))
starve_for=10
drift_step_limit=600
memory_limit_kb=2048

LOST="the audio output stopped answering; playing on silently"
BACK="the audio output answers again; playing on"

fail() {
    echo "soak: $*" >&2
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
. "$SRC/tests/e2e/lib/pulse_server.sh"
recording_test_setup viradaz-soak || fail "cannot set up"
c++ -O2 -std=c++17 -o "$dir/locate_pcm" "$SRC/tests/e2e/locate_pcm.cpp" || fail "cannot build locate_pcm"
scenarios=()
# The servers and their helpers live as long as the run.
export PULSE_LIFETIME=$((duration + 300))
# With SOAK_KEEP set, a failed run's files are kept there.
trap 'status=$?; for p in "${scenarios[@]}"; do kill "$p" 2>/dev/null; done; stop_started
      [ "$status" != 0 ] && [ -n "${SOAK_KEEP:-}" ] && cp -r "$dir" "$SOAK_KEEP"; rm -rf "$dir"' EXIT
cgroup_root=/sys/fs/cgroup/cpu

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The song: two voices of notes drawn from a fixed sequence, none repeating,
# three minutes longer than the run.
song() {
    awk -v beats=$(((minutes + 3) * 60 * 2)) 'BEGIN {  # 120 beats a minute
        x = 12345
        printf "{\"title\": \"soak\", \"ticksPerQuarter\": 96,\n"
        printf " \"tempo\": [{\"time\": 0, \"bpm\": 120, \"timeSignature\": \"4/4\"}],\n"
        printf " \"master\": {\"reverb\": {\"time\": 20, \"brightness\": 90, \"inputGain\": 100}},\n"
        printf " \"patches\": [{\"name\": \"lead\", \"program\": 0, \"osc1\": {\"mode\": \"sine\", \"volume\": 128},\n"
        printf "   \"osc2\": {\"mode\": \"triangle\", \"transpose\": 12, \"volume\": 30}, \"env1\": {\"attack\": 0, \"decay\": 64, \"sustain\": 110, \"release\": 32},\n"
        printf "   \"channel\": {\"gain\": 110, \"reverbSend\": 40}},\n"
        printf "  {\"name\": \"bass\", \"program\": 1, \"osc1\": {\"mode\": \"triangle\", \"volume\": 110},\n"
        printf "   \"filter1\": {\"mode\": \"lowpass\", \"cutoff\": 70, \"resonance\": 20}, \"channel\": {\"gain\": 128}}],\n"
        printf " \"channels\": [{\"channel\": 1, \"patch\": \"lead\", \"notes\": ["
        for (b = 0; b < 2 * beats; b++) {
            x = (x * 1103515245 + 12345) % 2147483648
            printf "%s[%s, %d, %s, %d]", (b ? ", " : ""), b / 2, 60 + x % 25, 0.125 + (x % 3) / 8, 70 + x % 50
        }
        printf "]},\n  {\"channel\": 2, \"patch\": \"bass\", \"notes\": ["
        for (b = 0; b < beats; b++) {
            x = (x * 1103515245 + 12345) % 2147483648
            printf "%s[%d, %d, %s, %d]", (b ? ", " : ""), b, 36 + x % 12, 0.5 + (x % 4) / 8, 80 + x % 40
        }
        printf "]}]}\n"
    }'
}

song >"$dir/soak.song.json"
module="$dir/soak.ktz"
"$KTZ" build "$dir/soak.song.json" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
"$KTZ" render "$module" -o "$dir/render.wav" --seconds $((duration + 60)) >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"

# wait_line FILE TEXT SECONDS: until FILE has as many lines ending in TEXT as COUNT (default 1).
wait_line() {
    local file=$1 text=$2 end=$(($(now_ms) + $3 * 1000)) count=${4:-1}
    until [ "$(grep -c -- "$text\$" "$file" 2>/dev/null)" -ge "$count" ]; do
        [ "$(now_ms)" -lt "$end" ] || return 1
        sleep 0.05
    done
}

# record D N: records the sink's monitor into D/rec-N.raw, its start time in D/rec-N.start.
record() {
    local d=$1 n=$2
    timeout $((duration + 120)) parec --latency-msec=20 -d nullsink.monitor --raw --format=s16le \
        --rate=44100 --channels=2 >"$d/rec-$n.raw" 2>"$d/rec-$n.log" &
    pids+=($!)
    echo $! >"$d/rec-$n.pid"
    now_ms >"$d/rec-$n.start"
}

# The server, made fast before the player can reach it (see pulse_restart.sh).
fast_server() {
    local d=$1
    rm -f "$d/pulse.sock"
    start_pulse "$d" new.sock || return 1
    keep_sink_fast "$d" || return 1
    mv "$d/new.sock" "$d/pulse.sock"
    export PULSE_SERVER="unix:$d/pulse.sock"
}

# The player's own process (the child of its timeout).
player_process() {
    local p
    p=$(pgrep -P "$1" | head -n 1)
    echo "${p:-$1}"
}

starve() {
    local d=$1 pid=$2 group=$cgroup_root/viradaz-soak-$$-$(basename "$1")
    if mkdir "$group" 2>/dev/null && echo 1000 >"$group/cpu.cfs_quota_us" &&
        echo "$pid" >"$group/cgroup.procs"; then
        sleep "$starve_for"
        echo "$pid" >"$cgroup_root/cgroup.procs"
        rmdir "$group"
        echo "starved $starve_for s at 1 % of a core" >>"$d/events"
    else
        rmdir "$group" 2>/dev/null
        kill -STOP "$pid"
        sleep "$starve_for"
        kill -CONT "$pid"
        echo "stopped $starve_for s (no CPU controller to starve it with)" >>"$d/events"
    fi
}

sample_memory() {
    local pid=$1 out=$2
    while kill -0 "$pid" 2>/dev/null; do
        echo "$(now_ms) $(awk '/^VmRSS:/ { print $2 }' /proc/"$pid"/status 2>/dev/null)" >>"$out"
        sleep 10
    done
}

# run PROGRAM: the whole soak of one player; leaves its figures in D.
run() {
    local program=$1 d=$dir/$1 player pid prefix start kills=0 segment=0 t next
    mkdir -p "$d"
    : >"$d/events"
    start_pulse "$d" || fail "no sound server"
    keep_sink_fast "$d" || fail "no low-latency sink"
    record "$d" 0
    mkfifo "$d/in"
    exec {INPUT}<>"$d/in"
    if [ "$program" = viradaz ]; then
        timeout $((duration + 120)) "$VIRADAZ" "$module" <&"$INPUT" >"$d/out" 2>"$d/err" &
        player=$!
        prefix="viradaz: "
        wait_line "$d/out" "now playing \[press any key to exit\]" 20 || fail "$program did not start"
    else
        timeout $((duration + 120)) "$KTZ" play "$module" <&"$INPUT" >"$d/out" 2>"$d/err" &
        player=$!
        prefix="ktz play: warning: "
        wait_line "$d/out" "2 channels, 120 bpm, 4/4" 20 || fail "$program did not start"
    fi
    start=$(now_ms)
    echo "$start" >"$d/heard"
    pids+=($player)
    pid=$(player_process "$player")
    sample_memory "$pid" "$d/memory" &
    pids+=($!)
    # The faults in time order: kill at every period, starve at half a period
    # and at three and a half.
    local faults=()
    for ((t = every; t < duration; t += every)); do faults+=("$t kill"); done
    for t in $((every / 2)) $((every * 7 / 2)); do [ "$t" -lt "$duration" ] && faults+=("$t starve"); done
    while read -r t what; do
        next=$((start + t * 1000))
        while [ "$(now_ms)" -lt "$next" ]; do sleep 0.2; done
        if ! kill -0 "$player" 2>/dev/null; then
            wait "$player"
            fail "$program ended with status $? before $t s: $(cat "$d/err")"
        fi
        if [ "$what" = starve ]; then
            echo "$(now_ms) starve" >>"$d/faults"
            starve "$d" "$pid"
            echo "$(now_ms) starved" >>"$d/faults"
            continue
        fi
        kills=$((kills + 1))
        echo "$(now_ms) kill" >>"$d/faults"
        kill -KILL "$PULSE_PID"
        wait_line "$d/err" "$LOST" 5 "$kills" || fail "$program: no loss noted after kill $kills"
        sleep 1
        fast_server "$d" || fail "$program: the server did not start again"
        local opened
        opened=$(now_ms)
        segment=$((segment + 1))
        record "$d" "$segment"
        wait_line "$d/err" "$BACK" 10 "$kills" || fail "$program: not back after kill $kills"
        echo "$(now_ms) back $(($(now_ms) - opened))" >>"$d/faults"
    done < <(printf '%s\n' "${faults[@]}" | sort -n)
    next=$((start + duration * 1000))
    while [ "$(now_ms)" -lt "$next" ]; do sleep 0.2; done
    echo "$(now_ms) end" >>"$d/faults"
    printf q >&"$INPUT"
    wait "$player" || fail "$program exited with $?: $(cat "$d/err")"
    kill "$(cat "$d/rec-$segment.pid")" 2>/dev/null || true
    local expected=()
    for ((t = 0; t < kills; t++)); do expected+=("$prefix$LOST" "$prefix$BACK"); done
    [ "$(cat "$d/err")" = "$(printf '%s\n' "${expected[@]}")" ] ||
        fail "$program: standard error is not just the $kills losses and returns: $(cat "$d/err")"
    echo "$kills" >"$d/kills"
}

# analyse PROGRAM: the recordings against the render.
analyse() {
    local program=$1 d=$dir/$1 heard n status=0
    heard=$(cat "$d/heard")
    for raw in "$d"/rec-*.raw; do
        n=$(basename "$raw" .raw)
        n=${n#rec-}
        "$dir/locate_pcm" "$raw" "$dir/render.wav" >"$d/rec-$n.stretches" || true
        # stretch REC REN FRAMES -> start_ms end_ms drift_ms, on the clock
        awk -v s="$(cat "$d/rec-$n.start")" -v h="$heard" '{
            a = s + $2 * 1000 / 44100; e = a + $4 * 1000 / 44100
            printf "%.0f %.0f %.0f\n", a, e, (a - h) - $3 * 1000 / 44100 }' "$d/rec-$n.stretches"
    done | sort -n >"$d/stretches"
    # Between two faults (from 2 s after the player is back, or the CPU given
    # back, to 1 s before the next fault) one stretch must cover the whole time.
    awk -v first="$heard" -v lim="$drift_step_limit" -v name="$program" '
        FILENAME == ARGV[1] { a[++n] = $1; e[n] = $2; dr[n] = $3; next }
        function interval(to, how,   j, covered, drift, step) {
            covered = 0
            for (j = 1; j <= n; j++) if (a[j] <= from && e[j] >= to) { covered = 1; drift = dr[j] }
            printf "%s: %7.1f s to %7.1f s %s", name, (from - first) / 1000, (to - first) / 1000,
                covered ? "match the render" : "DO NOT match the render throughout"
            if (!covered) {
                ok = 0; printf "\n"
                # Where it breaks: the recording goes on from the next stretch.
                for (j = 1; j < n; j++) if (e[j] > from && e[j] < to)
                    printf "%s:   a break at %7.1f s: %d ms unlike the render, then the song %+d ms further behind the clock\n",
                        name, (e[j] - first) / 1000, a[j + 1] - e[j], dr[j + 1] - dr[j]
                return
            }
            printf ", the song %d ms %s the clock", drift < 0 ? -drift : drift, drift < 0 ? "ahead of" : "behind"
            if (have) {
                step = drift - prev
                printf " (%+d ms across the %s)", step, since
                if (step > lim || -step > lim) { ok = 0; printf " TOO FAR" }
            }
            printf "\n"
            prev = drift; have = 1
        }
        BEGIN { ok = 1; have = 0; from = first + 2000 }
        { t = $1 }
        $2 == "kill" { interval(t - 1000); since = "restart" }
        $2 == "back" { from = t + 2000 }
        $2 == "starve" { interval(t - 1000); since = "starvation" }
        $2 == "starved" { from = t + 2000 }
        $2 == "end" { interval(t - 1000) }
        END { exit ok ? 0 : 1 }' "$d/stretches" "$d/faults" || status=1
    # Memory: resident size over the second half of the run.
    awk -v first="$heard" -v half=$((duration * 500)) -v lim=$memory_limit_kb -v name="$program" '
        $2 != "" { if (!n++) { lo = $2 } ; hi = ($2 > hi ? $2 : hi); if ($1 - first >= half && !m++) mid = $2; last = $2 }
        END {
            printf "%s: resident memory %d kB at the start, %d kB at half time, %d kB at the end, %d kB at most\n",
                name, lo, mid, last, hi
            exit last - mid <= lim ? 0 : 1
        }' "$d/memory" || {
        echo "soak: $program: memory grew in the second half" >&2
        status=1
    }
    awk -v name="$program" '$2 == "back" { n++; s += $3; if ($3 > mx) mx = $3 }
        END { printf "%s: %d restarts, back each time %d ms after the server on average, %d ms at most\n", name, n, n ? s / n : 0, mx }' "$d/faults"
    sed "s/^/$program: /" "$d/events"
    return "$status"
}

echo "soak: $minutes minutes, the server killed every $every s, starved twice for $starve_for s"
for name in viradaz ktz; do
    (
        pids=()
        trap stop_started EXIT
        trap 'exit 1' INT TERM HUP
        run "$name"
    ) >"$dir/$name.log" 2>&1 &
    scenarios+=($!)
done
failed=0
for i in 0 1; do
    wait "${scenarios[$i]}" || failed=1
done
names=(viradaz ktz)
for i in 0 1; do cat "$dir/${names[$i]}.log"; done
scenarios=()
[ "$failed" = 0 ] || fail "a run failed (above)"
for name in "${names[@]}"; do analyse "$name" || failed=1; done
[ "$failed" = 0 ] || fail "see above"
echo "soak: passed"
