"""The Python binding against ktz, the library's header and itself.

Environment: VIRADAZ_LIBRARY (the library under test), KTZ (the ktz program
of the same build), MODULE (a module with several channels, at least 10 s
long), TEMPO_MODULE (a module with tempo changes), HEADER
(viradaz/viradaz.h, for the comparison of the declarations).
Run with: python3 -m unittest discover -s python/tests
"""
import array
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

import viradaz
from viradaz import _capi

try:
    import numpy as np
except ImportError:
    np = None

KTZ = os.environ.get("KTZ")
MODULE = os.environ.get("MODULE")
TEMPO_MODULE = os.environ.get("TEMPO_MODULE")
HEADER = os.environ.get("HEADER")
RATE = 44100


def ktz_render(*options, float32=False, module=None):
    """ktz render's raw samples of MODULE (or `module`) with `options`, as bytes."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "out.raw")
        command = [KTZ, "render", "-q", "-o", out, *options, module or MODULE]
        if float32:
            command.insert(2, "--float")
        subprocess.run(command, check=True)
        with open(out, "rb") as f:
            return f.read()


@unittest.skipUnless(KTZ and MODULE, "needs KTZ and MODULE")
class AgainstKtz(unittest.TestCase):
    """What the binding gives equals what ktz says and renders."""

    @classmethod
    def setUpClass(cls):
        cls.song = viradaz.load(MODULE)
        cls.ref16 = ktz_render("--seconds", "6")
        cls.ref_float = ktz_render("--seconds", "6", float32=True)

    def test_info_and_length(self):
        facts = json.loads(subprocess.run([KTZ, "info", "--json", MODULE], check=True,
                                          capture_output=True, text=True).stdout)
        info = self.song.info
        self.assertEqual(info.sample_rate, RATE)
        self.assertEqual(info.time_division, facts["timeDivision"])
        self.assertEqual(info.length_ticks, facts["lengthTicks"])
        self.assertEqual(info.length_samples, facts["lastEventSamples"])
        with_notes = [c for c, ch in enumerate(facts["channels"]) if ch["noteOns"]]
        self.assertEqual(info.channels, with_notes)
        self.assertEqual(info.channel_count, len(with_notes))
        played = sorted({0, *(p for ch in facts["channels"] for p in ch["programs"])})
        self.assertEqual(info.programs, played)
        length = self.song.length
        self.assertEqual(length.end_samples, facts["lengthSamples"])
        self.assertAlmostEqual(length.end_seconds, facts["lengthSeconds"])
        self.assertEqual(length.last_event_samples, facts["lastEventSamples"])

    def test_renders_equal_ktz_render(self):
        # (format, chunk sizes): the whole 6 s in pieces of uneven sizes.
        cases = [("int16", [RATE * 6]), ("int16", [1, 1023, 44100, 7, 219469]),
                 ("float32", [4096] * 64 + [RATE * 6 - 4096 * 64])]
        for fmt, chunks in cases:
            with self.subTest(format=fmt, chunks=len(chunks)), self.song.player(format=fmt) as p:
                got = b"".join(p.render(n).tobytes() for n in chunks)
                self.assertEqual(got, self.ref16 if fmt == "int16" else self.ref_float)
                self.assertEqual(p.position, RATE * 6)

    def test_without_numpy(self):
        with mock.patch.object(viradaz, "_np", None), self.song.player(format="int16") as p:
            first = p.render(1000)
            self.assertIsInstance(first, array.array)
            self.assertEqual(first.typecode, "h")
            self.assertEqual(len(first), 2000)
            self.assertEqual(first.tobytes(), self.ref16[:4000])

    def test_seeks(self):
        frame = 4
        with self.song.player(format="int16") as p:
            for target in [5 * RATE, 12345, 0, 3 * RATE + 1]:
                with self.subTest(target=target):
                    p.seek(target)
                    got = p.render(RATE // 2).tobytes()
                    self.assertEqual(got, self.ref16[target * frame:(target + RATE // 2) * frame])
            p.seek_seconds(2.5)
            self.assertEqual(p.position, 110250)

    def test_mute_and_solo(self):
        """From the start, equal ktz render --mute and --solo; then, with
        every channel heard again, the song's own samples exactly."""
        channels = self.song.info.channels
        second = slice(2 * RATE * 4, 4 * RATE * 4)
        for control, option, channel in [("mute", "--mute", channels[0]),
                                         ("solo", "--solo", channels[1])]:
            with self.subTest(control=control), self.song.player(format="int16") as p:
                getattr(p, control)(channel)
                left_out = p.render(2 * RATE).tobytes()
                getattr(p, control)(channel, False)
                again = p.render(2 * RATE).tobytes()
                self.assertEqual(left_out, ktz_render("--seconds", "2", option, str(channel + 1)))
                self.assertEqual(again, self.ref16[second])


    @unittest.skipUnless(TEMPO_MODULE, "needs TEMPO_MODULE")
    def test_the_end_and_loops(self):
        """stop_at_end gives what ktz render writes by default, to the last
        sample; a loop goes back to loop_start without a gap. (On the short
        module: whole songs.)"""
        whole = ktz_render(module=TEMPO_MODULE)
        song = viradaz.load(TEMPO_MODULE)
        frame = 4
        with song.player(format="int16", stop_at_end=True) as p:
            got = b"".join(iter(lambda: p.render(RATE * 7).tobytes(), b""))
            self.assertEqual(got, whole)
            self.assertEqual(p.stats().ended, 1)
            self.assertEqual(p.render(10).tobytes(), b"")
        start = 3 * RATE
        with song.player(format="int16", loop_count=1, loop_start=start) as p:
            got = b"".join(iter(lambda: p.render(RATE * 7).tobytes(), b""))
            self.assertEqual(got, whole + whole[start * frame:])
            self.assertEqual(p.stats().loops_done, 1)

    @unittest.skipUnless(os.environ.get("SRC") and TEMPO_MODULE, "needs SRC and TEMPO_MODULE")
    def test_example_script(self):
        """examples/embed/render_wav.py writes ktz render's samples into its
        WAV file, and from a start time those of ktz render --start."""
        import wave
        script = os.path.join(os.environ["SRC"], "examples", "embed", "render_wav.py")
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "song.wav")
            for start, reference in [(None, ktz_render(module=TEMPO_MODULE)),
                                     ("2", ktz_render("--start", "2", module=TEMPO_MODULE))]:
                with self.subTest(start=start):
                    subprocess.run([sys.executable, script, TEMPO_MODULE, out] +
                                   (["44100", start] if start else []),
                                   check=True, stderr=subprocess.DEVNULL)
                    with wave.open(out) as w:
                        self.assertEqual((w.getframerate(), w.getnchannels()), (RATE, 2))
                        self.assertEqual(w.readframes(w.getnframes()), reference)

    @unittest.skipUnless(TEMPO_MODULE, "needs TEMPO_MODULE")
    def test_tempo_map_and_music_position(self):
        """The map's marks are ktz dump's tempo events; at each mark the
        musical position is the mark's."""
        dump = subprocess.run([KTZ, "dump", TEMPO_MODULE], check=True, capture_output=True,
                              text=True).stdout
        events = [tuple(map(int, m)) for m in re.findall(
            r"^ *(\d+) +(\d+) +- tempo +(\d+) us/quarter, (\d+)/(\d+)", dump, re.M)]
        song = viradaz.load(TEMPO_MODULE)
        marks = song.tempo_map()
        self.assertEqual(len(marks), song.info.tempo_mark_count)
        self.assertEqual([(m.sample, m.tick, m.tempo, m.numerator, m.denominator)
                          for m in marks], events)
        with song.player() as p:
            for m in marks:
                with self.subTest(sample=m.sample):
                    p.seek(m.sample)
                    music = p.music()
                    self.assertEqual((music.tick, music.bar, music.beat, music.tempo),
                                     (m.tick, m.bar, m.beat, m.tempo))
                    self.assertAlmostEqual(music.bpm, m.bpm)
                    self.assertAlmostEqual(m.seconds, m.sample / RATE)

    def test_prepare_on_another_thread(self):
        """prepare runs beside the render; afterwards seeks are short and exact."""
        with self.song.player(format="int16") as p:
            done = []
            t = threading.Thread(target=lambda: done.append(p.prepare()))
            t.start()
            rendered = b"".join(p.render(1024).tobytes() for _ in range(40))
            t.join()
            self.assertEqual(done, [True])
            self.assertEqual(p.stats().prepared, 1)
            self.assertEqual(rendered, self.ref16[:40 * 1024 * 4])
            p.seek(5 * RATE)
            self.assertEqual(p.render(RATE).tobytes(), self.ref16[5 * RATE * 4:])


