#!/bin/bash
# A sound server that stops answering, or goes away, never holds viradaz.
# Each scenario runs on a private server of its own (tests/e2e/lib/
# pulse_server.sh), all of them at once; standard input is an open pipe, so
# only a signal or a byte written into it ends a run.
#
# - stopped before the start: SIGINT during the open ends the run within
#   0.5 s; left alone, the open gives up after 3 s with the true reason and
#   the song plays silently;
# - stopped for 5 s during play: nothing is said and the run goes on; stopped
#   again, SIGINT ends the run within 0.5 s with status 130;
# - stopped during play, a key: the run ends within 0.5 s with status 0;
# - stopped for 15 s during play: after 10 s one line says the output was
#   given up and the run goes on silently; resumed, the output answers the
#   reopen that was waiting for it, and a line says so; killed, the first
#   line once more;
# - killed during play: the same one line, and the run goes on.
# Nothing else may reach standard error: no text of the sound libraries.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}"
song="$SRC/tests/data/e2e_tones.song.json"

LOST="viradaz: the audio output stopped answering; playing on silently"
BACK="viradaz: the audio output answers again; playing on"
NO_ANSWER="viradaz: no audio output (the sound server did not answer); playing silently"
NOW_PLAYING="now playing [press any key to exit]"
EXIT_LIMIT_MS=500

