# Sourced by the PulseAudio end-to-end tests: a private sound server with a
# null sink, run as the calling user (root included) with its files in a
# directory of the test's, under `timeout` (PULSE_LIFETIME seconds, 120 by
# default). Every process started here is
# added to the caller's `pids` array, to be stopped by process id.

# start_pulse DIR [SOCKET]: starts a server in DIR, listening on DIR/SOCKET
# (pulse.sock by default), and points this shell's environment at it (HOME,
# XDG_RUNTIME_DIR, PULSE_SERVER, and ALSA's default device).
# Sets PULSE_PID to the server's own process (not its `timeout`), the one to
# stop or kill. Returns non-zero, with the server's log on stderr, when it
# does not come up.
start_pulse() {
    local dir=$1 socket=${2:-pulse.sock}
    mkdir -p "$dir/home" "$dir/run"
    chmod 700 "$dir/run"
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_SERVER="unix:$dir/$socket"
    unset DISPLAY PULSE_SINK PULSE_SOURCE
    # The server refuses nothing as root with these flags: no system mode, no
    # shared memory, no autospawn, and only the two modules the tests need.
    timeout "${PULSE_LIFETIME:-120}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=yes \
        --disable-shm=yes --log-level=error --log-target=stderr \
        -L "module-null-sink sink_name=nullsink rate=44100 channels=2" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/$socket" \
        2>"$dir/pulseaudio.log" &
    pids+=($!)
    disown $!  # a test may kill the server: no job report for that
    local _
    for _ in $(seq 100); do
        timeout 5 pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if ! timeout 5 pactl info >/dev/null 2>&1; then
        echo "the sound server did not start: $(cat "$dir/pulseaudio.log")" >&2
        return 1
    fi
    PULSE_PID=$(cat "$dir/run/pulse/pid" 2>/dev/null)
    if [ -z "$PULSE_PID" ]; then
        echo "the sound server wrote no process id" >&2
        return 1
    fi
    pids+=("$PULSE_PID")
    # ALSA's default device is the server, for this test alone.
    printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/asound.conf"
    export ALSA_CONFIG_PATH="$dir/asound.conf"
}

# keep_sink_fast DIR: keeps a low-latency stream open on the server, so that
# the null sink does not stall at the start of the stream under test.
keep_sink_fast() {
    local dir=$1 latency="" _
    timeout "${PULSE_LIFETIME:-120}" pacat --raw --latency-msec=20 /dev/zero 2>"$dir/pacat.log" &
    pids+=($!)
    for _ in $(seq 100); do
        latency=$(timeout 5 pactl list sinks 2>/dev/null | sed -n 's/^[[:space:]]*Latency: \([0-9]*\) usec.*/\1/p' | head -n1)
        [ -n "$latency" ] && [ "$latency" -lt 50000 ] && return 0
        sleep 0.1
    done
    echo "the sink's latency stays at ${latency:-?} usec" >&2
    return 1
}

# stop_started: stops every process in `pids`, stopped ones included, and
# waits a moment for each to be gone.
stop_started() {
    local pid _
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
        for _ in $(seq 40); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
    done
    pids=()
}

# recording_test_setup PREFIX: for the tests that record the null sink:
# checks for the tools they use, makes the test's directory `dir` (removed
# on exit, after every process in `pids` is stopped) and builds the
# recording's aligner, $dir/align_pcm. Returns non-zero, with the reason on
# stderr, when one of these fails.
recording_test_setup() {
    local tool
    for tool in pulseaudio pactl pacat parec c++; do
        command -v "$tool" >/dev/null || {
            echo "$tool not found" >&2
            return 1
        }
    done
    dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || {
        echo "no temporary directory" >&2
        return 1
    }
    pids=()
    trap 'stop_started; rm -rf "$dir"' EXIT
    trap 'exit 1' INT TERM HUP
    c++ -O2 -std=c++17 -o "$dir/align_pcm" "$SRC/tests/e2e/align_pcm.cpp" || {
        echo "cannot build align_pcm" >&2
        return 1
    }
}

# Recordings of the null sink's monitor: raw 16-bit stereo at 44100 Hz, so
# 176400 bytes a second. The sink plays on (keep_sink_fast feeds it), so a
# recording grows at the pace of the sound card: how much it has grown is
# how much has been heard, on a loaded machine too.
kBytesPerSecond=176400

# bytes_of FILE: its size in bytes, 0 while it is missing.
bytes_of() {
    local n
    n=$(stat -c %s "$1" 2>/dev/null) || n=0
    echo "$n"
}

# wait_for_bytes FILE BYTES: until FILE holds at least BYTES, at most 30 s.
wait_for_bytes() {
    local _
    for _ in $(seq 600); do
        [ "$(bytes_of "$1")" -ge "$2" ] && return 0
        sleep 0.05
    done
    echo "$(basename "$1") stays at $(bytes_of "$1") bytes, short of $2" >&2
    return 1
}

# wait_heard FILE SECONDS: until the recording FILE has grown by SECONDS
# (tenths allowed) from now.
wait_heard() {
    local tenths=${2/./}
    [ "$2" = "${2%.*}" ] && tenths=$(($2 * 10))
    wait_for_bytes "$1" $(($(bytes_of "$1") + tenths * kBytesPerSecond / 10))
}

# start_recording FILE: records the sink into FILE; `recorder` is the
# recorder's process. Returns once the recording has begun.
start_recording() {
    timeout 120 parec --latency-msec=20 -d nullsink.monitor --raw --format=s16le --rate=44100 \
        --channels=2 >"$1" 2>"$dir/parec.log" &
    recorder=$!
    pids+=($recorder)
    wait_for_bytes "$1" 4 || {
        echo "the recording did not begin: $(cat "$dir/parec.log")" >&2
        return 1
    }
}

# stop_recording FILE: stops the recorder once FILE holds half a second more
# than now, so that the end of what was played has come through the sink.
stop_recording() {
    wait_heard "$1" 0.5
    kill "$recorder" 2>/dev/null
    wait "$recorder" 2>/dev/null
}

# lowest_priority_threads PID: how many threads of the process PID run at
# the lowest priority (ktz play's preparer and measurer, which end once the
# song is prepared for seeks and measured).
lowest_priority_threads() {
    local t n=0
    for t in /proc/"$1"/task/*/stat; do
        [ "$(sed 's/^.*) //' "$t" 2>/dev/null | cut -d' ' -f17)" = 19 ] && n=$((n + 1))
    done
    echo "$n"
}
