# Sourced by the tests that run a program on a pseudo-terminal: a private
# tmux server with its socket in the test's directory, and no sound device,
# so that the program plays on the clock device, the same on every machine,
# and no sound server is started on the user's behalf.

# tty_test_setup PREFIX: makes the test's directory `dir` (removed on exit,
# after the tmux server is stopped) and points ALSA and PulseAudio at no
# device. Returns non-zero, with the reason on stderr, when it cannot.
tty_test_setup() {
    dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || {
        echo "no temporary directory" >&2
        return 1
    }
    server=""
    trap tty_cleanup EXIT
    trap 'exit 1' INT TERM HUP
    printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/asound.conf"
    export ALSA_CONFIG_PATH="$dir/asound.conf" PULSE_SERVER="unix:$dir/no-server.sock"
}

tty_cleanup() {
    if [ -n "$server" ] && kill "$server" 2>/dev/null; then
        for _ in $(seq 50); do
            kill -0 "$server" 2>/dev/null || break
            sleep 0.05
        done
    fi
    rm -rf "$dir"
}

# tty_start SCRIPT [COLUMNS ROWS]: runs bash on SCRIPT in the session "run",
# 80 by 24 unless told, and sets `server` to the tmux server's process.
tty_start() {
    tmux -S "$dir/tmux.sock" -f /dev/null new-session -d -s run -x "${2:-80}" -y "${3:-24}" \
        "bash --norc --noprofile $1" || return 1
    server=$(tmux -S "$dir/tmux.sock" display-message -p '#{pid}')
}

# tty_show_screen: the screen on stderr, for a failure's message.
tty_show_screen() {
    [ -n "${dir:-}" ] && [ -S "$dir/tmux.sock" ] &&
        tmux -S "$dir/tmux.sock" capture-pane -p -t run >&2 2>/dev/null
}

pane() { tmux -S "$dir/tmux.sock" capture-pane -p -t run "$@"; }
keys() { tmux -S "$dir/tmux.sock" send-keys -t run "$@"; }

# wait_for_file FILE: until FILE exists, at most 20 s (a test's `fail` ends it).
wait_for_file() {
    for _ in $(seq 400); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    fail "$(basename "$1") did not appear"
}

# ktz play's screen.
# wait_for TEXT [TENTHS]: until TEXT is on the screen, at most 20 s unless told.
wait_for() {
    for _ in $(seq $((${2:-200} * 2))); do
        pane | grep -q -- "$1" && return 0
        sleep 0.05
    done
    fail "\"$1\" did not appear"
}
# The position shown, in tenths of a second.
position() {
    pane | sed -n -E 's/^(> playing|\|\| paused) +([0-9]+):([0-9]{2})\.([0-9]) \/.*/\2 \3 \4/p' |
        head -n1 | { read -r m s t && echo $(((10#$m * 60 + 10#$s) * 10 + 10#$t)); }
}
# The row of channel 1.
channel1() { pane | grep '^  1 '; }
