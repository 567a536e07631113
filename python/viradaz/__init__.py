"""KTZ modules from Python: load, inspect, render, seek and meter them with
the viradaz C library (libviradaz), through ctypes.

    import viradaz
    song = viradaz.load("song.ktz")          # a path, or the module's bytes
    print(song.info.time_division, song.length.end_seconds)
    with song.player(sample_rate=48000) as player:
        player.seek_seconds(30.0)
        frames = player.render(4800)         # 0.1 s: a NumPy array (4800, 2) of float32

At 44100 Hz (the default) the samples are those of `ktz render` with the
same seed (0 by default), bit for bit, however the render is split; at other
rates, the same song through the library's resampler. Seeks are exact.
Renders are NumPy arrays when NumPy is installed, of shape (frames,
channels) (planar: (channels, frames)), and array.array otherwise
(interleaved or planar values, 'f' or 'h').

The library is found by the environment variable VIRADAZ_LIBRARY (the
file), else as installed (ctypes.util.find_library, then libviradaz.so.0 in
the dynamic loader's places). Records come back as types.SimpleNamespace
with the fields of the C records (vz_info and so on, viradaz(3)); a call
the loaded library does not have raises NotImplementedError.

A player is used by one thread at a time; mute, solo and volume may be set
from any thread while another renders (the library's rule). The calls
release the GIL while the library works.
"""
import array
import ctypes
import os
import sys
import types

from . import _capi

try:
    import numpy as _np
except ImportError:  # renders are array.array then
    _np = None

__version__ = "0.10.0"

__all__ = ["Error", "Module", "Player", "load", "version", "version_number", "ALL_CHANNELS",
           "END_UNKNOWN", "SEEK_MAX"]

ALL_CHANNELS = _capi.ALL_CHANNELS
END_UNKNOWN = _capi.END_UNKNOWN
SEEK_MAX = _capi.SEEK_MAX

_lib = _capi.load_library()

_FORMATS = {"float32": _capi.FORMAT_FLOAT32, "int16": _capi.FORMAT_INT16}
_LAYOUTS = {"interleaved": _capi.INTERLEAVED, "planar": _capi.PLANAR}
# Per format: the array.array type code, the NumPy type, bytes a value.
_VALUES = {_capi.FORMAT_FLOAT32: ("f", "float32", 4), _capi.FORMAT_INT16: ("h", "int16", 2)}


class Error(Exception):
    """A call of the library failed: `status` is its vz_status (negative),
    `offset` the byte offset an invalid module's message names (else 0),
    and the text the library's one-line message."""

    def __init__(self, status, message, offset=0):
        super().__init__(message)
        self.status = status
        self.offset = offset
        self.message = message


def version():
    """The library's release, "MAJOR.MINOR.PATCH"."""
    return _lib.vz_version().decode()


def version_number():
    """The library's release as MAJOR * 1000000 + MINOR * 1000 + PATCH."""
    return _function("vz_version_number")()


def _function(name):
    f = getattr(_lib, name, None)
    if f is None:
        raise NotImplementedError(f"the viradaz library {version()} has no {name}")
    return f


def _value(v):
    if isinstance(v, ctypes.Array):
        return [_value(x) for x in v]
    if isinstance(v, bytes):
        return v.decode(errors="replace")
    return v


def _record(struct):
    return types.SimpleNamespace(**{name: _value(getattr(struct, name))
                                    for name, _ in struct._fields_})


def _raise_from(error):
    raise Error(error.status, error.message.decode(errors="replace"), error.offset)


def _filled(name, handle, record):
    """Calls one of the library's record-filling calls (vz_module_info, ...)."""
    struct = record()
    status = _function(name)(handle, ctypes.byref(struct), ctypes.sizeof(struct))
    if status != _capi.OK:
        raise Error(status, f"{name}: {_lib.vz_status_text(status).decode()}")
    return struct


def _path_bytes(path):
    # The library takes UTF-8 paths on every platform; on POSIX the bytes
    # are the file system's own.
    if isinstance(path, bytes):
        return path
    path = os.fspath(path)
    return path.encode("utf-8") if sys.platform == "win32" else os.fsencode(path)