@unittest.skipUnless(MODULE, "needs MODULE")
class Binding(unittest.TestCase):
    """The binding's own paths: options, layouts, buffers, records, errors."""

    @classmethod
    def setUpClass(cls):
        with open(MODULE, "rb") as f:
            cls.data = f.read()
        cls.song = viradaz.load(cls.data)

    def test_loads_the_same_from_bytes_and_path(self):
        self.assertEqual(vars(viradaz.load(MODULE).info), vars(self.song.info))
        self.assertEqual(vars(viradaz.Module.from_bytes(bytearray(self.data)).info),
                         vars(self.song.info))

    def test_refusals(self):
        cases = [
            (b"", _capi.ERROR_EMPTY, 0),
            (b"\0" * 12, _capi.ERROR_INVALID_MODULE, 0),  # ticks per quarter 0
            (self.data[:len(self.data) // 2], _capi.ERROR_INVALID_MODULE, None),
        ]
        for data, status, offset in cases:
            with self.subTest(size=len(data)), self.assertRaises(viradaz.Error) as caught:
                viradaz.Module.from_bytes(data)
            self.assertEqual(caught.exception.status, status)
            self.assertTrue(caught.exception.message)
            if offset is not None:
                self.assertEqual(caught.exception.offset, offset)
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "nothing.ktz")
            with self.assertRaises(viradaz.Error) as caught:
                viradaz.load(missing)
            self.assertEqual(caught.exception.status, _capi.ERROR_CANNOT_OPEN)
            self.assertIn(missing, str(caught.exception))
        for options in [{"sample_rate": 7999}, {"channels": 3}]:
            with self.subTest(options=options), self.assertRaises(viradaz.Error):
                self.song.player(**options)
        for options in [{"format": "int24"}, {"layout": "mixed"}]:
            with self.subTest(options=options), self.assertRaises(ValueError):
                self.song.player(**options)

    @unittest.skipUnless(np is not None, "needs NumPy")
    def test_options_reach_the_library(self):
        """Mono is (left + right) / 2 of stereo; int16 is the floats as ktz
        converts them; planar holds the interleaved frames by channel; 48000
        has 48000 frames a second and its seeks land on the same frames."""
        n = RATE * 2
        with self.song.player() as p:
            stereo = p.render(n)
        self.assertEqual(stereo.shape, (n, 2))
        self.assertEqual(stereo.dtype, np.float32)
        with self.song.player(channels=1) as p:
            mono = p.render(n)
        self.assertEqual(mono.shape, (n, 1))
        np.testing.assert_array_equal(mono[:, 0], (stereo[:, 0] + stereo[:, 1]) * np.float32(0.5))
        with self.song.player(format="int16") as p:
            pcm = p.render(n)
        want = np.clip(np.rint(stereo.astype(np.float64) * 32768), -32600, 32600)
        np.testing.assert_array_equal(pcm, want.astype(np.int16))
        with self.song.player(layout="planar") as p:
            planar = p.render(n)
        self.assertEqual(planar.shape, (2, n))
        np.testing.assert_array_equal(planar.T, stereo)
        with self.song.player(sample_rate=48000) as p:
            straight = p.render(48000 * 2)
            self.assertEqual(p.stats().sample_rate, 48000)
            p.seek(30000)
            np.testing.assert_array_equal(p.render(1000), straight[30000:31000])

    def test_render_into_buffers(self):
        with self.song.player(format="int16") as p:
            want = p.render(3000).tobytes()
        buffers = [bytearray(3000 * 4), array.array("h", bytes(3000 * 4))]
        if np is not None:
            buffers.append(np.zeros((3000, 2), dtype=np.int16))
        for buffer in buffers:
            with self.subTest(buffer=type(buffer).__name__), \
                    self.song.player(format="int16") as p:
                self.assertEqual(p.render_into(buffer, 1000), 1000)
                self.assertEqual(p.render_into(memoryview(buffer).cast("B")[4000:]), 2000)
                self.assertEqual(bytes(memoryview(buffer).cast("B")), want)
        with self.song.player() as p, self.assertRaises(ValueError):
            p.render_into(bytearray(8 * 10), 11)

    def test_records(self):
        with self.song.player(format="int16") as p:
            p.seek(RATE * 3)
            block = p.render(RATE)
            levels = p.levels()
            stats = p.stats()
        self.assertEqual(stats.position, RATE * 4)
        self.assertEqual(stats.sample_rate, RATE)
        self.assertAlmostEqual(stats.position_seconds, 4.0)
        self.assertEqual(levels.samples, RATE)
        self.assertEqual(len(levels.channel_peak), 16)
        self.assertGreater(levels.voices_max, 0)
        silent = [c for c in range(16) if c not in self.song.info.channels]
        self.assertEqual([levels.channel_peak[c] for c in silent], [0.0] * len(silent))
        self.assertTrue(any(levels.channel_peak[c] > 0 for c in self.song.info.channels))
        if np is not None:
            peak = np.abs(block.astype(np.float64)).max(axis=0) / 32768
            # The meter measures the floats; the 16-bit samples are them rounded.
            np.testing.assert_allclose(levels.peak, peak, atol=1 / 32768)

    def test_mute_from_another_thread(self):
        """Mute and volume may be set from a thread other than the renderer's."""
        with self.song.player() as p:
            done = threading.Event()

            def controller():
                for i in range(200):
                    p.mute(viradaz.ALL_CHANNELS, i % 2 == 0)
                    p.volume(0, 0.5 + (i % 3) * 0.25)
                p.mute(viradaz.ALL_CHANNELS, False)
                p.volume(0, 1.0)
                done.set()

            t = threading.Thread(target=controller)
            t.start()
            while not done.is_set():
                p.render(256)
            t.join()
            p.seek(RATE)
            after = p.render(RATE // 10)
        with self.song.player() as q:
            q.seek(RATE)
            self.assertEqual(after.tobytes(), q.render(RATE // 10).tobytes())

    def test_version(self):
        self.assertRegex(viradaz.version(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(viradaz.__version__, viradaz.version())
        major, minor, patch = map(int, viradaz.version().split("."))
        self.assertEqual(viradaz.version_number(), major * 1000000 + minor * 1000 + patch)


def header_records(text):
    """{record name: [(field, C type, array length or None), ...]} from the header."""
    records = {}
    for body, name in re.findall(r"typedef struct (?:\w+ )?\{(.*?)\} (\w+);", text, re.S):
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
        fields = []
        for declaration in body.split(";"):
            declaration = " ".join(declaration.split())
            if not declaration:
                continue
            m = re.fullmatch(r"(.+?) (\w+)(?:\[(\w+)\])?", declaration)
            fields.append((m.group(2), m.group(1), m.group(3)))
        records[name] = fields
    return records


def header_functions(text):
    """{function name: number of arguments} of the VZ_API declarations."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    functions = {}
    for name, arguments in re.findall(r"VZ_API [^;(]*?\(?(\w+)\)?\(([^)]*)\);", text):
        arguments = arguments.strip()
        functions[name] = 0 if arguments in ("", "void") else arguments.count(",") + 1
    return functions


C_TYPES = {"uint8_t": ctypes.c_uint8, "uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64,
           "int": ctypes.c_int, "size_t": ctypes.c_size_t, "double": ctypes.c_double,
           "float": ctypes.c_float, "char": ctypes.c_char, "vz_status": ctypes.c_int}


@unittest.skipUnless(HEADER, "needs HEADER")
class Declarations(unittest.TestCase):
    """The ctypes records and functions are those of viradaz.h, field for
    field: a field the header adds or changes is caught here."""

    @classmethod
    def setUpClass(cls):
        with open(HEADER) as f:
            cls.text = f.read()

    def test_records(self):
        records = header_records(self.text)
        for name, record in _capi.RECORDS.items():
            with self.subTest(record=name):
                want = []
                for field, c_type, count in records[name]:
                    t = C_TYPES[c_type]
                    if count is not None:
                        t = t * (getattr(_capi, count.replace("VZ_", "")) if count.startswith(
                            "VZ_") else int(count))
                    want.append((field, t))
                got = record._fields_
                self.assertEqual([f for f, _ in got], [f for f, _ in want])
                for (field, t), (_, u) in zip(got, want):
                    self.assertEqual(ctypes.sizeof(t), ctypes.sizeof(u), field)
                    self.assertEqual(getattr(t, "_type_", t), getattr(u, "_type_", u), field)

    def test_functions(self):
        functions = header_functions(self.text)
        for name, (_, arguments) in _capi.FUNCTIONS.items():
            with self.subTest(function=name):
                self.assertIn(name, functions)
                self.assertEqual(len(arguments), functions[name])
        # Every call of the header is declared (the 0.9 options call is the
        # macro's, which bindings do not use).
        self.assertEqual(set(functions) - set(_capi.FUNCTIONS), {"vz_player_options_init"})

    def test_constants(self):
        limits = {"UINT64_MAX": 2**64 - 1}
        for name in ["SEEK_MAX", "ALL_CHANNELS", "MESSAGE_CAPACITY", "END_UNKNOWN"]:
            m = re.search(r"#define VZ_%s (\w+)" % name, self.text)
            value = limits.get(m.group(1)) or int(m.group(1).rstrip("u"), 0)
            self.assertEqual(value, getattr(_capi, name), name)
        for name, value in re.findall(r"\bVZ_(\w+) = (-?\d+)", self.text):
            with self.subTest(constant=name):
                self.assertEqual(getattr(_capi, name), int(value))


if __name__ == "__main__":
    unittest.main()
