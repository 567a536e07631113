#!/bin/bash
# The GStreamer plugin from GStreamer's own programs, with the build's plugin
# (GST_PLUGIN_PATH) and a registry of the tests' own: the type finder knows
# modules and nothing else; gst-launch-1.0 decodes a module, through ktzdec
# alone or decodebin, from a file or standard input, to exactly the samples
# of ktz render at 44100 (floats and 16-bit); gst-play-1.0 plays it; through
# audioresample at 48000 it gives what sox makes of the same render, within
# the tolerance compare_resampled.py explains; gst-discoverer-1.0 gives the
# song's length; a damaged module is not taken for one, and ktzdec gives the
# library's reason and offset; seek_check seeks through the API.
set -u
fail() { echo "FAIL: $*"; exit 1; }
# Every GStreamer program gets a minute: a hang fails with its command line.
run() {
    timeout 60 "$@"
    local status=$?
    [ $status = 124 ] && fail "hangs: $*"
    return $status
}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
module=$MODULE

where=$(run gst-inspect-1.0 viradaz 2>&1 | sed -n 's/^ *Filename *//p')
[ "$where" = "$GST_PLUGIN_PATH/libgstviradaz.so" ] || fail "the plugin found is '$where'"

# The references: ktz render's 16-bit and float samples, and sox's
# resampling of the floats to 48000.
"$KTZ" render -q -o "$dir/ref.raw" "$module" || fail "ktz render"
"$KTZ" render -q --float -o "$dir/ref.f32" --format raw "$module" || fail "ktz render --float"
"$KTZ" render -q -o "$dir/song.wav" "$module" || fail "ktz render to WAV"
frames=$(($(stat -c %s "$dir/ref.raw") / 4))

# The type finder.
typefind() { run gst-typefind-1.0 "$1" 2>&1 | sed -n 's/^.* - //p'; }
[ "$(typefind "$module")" = "audio/x-ktz" ] || fail "a module is typed '$(typefind "$module")'"
head -c $(($(stat -c %s "$module") / 2)) "$module" > "$dir/half.ktz"
printf '\0\0\0\0' | cat - <(tail -c +5 "$module") > "$dir/no-ticks.ktz"
for other in "$dir/song.wav" "$SRC/examples/flagship.song.json" "$dir/half.ktz" "$dir/no-ticks.ktz"; do
    [ "$(typefind "$other")" != "audio/x-ktz" ] || fail "$(basename "$other") is taken for a module"
done

# Decoding at 44100, straight and through decodebin (the type finder picks ktzdec).
launch() { run gst-launch-1.0 -q filesrc location="$module" ! "$@" > "$dir/launch.log" 2>&1 ||
               fail "gst-launch-1.0 ... $*: $(tail -3 "$dir/launch.log")"; }
launch ktzdec ! audio/x-raw,format=S16LE ! filesink location="$dir/s16.raw"
cmp -s "$dir/s16.raw" "$dir/ref.raw" || fail "16-bit samples differ from ktz render"
launch decodebin ! audio/x-raw,format=F32LE,rate=44100,channels=2 ! filesink location="$dir/f32.raw"
cmp -s "$dir/f32.raw" "$dir/ref.f32" || fail "float samples through decodebin differ from ktz render --float"
# From a stream read in order (standard input): the type finder walks what
# it has, ktzdec gathers the whole module, then decodes.
run gst-launch-1.0 -q fdsrc ! decodebin ! audio/x-raw,format=S16LE ! \
    filesink location="$dir/stdin.raw" < "$module" > "$dir/launch.log" 2>&1 ||
    fail "from standard input: $(tail -3 "$dir/launch.log")"
cmp -s "$dir/stdin.raw" "$dir/ref.raw" || fail "from standard input the samples differ"

# gst-play-1.0 (playbin) plays it to the end and quits.
run gst-play-1.0 -q --audiosink="fakesink sync=false" "$module" < /dev/null \
    > "$dir/play.log" 2>&1 || fail "gst-play-1.0: $(tail -3 "$dir/play.log")"

# At 48000 through audioresample (ktzdec held to 44100 before it).
launch ktzdec ! audio/x-raw,rate=44100 ! audioresample ! audio/x-raw,format=F32LE,rate=48000 ! \
    filesink location="$dir/48k.raw"
sox -t raw -r 44100 -e float -b 32 -c 2 "$dir/ref.f32" -t raw -e float -b 32 "$dir/sox48k.raw" \
    rate -v 48000 || fail "sox"
"$PYTHON" "$SRC/tests/gstreamer/compare_resampled.py" 48000 "$dir/48k.raw" "$dir/sox48k.raw" ||
    fail "audioresample's 48000 differs from the reference resampling"

# The duration, as gst-discoverer-1.0 shows it: ktz render's length.
ns=$((frames * 1000000000 / 44100))
want=$(printf '%d:%02d:%02d.%09d' $((ns / 3600000000000)) $((ns / 60000000000 % 60)) \
           $((ns / 1000000000 % 60)) $((ns % 1000000000)))
got=$(run gst-discoverer-1.0 "$module" 2>&1 | sed -n 's/^ *Duration: //p')
[ "$got" = "$want" ] || fail "gst-discoverer-1.0 gives the duration '$got', not $want"

# A damaged module (its first tempo made too large) is not taken for one,
# and ktzdec names the library's reason and offset.
cp "$module" "$dir/bad.ktz"
g=$(od -A n -t u4 -j 8 -N 4 "$module" | tr -d ' ')
at=$((12 + 3 * g))
printf '\377\377\377\377' | dd of="$dir/bad.ktz" bs=1 seek=$at conv=notrunc status=none
[ "$(typefind "$dir/bad.ktz")" != "audio/x-ktz" ] || fail "a damaged module is typed as one"
out=$(run gst-launch-1.0 -q filesrc location="$dir/bad.ktz" ! ktzdec ! fakesink 2>&1) &&
    fail "a damaged module plays"
echo "$out" | grep -q "not a valid KTZ module: tempo track event 0 at offset $at: " ||
    fail "the damaged module's error: $out"

# Seeking through the API, against the library and ktz render --start.
start=30
"$KTZ" render -q --start $start --seconds 2 -o "$dir/ref30.raw" "$module" || fail "ktz render --start"
run "$SEEK_CHECK" "$module" $start "$dir/ref30.raw" || fail "seek_check"
echo "ok"
