#!/bin/bash
# Runs ktz play on a pseudo-terminal (a private tmux server; no sound server,
# so it plays on the clock device) and reads the screen: space pauses and the
# position holds; the right arrow moves it on by 5 s; a channel key mutes the
# channel and empties its meter; the status area follows a resize; q ends the
# run with status 0, the terminal settings as they were and the shell's
# screen back. The first run has NO_COLOR set and shows no colour; a second
# one shows colour and ends with Ctrl-C, status 130.
set -u
: "${KTZ:?}" "${SRC:?}"

fail() {
    echo "ktz_play_terminal: $*" >&2
    tty_show_screen
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
command -v tmux >/dev/null || fail "tmux not found"
. "$SRC/tests/e2e/lib/tty_session.sh"
tty_test_setup ktz-play-tty || fail "cannot set up the test"

module="$dir/long.ktz"
"$KTZ" build "$SRC/tests/data/e2e_long.song.json" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"

cat >"$dir/session.sh" <<EOF
stty -g >"$dir/before"
echo "the shell's screen"
NO_COLOR=1 "$KTZ" play "$module"
echo \$? >"$dir/status1"
stty -g >"$dir/after"
"$KTZ" play "$module"
echo \$? >"$dir/status2"
touch "$dir/done"
sleep 60
EOF

tty_start "$dir/session.sh" || fail "tmux did not start"

# Waits up to 3 s for the row of channel 1 to match.
wait_for_channel1() {
    for _ in $(seq 60); do
        channel1 | grep -q -- "$1" && return 0
        sleep 0.05
    done
    return 1
}

wait_for "> playing"
pane | head -n1 | grep -q "^ktz play  $module" || fail "the title is not on the first line"
pane -e | grep -q $'\e\\[3[0-9]m' && fail "colour with NO_COLOR set"
wait_for_channel1 '#' || fail "channel 1 shows no level: $(channel1)"

# The position shown once paused: it goes on while the fade and what the
# device still holds are heard, then stands; up to 10 s for that (a loaded
# machine draws late), and it must then hold for 0.8 s.
keys Space
wait_for "|| paused"
held=""
for _ in $(seq 50); do
    before=$(position)
    sleep 0.2
    [ -n "$before" ] && [ "$(position)" = "$before" ] && held=$before && break
done
[ -n "$held" ] || fail "the position does not stand still once paused: $(position)"
sleep 0.8
[ "$(position)" = "$held" ] || fail "the position moved while paused: $held, then $(position)"

# The seek waits for the lowest-priority thread that prepares the song to
# get 5 s on, which a loaded machine may hold up: up to a minute for it.
keys Right
give_up=$((SECONDS + 60))
while [ "$SECONDS" -lt "$give_up" ]; do
    now=$(position)
    [ -n "$now" ] && [ "$now" != "$held" ] && break
    sleep 0.05
done
[ "$(position)" = $((held + 50)) ] || fail "the right arrow moved the position from $held to $(position) tenths"

keys Space
wait_for "> playing"
for _ in $(seq 200); do
    [ "$(position)" -gt $((held + 50)) ] && break
    sleep 0.05
done
[ "$(position)" -gt $((held + 50)) ] || fail "the position does not move on after resuming"

keys 1
wait_for_channel1 '^  1   M \[\.*\]$' ||
    fail "channel 1 is not shown muted with an empty meter: $(channel1)"
keys 1
wait_for_channel1 '#' || fail "channel 1 shows no level after unmuting: $(channel1)"

# The status area redrawn for the new size: the title on top, no line wider
# than 60 columns (up to 10 s for the redraw).
wide() { pane | awk '{ if (length($0) > 60) n++ } END { print n + 0 }'; }
tmux -S "$dir/tmux.sock" resize-window -t run -x 60 -y 12
for _ in $(seq 200); do
    pane | head -n1 | grep -q "^ktz play" && [ "$(wide)" = 0 ] && break
    sleep 0.05
done
pane | head -n1 | grep -q "^ktz play" || fail "the title is gone after a resize"
[ "$(wide)" = 0 ] || fail "lines wider than the terminal after a resize"
tmux -S "$dir/tmux.sock" resize-window -t run -x 80 -y 24

keys q
wait_for_file "$dir/status1"
[ "$(cat "$dir/status1")" = 0 ] || fail "q ended the run with status $(cat "$dir/status1")"
wait_for_file "$dir/after"
cmp -s "$dir/before" "$dir/after" || fail "terminal settings changed: $(cat "$dir/before") -> $(cat "$dir/after")"

# The second run: colour, then Ctrl-C.
wait_for "> playing"
sleep 0.3
pane | grep -q "the shell's screen" && fail "the player did not take the screen"
pane -e | grep -q $'\e\\[3[0-9]m' || fail "no colour without NO_COLOR"
keys C-c
wait_for_file "$dir/done"
[ "$(cat "$dir/status2")" = 130 ] || fail "Ctrl-C ended the run with status $(cat "$dir/status2")"
pane | grep -q "the shell's screen" || fail "the shell's screen did not come back"
pane | grep -q "ktz play" && fail "the status area was left on the screen"
exit 0