fail() {
    echo "pulse_stall: $*" >&2
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
for tool in pulseaudio pactl pacat; do
    command -v "$tool" >/dev/null || fail "$tool not found"
done
. "$SRC/tests/e2e/lib/pulse_server.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-stall.XXXXXX") || fail "no temporary directory"
pids=()
scenarios=()
cleanup() {
    local pid
    for pid in "${scenarios[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${scenarios[@]}"; do wait "$pid" 2>/dev/null; done
    stop_started
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

module="$dir/e2e_tones.ktz"
"$KTZ" build "$song" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# launch RUNDIR: starts viradaz with its output in RUNDIR and its standard
# input a pipe held open by INPUT (a descriptor); sets PLAYER.
launch() {
    local run=$1
    mkdir -p "$run"
    mkfifo "$run/in"
    exec {INPUT}<>"$run/in"
    # --foreground: timeout passes a signal on to viradaz once, not again to its group.
    timeout --foreground 100 "$VIRADAZ" "$module" <&"$INPUT" >"$run/out" 2>"$run/err" &
    PLAYER=$!
    pids+=("$PLAYER")
}

# wait_line RUNDIR FILE TEXT SECONDS: until FILE in RUNDIR has the line TEXT.
wait_line() {
    local run=$1 file=$2 text=$3 end=$(($(now_ms) + $4 * 1000))
    until grep -qxF -- "$text" "$run/$file" 2>/dev/null; do
        [ "$(now_ms)" -lt "$end" ] || fail "no \"$text\" after $4 s; stderr: $(cat "$run/err")"
        sleep 0.05
    done
}

alive() { kill -0 "$PLAYER" 2>/dev/null || fail "the run ended $1; stderr: $(cat "$2/err")"; }

# finish_run HOW STATUS RUNDIR: ends the run with a signal (HOW = INT) or a key
# (HOW = key) and checks its status and that it took at most 0.5 s.
finish_run() {
    local how=$1 expected=$2 run=$3 start status took
    start=$(now_ms)
    if [ "$how" = key ]; then printf k >&"$INPUT"; else kill -"$how" "$PLAYER"; fi
    wait "$PLAYER"
    status=$?
    took=$(($(now_ms) - start))
    exec {INPUT}>&-
    echo "$(basename "$run"): ended by $how in $took ms with status $status"
    [ "$status" = "$expected" ] || fail "ended by $how with status $status, not $expected"
    [ "$took" -le "$EXIT_LIMIT_MS" ] || fail "ended by $how only after $took ms"
}

# expect_stderr RUNDIR LINE...: standard error holds exactly these lines.
expect_stderr() {
    local run=$1
    shift
    [ "$(cat "$run/err")" = "$(printf '%s\n' "$@")" ] ||
        fail "$(basename "$run"): standard error is not just [$*]: $(cat "$run/err")"
}

playing_server() {
    start_pulse "$1" || fail "no sound server"
    keep_sink_fast "$1" || fail "no low-latency sink"
}

stopped_before_start() {
    local d=$dir/before
    start_pulse "$d" || fail "no sound server"
    kill -STOP "$PULSE_PID"
    launch "$d/interrupted"
    sleep 1
    finish_run INT 130 "$d/interrupted"
    expect_stderr "$d/interrupted"
    launch "$d/waited"
    local start
    start=$(now_ms)
    wait_line "$d/waited" err "$NO_ANSWER" 6
    echo "waited: gave the sound server up after $(($(now_ms) - start)) ms"
    wait_line "$d/waited" out "$NOW_PLAYING" 5
    finish_run INT 130 "$d/waited"
    expect_stderr "$d/waited" "$NO_ANSWER"
}

short_stall() {
    local d=$dir/short
    playing_server "$d"
    launch "$d/run"
    wait_line "$d/run" out "$NOW_PLAYING" 10
    kill -STOP "$PULSE_PID"
    sleep 5
    kill -CONT "$PULSE_PID"
    sleep 1
    alive "by a 5 s stall" "$d/run"
    kill -STOP "$PULSE_PID"
    sleep 1
    finish_run INT 130 "$d/run"
    expect_stderr "$d/run"
}

key_while_stopped() {
    local d=$dir/key
    playing_server "$d"
    launch "$d/run"
    wait_line "$d/run" out "$NOW_PLAYING" 10
    kill -STOP "$PULSE_PID"
    sleep 1
    finish_run key 0 "$d/run"
    expect_stderr "$d/run"
}

long_stall_then_kill() {
    local d=$dir/long start
    playing_server "$d"
    launch "$d/run"
    wait_line "$d/run" out "$NOW_PLAYING" 10
    kill -STOP "$PULSE_PID"
    start=$(now_ms)
    wait_line "$d/run" err "$LOST" 14
    echo "long: gave the output up $(($(now_ms) - start)) ms into the stall"
    sleep $(((start + 15000 - $(now_ms)) / 1000)).5
    kill -CONT "$PULSE_PID"
    wait_line "$d/run" err "$BACK" 5
    alive "after the server resumed" "$d/run"
    kill -KILL "$PULSE_PID"
    sleep 1
    alive "after the server was killed" "$d/run"
    finish_run INT 130 "$d/run"
    expect_stderr "$d/run" "$LOST" "$BACK" "$LOST"
}

killed_server() {
    local d=$dir/killed start
    playing_server "$d"
    launch "$d/run"
    wait_line "$d/run" out "$NOW_PLAYING" 10
    start=$(now_ms)
    kill -KILL "$PULSE_PID"
    wait_line "$d/run" err "$LOST" 12
    echo "killed: gave the output up $(($(now_ms) - start)) ms after the kill"
    sleep 1
    alive "after the server was killed" "$d/run"
    finish_run TERM 143 "$d/run"
    expect_stderr "$d/run" "$LOST"
}

# Each scenario in a subshell of its own, with its own servers and cleanup.
names=(stopped_before_start short_stall key_while_stopped long_stall_then_kill killed_server)
for name in "${names[@]}"; do
    (
        pids=()
        trap stop_started EXIT
        trap 'exit 1' INT TERM HUP
        "$name"
    ) >"$dir/$name.log" 2>&1 &
    scenarios+=($!)
done
failed=0
for i in "${!names[@]}"; do
    if ! wait "${scenarios[$i]}"; then
        echo "pulse_stall: ${names[$i]} failed:" >&2
        failed=1
    fi
    sed "s/^/  ${names[$i]}: /" "$dir/${names[$i]}.log" >&2
done
scenarios=()
exit "$failed"