class _Closing:
    """A library handle that `close` gives back: at the end of a `with`
    block, or when the object goes."""

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Module(_Closing):
    """A validated module image. Immutable; any number of players may use it
    at once, on any threads."""

    def __init__(self, handle):
        self._handle = handle
        self._info = None
        self._length = None

    @classmethod
    def load(cls, source):
        """A module from a path (str, bytes path or os.PathLike) or from the
        module's bytes (bytes-like objects other than a bytes path: bytearray,
        memoryview; or pass `bytes` through Module.from_bytes)."""
        if isinstance(source, (bytearray, memoryview)):
            return cls.from_bytes(source)
        handle = _capi.module_p()
        error = _capi.Error()
        status = _lib.vz_module_load_file(_path_bytes(source), ctypes.byref(handle),
                                          ctypes.byref(error))
        if status != _capi.OK:
            _raise_from(error)
        return cls(handle)

    @classmethod
    def from_bytes(cls, data):
        """A module from its bytes (copied by the library)."""
        view = memoryview(data).cast("B")
        # (a buffer even for no bytes: the library says "empty" for size 0)
        buffer = (ctypes.c_char * max(len(view), 1)).from_buffer_copy(bytes(view) or b"\0")
        handle = _capi.module_p()
        error = _capi.Error()
        status = _lib.vz_module_load_memory(buffer, len(view), ctypes.byref(handle),
                                            ctypes.byref(error))
        if status != _capi.OK:
            _raise_from(error)
        return cls(handle)

    def close(self):
        """Gives the module up (its players keep it until they close)."""
        if self._handle:
            _lib.vz_module_free(self._handle)
            self._handle = None

    @property
    def info(self):
        """What the module holds (vz_info); `programs` is cut to
        `program_count`, and `channels` lists the channels with notes (0..15)."""
        if self._info is None:
            info = _record(_filled("vz_module_info", self._handle, _capi.Info))
            info.programs = info.programs[:info.program_count]
            info.channels = [c for c in range(16) if info.channel_mask >> c & 1]
            self._info = info
        return self._info

    @property
    def length(self):
        """The song's length (vz_length): `end_samples` is the audible end,
        the samples ktz render writes. The first call renders the song once
        without output (a second for five minutes of a busy song)."""
        if self._length is None:
            self._length = _record(_filled("vz_module_length", self._handle, _capi.Length))
        return self._length

    def tempo_map(self):
        """The tempo and time-signature map (vz_tempo_mark): where the tempo
        or the meter changes, in samples at 44100 and seconds, with the bar
        and beat there."""
        f = _function("vz_module_tempo_map")
        count = ctypes.c_size_t(0)
        size = ctypes.sizeof(_capi.TempoMark)
        status = f(self._handle, None, 0, size, ctypes.byref(count))
        marks = (_capi.TempoMark * count.value)()
        if status == _capi.OK:
            status = f(self._handle, marks, count.value, size, ctypes.byref(count))
        if status != _capi.OK:
            raise Error(status, f"vz_module_tempo_map: {_lib.vz_status_text(status).decode()}")
        return [_record(m) for m in marks]

    def player(self, **options):
        """A player at the song's start; the options are those of
        Player."""
        return Player(self, **options)


def load(source):
    """Module.load for a path or a bytes-like object: bytes are taken as the
    module's bytes when they are not an existing file's name."""
    if isinstance(source, bytes) and not os.path.exists(source):
        return Module.from_bytes(source)
    return Module.load(source)


