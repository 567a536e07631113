#!/bin/bash
# ktz.exe play under Wine in a console (Wine's console on a private tmux
# server's pseudo-terminal; no sound server, so it plays on the clock): the
# keys come as the console's key events, the status area is drawn with the
# console's escape sequences and fits the window; space pauses and the
# position holds, the right arrow moves it on by 5 s, a channel key mutes
# the channel; q ends the run with status 0 and the terminal settings as they
# were. A second run with NO_COLOR set shows no colour and ends with Ctrl-C,
# 130, after which the shell writes on, and a message naming a file beyond
# ASCII shows the name as it is.
#
# Wine's console on a terminal does not draw its first screen buffer again
# when that is shown once more, so the shell's screen coming back cannot be
# seen here (a Windows console shows that buffer as it was).
set -u
: "${WINE:?}" "${KTZ:?}" "${SRC:?}" "${NATIVE:?}"

fail() {
    echo "windows ktz_play_console: $*" >&2
    tty_show_screen
    exit 1
}

command -v tmux >/dev/null || fail "tmux not found"
. "$SRC/tests/e2e/lib/tty_session.sh"
tty_test_setup viradaz-winconsole || fail "cannot set up the test"

module="$dir/long.ktz"
"$NATIVE/ktz" build "$SRC/tests/data/e2e_long.song.json" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"

cat >"$dir/session.sh" <<EOF
stty -g >"$dir/before"
echo "the shell's screen"
"$WINE" "$KTZ" play "$module"
echo \$? >"$dir/status1"
# Wine's console host gives the terminal its settings back as it ends, a
# moment after the program: up to 5 s for that.
for _ in \$(seq 100); do
    stty -g >"$dir/after.now"
    cmp -s "$dir/before" "$dir/after.now" && break
    sleep 0.05
done
mv "$dir/after.now" "$dir/after"
NO_COLOR=1 "$WINE" "$KTZ" play "$module"
echo \$? >"$dir/status2"
clear
echo "back in the shell"
cd "$dir" && "$WINE" "$KTZ" check αβ-ø.ktz
touch "$dir/done"
sleep 60
EOF

tty_start "$dir/session.sh" || fail "tmux did not start"

wait_for "> playing" 400
pane | head -n1 | grep -q "^ktz play  $module" || fail "the title is not on the first line"
# Every line fits: none is wrapped onto the next.
pane | sed -n 2p | grep -q "^> playing" || fail "the second line is not the position"
pane | sed -n 3p | grep -q "bpm" || fail "the third line is not the tempo"
pane -e | grep -q $'\e\\[3[0-9]m' || fail "no colour"

# The console's first key may take Wine a moment: the help shows once it is in.
keys '?'
wait_for "any key closes it"
keys Space  # closes the help, and does nothing else
sleep 0.3
pane | grep -q "any key closes it" && fail "the help did not close"
pane | grep -q "> playing" || fail "the key that closed the help paused"

keys Space
wait_for "|| paused"
sleep 0.2
held=$(position)
[ -n "$held" ] || fail "no position on the screen"
sleep 0.8
[ "$(position)" = "$held" ] || fail "the position moved while paused: $held, then $(position)"
keys Right
for _ in $(seq 40); do
    [ "$(position)" != "$held" ] && break
    sleep 0.05
done
[ "$(position)" = $((held + 50)) ] || fail "the right arrow moved the position from $held to $(position) tenths"
keys Space
wait_for "> playing"

keys 1
for _ in $(seq 60); do
    channel1 | grep -q '^  1   M \[\.*\]$' && break
    sleep 0.05
done
channel1 | grep -q '^  1   M \[\.*\]$' || fail "channel 1 is not shown muted with an empty meter: $(channel1)"

keys q
wait_for_file "$dir/status1"
[ "$(cat "$dir/status1")" = 0 ] || fail "q ended the run with status $(cat "$dir/status1")"
wait_for_file "$dir/after"
cmp -s "$dir/before" "$dir/after" || fail "terminal settings changed: $(cat "$dir/before") -> $(cat "$dir/after")"

# The second run: no colour, then Ctrl-C.
wait_for "> playing" 400
sleep 0.3
pane | grep -q "the shell's screen" && fail "the player did not take the screen"
pane -e | grep -q $'\e\\[3[0-9]m' && fail "colour with NO_COLOR set"
keys C-c
wait_for_file "$dir/done"
[ "$(cat "$dir/status2")" = 130 ] || fail "Ctrl-C ended the run with status $(cat "$dir/status2")"
wait_for "back in the shell"
pane | grep -q "ktz play" && fail "the status area is drawn on after the run"
# A name beyond ASCII in a message on the console (its code page made UTF-8).
wait_for "^αβ-ø.ktz: cannot open the file: No such file or directory$"
echo "windows ktz play in a console: ok"
