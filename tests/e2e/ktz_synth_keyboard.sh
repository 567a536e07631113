#!/bin/bash
# ktz synth's computer keyboard on a pseudo-terminal (a private tmux server,
# no sound): the letter rows play notes that show as held on their channel,
# the arrows change the octave and the velocity, > moves to the next channel
# and = gives it the next preset of its category, ] the next category's
# first, the browser showing where it stands with the preset's tags and
# description, and Enter plays the category's phrase on that channel; Esc
# ends the run with status 0 and the terminal as it was, and the recording
# holds the notes played, the phrase's too.
set -u
: "${KTZ:?}" "${SRC:?}"

fail() {
    echo "ktz_synth_keyboard: $*" >&2
    tty_show_screen
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
command -v tmux >/dev/null || fail "tmux not found"
. "$SRC/tests/e2e/lib/tty_session.sh"
tty_test_setup ktz-synth-tty || fail "cannot set up the test"

# A bank of the test's own, so that the screen shows what the test expects.
cat >"$dir/bank.json" <<'EOF'
{"categories": [{"name": "lead", "description": "tops"},
                {"name": "bass", "description": "bottoms", "key": "D3",
                 "phrase": {"bpm": 240, "notes": [[0, "D3", 0.25, 77]]}}],
 "patches": [{"name": "First", "category": "lead"},
             {"name": "Second", "category": "lead", "tags": ["soft", "test"],
              "description": "the second patch"},
             {"name": "Third", "category": "bass"}],
 "gm": {"0-127": "First"}}
EOF
cat >"$dir/session.sh" <<EOF
stty -g >"$dir/before"
NO_COLOR=1 "$KTZ" synth --audio none --no-sequencer --bank "$dir/bank.json" --record "$dir/take.ktz"
echo \$? >"$dir/status"
stty -g >"$dir/after"
touch "$dir/done"
sleep 60
EOF
tty_start "$dir/session.sh" || fail "tmux did not start"

wait_for "ktz synth"
wait_for "First"
keys z c b
wait_for "C4 E4 G4"
pane | grep -q '^ 1 > First' || fail "channel 1 is not the keyboard's"
keys Right Up
wait_for "octave 5"
wait_for "velocity 108"
keys '>' '='
wait_for "^ 2 > Second"
wait_for "preset: lead 2/2  Second  (soft, test)"
wait_for "^  the second patch"
keys ']'
wait_for "^ 2 > Third"
wait_for "preset: bass 1/1  Third"
keys Enter
wait_for "channel 2, D3"
wait_for "Esc quit"
keys q
wait_for "C6"
keys Escape
wait_for_file "$dir/done"
[ "$(cat "$dir/status")" = 0 ] || fail "ktz synth ended with status $(cat "$dir/status")"
cmp -s "$dir/before" "$dir/after" || fail "the terminal settings were not restored"
dump=$("$KTZ" dump "$dir/take.ktz") || fail "the recording does not read"
for want in ' 1 note       60 100' ' 1 note       64 100' ' 1 note       67 100' \
    ' 2 note       84 108' ' 2 note       50 77'; do
    grep -q -- "$want" <<<"$dump" || fail "the recording lacks \"$want\":
$dump"
done
exit 0
