#!/bin/bash
# Runs viradaz on a pseudo-terminal (a private tmux server), four times:
# 1. "now playing" appears, the status line shows the song's length (what
#    `ktz render` writes, its closing silent second included), a
#    special key ends the run with status 0 and none of its escape sequence
#    reaches the shell;
# 2. Ctrl-Z stops it with the terminal as it was before; after the shell has
#    put its own settings back (as an interactive shell does) and `fg`, a
#    plain key ends the run without Enter;
# 3. narrowed to 30 columns, the status line is cut to the width instead of
#    wrapping; Ctrl-C ends the run with status 130;
# 4. Ctrl-\ (SIGQUIT) ends the run with status 131.
# The terminal settings afterwards equal those before, and no status line is
# left on the screen.
#
# Every wait is for something the pane or the session shows, with a generous
# deadline: what tmux shows lags behind what was written, most of all on a
# busy machine, so nothing is judged from the pane before a later line of the
# session has appeared in it.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}"
song="$SRC/tests/data/e2e_tones.song.json"

fail() {
    echo "terminal_key: $*" >&2
    tty_show_screen
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
command -v tmux >/dev/null || fail "tmux not found"
command -v soxi >/dev/null || fail "soxi not found"
. "$SRC/tests/e2e/lib/tty_session.sh"
tty_test_setup viradaz-tty || fail "cannot set up the test"

module="$dir/e2e_tones.ktz"
"$KTZ" build "$song" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
"$KTZ" render "$module" -o "$dir/render.wav" >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"
seconds=$(($(soxi -s "$dir/render.wav") / 44100))
length=$(printf '%d:%02d' $((seconds / 60)) $((seconds % 60)))

# The session: job control on, so that Ctrl-Z stops viradaz alone and `fg`
# resumes it; the settings before, four runs, the settings after.
cat >"$dir/session.sh" <<EOF
set -m
stty -g >"$dir/before"
"$VIRADAZ" "$module"
echo \$? >"$dir/status1"
saved=\$(stty -g)
stty -icanon -echo min 0 time 3
od -An -c >"$dir/leftover"
stty "\$saved"
"$VIRADAZ" "$module"
echo \$? >"$dir/stop-status"
stty -g >"$dir/stopped"
stty "\$(cat "$dir/before")"
echo "-- stopped --"
fg >/dev/null
echo \$? >"$dir/status2"
"$VIRADAZ" "$module"
echo \$? >"$dir/status3"
"$VIRADAZ" "$module"
echo \$? >"$dir/status4"
stty -g >"$dir/after"
echo "-- session over --"
sleep 60
EOF

# wait_for WHAT COMMAND...: until COMMAND succeeds, at most 30 s.
wait_for() {
    local what=$1 end=$((SECONDS + 30))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || fail "$what"
        sleep 0.05
    done
}
# With the lines scrolled out of sight, and wrapped lines joined, so a narrow
# pane still shows whole messages.
now_playing_count() {
    [ "$(pane -J -S - | grep -c 'now playing \[press any key to exit\]')" -ge "$1" ]
}
status_after_stop() {
    pane | sed -n '/-- stopped --/,$p' | tail -n +2 | grep -Eq '^[0-9]+:[0-9]{2} / [0-9]+:[0-9]{2}'
}
shows() { pane -J | grep -qx -- "$1"; }
shows_length() { pane | grep -Eq "^[0-9]+:[0-9]{2} / $length( |\$)"; }

tty_start "$dir/session.sh" 100 40 || fail "tmux did not start"

# 1: a special key.
wait_for "\"now playing\" did not appear (run 1)" now_playing_count 1
wait_for "the status line does not show the song's length, $length" shows_length
keys Up
wait_for "a special key did not end run 1" test -e "$dir/status1"

# 2: Ctrl-Z, then fg. Once the status line is back below the marker, the run
# has been continued; a plain key must then end it.
wait_for "\"now playing\" did not appear (run 2)" now_playing_count 2
keys C-z
wait_for "Ctrl-Z did not stop run 2" test -e "$dir/stopped"
[ "$(cat "$dir/stop-status")" = 148 ] || fail "Ctrl-Z gave status $(cat "$dir/stop-status"), not a stop"
cmp -s "$dir/before" "$dir/stopped" ||
    fail "while stopped the terminal keeps key mode: $(cat "$dir/before") -> $(cat "$dir/stopped")"
wait_for "the status line did not come back after fg" status_after_stop
keys k
wait_for "after Ctrl-Z and fg, a key no longer ends the run" test -e "$dir/status2"

# 3: 30 columns, then Ctrl-C.
wait_for "\"now playing\" did not appear (run 3)" now_playing_count 3
tmux -S "$dir/tmux.sock" resize-window -t run -x 30 || fail "tmux cannot resize the window"
sleep 1  # four status periods: a line that wraps would have scrolled by now
narrow=$(pane)
keys C-c
wait_for "Ctrl-C did not end run 3" test -e "$dir/status3"

# 4: Ctrl-\.
wait_for "\"now playing\" did not appear (run 4)" now_playing_count 4
keys 'C-\'
wait_for "Ctrl-\\ did not end run 4" test -e "$dir/after"
wait_for "the session did not finish" shows "-- session over --"

[ "$(cat "$dir/status1")" = 0 ] || fail "a key ended run 1 with status $(cat "$dir/status1")"
[ -z "$(tr -d ' \n' <"$dir/leftover")" ] || fail "the key left input behind: $(cat "$dir/leftover")"
[ "$(cat "$dir/status2")" = 0 ] || fail "a key after fg ended run 2 with status $(cat "$dir/status2")"
[ "$(cat "$dir/status3")" = 130 ] || fail "Ctrl-C ended run 3 with status $(cat "$dir/status3")"
[ "$(cat "$dir/status4")" = 131 ] || fail "Ctrl-\\ ended run 4 with status $(cat "$dir/status4")"
cmp -s "$dir/before" "$dir/after" || fail "terminal settings changed: $(cat "$dir/before") -> $(cat "$dir/after")"

# At 30 columns: the status line fits in 29 columns with its bar, and only the
# line that was on the screen when the window narrowed may have left a piece.
status_rows=$(grep -Ec '^[0-9]+:[0-9]{2} / ' <<<"$narrow")
last_status=$(grep -E '^[0-9]+:[0-9]{2} / ' <<<"$narrow" | tail -n1)
[ "$status_rows" -le 2 ] || fail "the status line wraps at 30 columns:"$'\n'"$narrow"
[ "${#last_status}" -le 29 ] && [[ "$last_status" == *"]" ]] ||
    fail "the status line is not cut to 30 columns: [$last_status]"

if pane | grep -Eq '^[0-9]+:[0-9]{2} / [0-9]+:[0-9]{2} \[[#-]*\]$'; then
    fail "a status line was left on the screen"
fi
exit 0
