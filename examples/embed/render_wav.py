"""render_wav: renders a module into a 16-bit WAV file at any rate, from any
time, a second at a time, and prints each second's bar, beat, levels and
voices as it goes. At 44100 Hz from the start the file holds the samples of
`ktz render SONG.ktz -o OUT.wav`.

    python3 render_wav.py SONG.ktz OUT.wav [RATE [START_SECONDS]]

Needs the viradaz package (pip install ./python) and the library; NumPy is
optional.
"""
import sys
import wave

import viradaz


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 44100
    start = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    try:
        song = viradaz.load(sys.argv[1])
    except viradaz.Error as e:
        print(f"render_wav: {e}", file=sys.stderr)
        return 1
    info = song.info
    print(f"{sys.argv[1]}: {info.channel_count} channels, {song.length.end_seconds:.1f} s, "
          f"{len(song.tempo_map())} tempo marks (library {viradaz.version()})", file=sys.stderr)

    with song.player(sample_rate=rate, format="int16", stop_at_end=True) as player, \
            wave.open(sys.argv[2], "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        player.seek_seconds(start)
        while True:
            music = player.music()          # where the next second starts
            frames = player.render(rate)    # one second; shorter at the end, then empty
            if len(frames) == 0:
                break
            out.writeframes(frames.tobytes())
            levels = player.levels()        # of that second
            loudest = max(range(16), key=lambda c: levels.channel_peak[c])
            print(f"bar {music.bar:4} beat {music.beat}  {music.bpm:6.1f} BPM  "
                  f"peak {max(levels.peak):.3f}  loudest channel {loudest + 1:2}  "
                  f"voices {levels.voices_max:2}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