class Player(_Closing):
    """Renders a module. Options (each as the fields of vz_player_options):

    sample_rate  44100 (the samples of ktz render) or 8000..192000
    channels     2 (left, right) or 1 (mono: (left + right) / 2)
    format       "float32" (1.0 is full scale) or "int16" (as ktz render's 16-bit files)
    layout       "interleaved" or "planar"
    seed         the noise's seed as ktz render --seed (default 0), or None for free-running
    stop_at_end  True: the output ends at the song's audible end (renders come back
                 shorter, then empty)
    loop_count   0 once, n more times, -1 for ever (implies the end);
    loop_start, loop_end   output samples (loop_end 0: the song's end)
    snapshot_memory, snapshot_interval   the seek store (bytes; samples)
    """

    def __init__(self, module, sample_rate=44100, channels=2, format="float32",
                 layout="interleaved", seed=0, stop_at_end=False, loop_count=0, loop_start=0,
                 loop_end=0, snapshot_memory=None, snapshot_interval=None):
        self._handle = None
        options = _capi.PlayerOptions()
        _function("vz_player_options_init_size")(ctypes.byref(options), ctypes.sizeof(options))
        if format not in _FORMATS:
            raise ValueError(f"format is {format!r}: float32 or int16")
        if layout not in _LAYOUTS:
            raise ValueError(f"layout is {layout!r}: interleaved or planar")
        options.sample_rate = sample_rate
        options.channels = channels
        options.format = _FORMATS[format]
        options.layout = _LAYOUTS[layout]
        if seed is None:
            options.seed_mode = _capi.SEED_FREE
        else:
            options.seed_mode = _capi.SEED_FIXED
            options.seed = seed
        options.stop_at_end = int(bool(stop_at_end))
        options.loop_count = loop_count
        options.loop_start = loop_start
        options.loop_end = loop_end
        if snapshot_memory is not None:
            options.snapshot_memory = snapshot_memory
        if snapshot_interval is not None:
            options.snapshot_interval = snapshot_interval
        self._module = module  # kept for the info; the library keeps its own reference
        self._handle = _capi.player_p()
        error = _capi.Error()
        status = _lib.vz_player_open(module._handle, ctypes.byref(options),
                                     ctypes.byref(self._handle), ctypes.byref(error))
        if status != _capi.OK:
            self._handle = None
            _raise_from(error)
        self.sample_rate = sample_rate
        self.channels = channels
        self.format = format
        self.layout = layout
        self._code, self._dtype, self._value_bytes = _VALUES[options.format]

    def close(self):
        if self._handle:
            _lib.vz_player_close(self._handle)
            self._handle = None

    def _check(self, status):
        if status != _capi.OK:
            message = _lib.vz_player_error(self._handle).decode(errors="replace")
            raise Error(status, message or _lib.vz_status_text(status).decode())

    # ---- rendering ------------------------------------------------------------------

    def render(self, frames):
        """The next `frames` frames, in the player's format and layout: a
        NumPy array (frames, channels), planar (channels, frames), or
        array.array without NumPy. Fewer frames come back when the output
        has ended."""
        values = frames * self.channels
        if _np is not None:
            out = _np.empty(values, dtype=self._dtype)
        else:
            out = array.array(self._code, bytes(values * self._value_bytes))
        done = self.render_into(out, frames)
        if _np is not None:
            if self.layout == "planar":
                out = out.reshape(self.channels, frames)[:, :done]
            else:
                out = out.reshape(frames, self.channels)[:done]
        elif done < frames:
            if self.layout == "planar":
                out = array.array(self._code, b"".join(
                    out[c * frames:c * frames + done].tobytes() for c in range(self.channels)))
            else:
                del out[done * self.channels:]
        return out

    def render_into(self, buffer, frames=None):
        """Renders into a writable buffer (a NumPy array, bytearray,
        array.array, memoryview) of the player's format, overwriting it; its
        capacity is its size in frames, `frames` (default: all of them) how
        many to render. Returns the frames rendered."""
        view = memoryview(buffer).cast("B")
        if view.readonly:
            raise ValueError("the buffer is read-only")
        capacity = len(view) // (self._value_bytes * self.channels)
        if frames is None:
            frames = capacity
        if frames > capacity:
            raise ValueError(f"{frames} frames do not fit a buffer of {capacity}")
        if frames == 0:
            return 0
        address = ctypes.addressof(ctypes.c_char.from_buffer(view))
        rendered = ctypes.c_size_t(0)
        self._check(_lib.vz_render(self._handle, address, capacity, frames,
                                   ctypes.byref(rendered)))
        return rendered.value

    # ---- position ---------------------------------------------------------------------

    def seek(self, sample):
        """Goes to output sample `sample`: the next one rendered is that
        sample of an uninterrupted render from the start."""
        self._check(_lib.vz_seek(self._handle, sample))

    def seek_seconds(self, seconds):
        """Goes to the output sample nearest to `seconds` of song time."""
        self._check(_function("vz_seek_seconds")(self._handle, seconds))

    @property
    def position(self):
        """The next sample rendered, at the output rate."""
        return _lib.vz_position(self._handle)

    def restart(self, seed=0):
        """Starts the song again at sample 0 with `seed` (None: free-running;
        "keep": the player's mode and seed)."""
        if seed == "keep":
            self._check(_lib.vz_restart(self._handle, _capi.SEED_KEEP, 0))
        elif seed is None:
            self._check(_lib.vz_restart(self._handle, _capi.SEED_FREE, 0))
        else:
            self._check(_lib.vz_restart(self._handle, _capi.SEED_FIXED, seed))

    def stats(self):
        """Position, end, loops and memory (vz_stats)."""
        return _record(_filled("vz_player_stats", self._handle, _capi.Stats))

    def music(self):
        """The musical position of the next sample (vz_music): bar, beat,
        tick, time signature and tempo."""
        return _record(_filled("vz_music_position", self._handle, _capi.Music))

    def prepare(self, max_samples=0, max_seconds=0.0):
        """Renders ahead with a second engine so that later seeks anywhere
        are short, for at most `max_samples` song samples or about
        `max_seconds` of this thread's time (0: no limit); True once the
        snapshots reach the song's end. The one call that may run on another
        thread while the player's thread renders (one at a time)."""
        complete = ctypes.c_int(0)
        self._check(_function("vz_prepare")(self._handle, max_samples, max_seconds,
                                            ctypes.byref(complete)))
        return bool(complete.value)

    # ---- channels and meters -------------------------------------------------------

    def mute(self, channel, muted=True):
        """Mutes (or unmutes) a MIDI channel 0..15, or ALL_CHANNELS."""
        self._check(_function("vz_set_mute")(self._handle, channel, int(bool(muted))))

    def solo(self, channel, soloed=True):
        """Solos (or unsolos) a channel: while any is soloed, only those are heard."""
        self._check(_function("vz_set_solo")(self._handle, channel, int(bool(soloed))))

    def volume(self, channel, volume):
        """A channel's volume, 0 to 4 (1 as the song)."""
        self._check(_function("vz_set_volume")(self._handle, channel, volume))

    def levels(self):
        """Peaks and RMS per channel and output since the last call, and the
        voices (vz_levels); starts the meters anew."""
        return _record(_filled("vz_player_levels", self._handle, _capi.Levels))
