#!/bin/bash
# Runs viradaz on a pseudo-terminal (a private tmux server): "now playing"
# appears, a special key ends the run with status 0 and none of its escape
# sequence reaches the shell, Ctrl-C ends a second run with status 130, and
# the terminal settings afterwards equal those before.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}"
song="$SRC/tests/data/e2e_tones.song.json"

fail() {
    echo "terminal_key: $*" >&2
    [ -n "${dir:-}" ] && [ -S "$dir/tmux.sock" ] &&
        tmux -S "$dir/tmux.sock" capture-pane -p -t run >&2 2>/dev/null
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
command -v tmux >/dev/null || fail "tmux not found"

dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-tty.XXXXXX") || fail "no temporary directory"
server=""
cleanup() {
    if [ -n "$server" ] && kill "$server" 2>/dev/null; then
        for _ in $(seq 50); do
            kill -0 "$server" 2>/dev/null || break
            sleep 0.05
        done
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# No sound device: the run falls back to the clock device, the same on every
# machine, and no sound server is started on the user's behalf.
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/asound.conf"
export ALSA_CONFIG_PATH="$dir/asound.conf" PULSE_SERVER="unix:$dir/no-server.sock"

module="$dir/e2e_tones.ktz"
"$KTZ" build "$song" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"

# The script the terminal runs: settings before, two runs, settings after,
# and whatever input is left over once the first run has ended.
cat >"$dir/session.sh" <<EOF
stty -g >"$dir/before"
"$VIRADAZ" "$module"
echo \$? >"$dir/status1"
saved=\$(stty -g)
stty -icanon -echo min 0 time 3
od -An -c >"$dir/leftover"
stty "\$saved"
"$VIRADAZ" "$module"
echo \$? >"$dir/status2"
stty -g >"$dir/after"
touch "$dir/done"
sleep 60
EOF

tmux -S "$dir/tmux.sock" -f /dev/null new-session -d -s run -x 100 -y 20 "bash --norc --noprofile $dir/session.sh" ||
    fail "tmux did not start"
server=$(tmux -S "$dir/tmux.sock" display-message -p '#{pid}')

# Waits until the pane shows "now playing" `count` times.
wait_for_now_playing() {
    local count=$1
    for _ in $(seq 200); do
        [ "$(tmux -S "$dir/tmux.sock" capture-pane -p -t run | grep -c 'now playing \[press any key to exit\]')" -ge "$count" ] &&
            return 0
        sleep 0.05
    done
    fail "\"now playing\" did not appear (run $count)"
}
wait_for_file() {
    for _ in $(seq 200); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    fail "$(basename "$1") did not appear"
}

wait_for_now_playing 1
sleep 0.3
tmux -S "$dir/tmux.sock" send-keys -t run Up
wait_for_file "$dir/status1"
wait_for_file "$dir/leftover"
wait_for_now_playing 2
sleep 0.3
tmux -S "$dir/tmux.sock" send-keys -t run C-c
wait_for_file "$dir/done"

[ "$(cat "$dir/status1")" = 0 ] || fail "a key ended the run with status $(cat "$dir/status1")"
[ "$(cat "$dir/status2")" = 130 ] || fail "Ctrl-C ended the run with status $(cat "$dir/status2")"
[ -z "$(tr -d ' \n' <"$dir/leftover")" ] || fail "the key left input behind: $(cat "$dir/leftover")"
cmp -s "$dir/before" "$dir/after" || fail "terminal settings changed: $(cat "$dir/before") -> $(cat "$dir/after")"
pane=$(tmux -S "$dir/tmux.sock" capture-pane -p -t run)
if grep -q '\[#*-*\]' <<<"$pane"; then fail "the status line was left on the screen"; fi
exit 0
