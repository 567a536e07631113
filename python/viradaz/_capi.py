"""The C interface (viradaz/viradaz.h) as ctypes declares it: the records
field for field and the functions with their argument types, and the search
for the shared library.

A new call of the C interface is one line in FUNCTIONS (and its record, if
it has one, a class below); a later field of a record is one line at the
end of its _fields_. The test suite compares every record and function here
with the header.
"""
import ctypes
import ctypes.util
import os
import sys

from ctypes import (POINTER, c_char, c_char_p, c_double, c_float, c_int, c_int16, c_size_t,
                    c_uint8, c_uint32, c_uint64, c_void_p)

# ---- results -------------------------------------------------------------------------

OK = 0
ERROR_ARGUMENT = -1
ERROR_BUFFER_TOO_SMALL = -2
ERROR_CANNOT_OPEN = -3
ERROR_READ = -4
ERROR_EMPTY = -5
ERROR_INVALID_MODULE = -6
ERROR_NO_MEMORY = -7
ERROR_INTERNAL = -8

MESSAGE_CAPACITY = 512

SEED_FREE = 0
SEED_FIXED = 1
SEED_KEEP = 2

INTERLEAVED = 0
PLANAR = 1

FORMAT_FLOAT32 = 0
FORMAT_INT16 = 1

SEEK_MAX = 0xFFFFFFFF
ALL_CHANNELS = 0xFFFFFFFF
END_UNKNOWN = 0xFFFFFFFFFFFFFFFF


class Error(ctypes.Structure):
    _fields_ = [
        ("status", c_int),
        ("offset", c_uint64),
        ("message", c_char * MESSAGE_CAPACITY),
    ]


class Info(ctypes.Structure):
    _fields_ = [
        ("sample_rate", c_uint32),
        ("time_division", c_uint32),
        ("length_ticks", c_uint32),
        ("channel_mask", c_uint32),
        ("length_samples", c_uint64),
        ("length_seconds", c_double),
        ("channel_count", c_uint32),
        ("program_count", c_uint32),
        ("programs", c_uint8 * 128),
        # since 0.10
        ("tempo_mark_count", c_uint32),
        ("channel_program", c_uint8 * 16),
    ]


class TempoMark(ctypes.Structure):
    _fields_ = [
        ("sample", c_uint64),
        ("seconds", c_double),
        ("tick", c_uint64),
        ("bar", c_uint32),
        ("beat", c_uint32),
        ("tempo", c_uint32),
        ("bpm", c_double),
        ("numerator", c_uint32),
        ("denominator", c_uint32),
    ]


class Length(ctypes.Structure):
    _fields_ = [
        ("end_samples", c_uint64),
        ("end_seconds", c_double),
        ("last_event_samples", c_uint64),
        ("last_event_seconds", c_double),
        ("tail_limited", c_uint32),
    ]


class PlayerOptions(ctypes.Structure):
    _fields_ = [
        ("size", c_size_t),
        ("seed_mode", c_int),
        ("seed", c_uint32),
        ("snapshot_memory", c_uint64),
        ("snapshot_interval", c_uint32),
        ("reserved", c_uint32),
        ("sample_rate", c_uint32),
        ("channels", c_uint32),
        ("layout", c_int),
        ("format", c_int),
        ("stop_at_end", c_int),
        ("loop_count", c_int),
        ("loop_start", c_uint64),
        ("loop_end", c_uint64),
    ]


class Stats(ctypes.Structure):
    _fields_ = [
        ("position", c_uint64),
        ("memory_reserved", c_uint64),
        ("snapshot_memory", c_uint64),
        ("snapshot_used", c_uint64),
        ("snapshot_interval", c_uint64),
        ("snapshot_last", c_uint64),
        ("snapshot_count", c_uint32),
        ("seed_mode", c_uint32),
        ("seed", c_uint32),
        ("sample_rate", c_uint32),
        ("position_seconds", c_double),
        ("end", c_uint64),
        ("ended", c_uint32),
        ("loops_done", c_uint32),
        ("prepared_until", c_uint64),
        ("prepared", c_uint32),
        ("snapshot_committed", c_uint64),
        ("memory_committed", c_uint64),
    ]


class Music(ctypes.Structure):
    _fields_ = [
        ("tick", c_uint64),
        ("bar", c_uint32),
        ("beat", c_uint32),
        ("tick_in_beat", c_uint32),
        ("ticks_per_beat", c_uint32),
        ("numerator", c_uint32),
        ("denominator", c_uint32),
        ("tempo", c_uint32),
        ("bpm", c_double),
    ]


class Levels(ctypes.Structure):
    _fields_ = [
        ("channel_peak", c_float * 16),
        ("channel_rms", c_float * 16),
        ("peak", c_float * 2),
        ("rms", c_float * 2),
        ("voices", c_uint32),
        ("voices_max", c_uint32),
        ("samples", c_uint64),
    ]


# The C names of the records, for the comparison with the header.
RECORDS = {
    "vz_error": Error,
    "vz_info": Info,
    "vz_tempo_mark": TempoMark,
    "vz_length": Length,
    "vz_player_options": PlayerOptions,
    "vz_stats": Stats,
    "vz_levels": Levels,
    "vz_music": Music,
}

module_p = c_void_p
player_p = c_void_p
status = c_int

# name: (result type, argument types). A library older than this list lacks
# some: they are left out, and the calls that need them say so.
FUNCTIONS = {
    "vz_status_text": (c_char_p, [c_int]),
    "vz_version": (c_char_p, []),
    "vz_version_number": (c_uint32, []),
    "vz_module_load_memory": (status, [c_void_p, c_size_t, POINTER(module_p), POINTER(Error)]),
    "vz_module_load_file": (status, [c_char_p, POINTER(module_p), POINTER(Error)]),
    "vz_module_free": (None, [module_p]),
    "vz_module_info": (status, [module_p, POINTER(Info), c_size_t]),
    "vz_module_tempo_map": (status, [module_p, POINTER(TempoMark), c_size_t, c_size_t,
                                     POINTER(c_size_t)]),
    "vz_module_length": (status, [module_p, POINTER(Length), c_size_t]),
    "vz_player_options_init_size": (None, [POINTER(PlayerOptions), c_size_t]),
    "vz_snapshot_memory_min": (c_uint64, []),
    "vz_player_open": (status, [module_p, POINTER(PlayerOptions), POINTER(player_p),
                                POINTER(Error)]),
    "vz_player_close": (None, [player_p]),
    "vz_render": (status, [player_p, c_void_p, c_size_t, c_size_t, POINTER(c_size_t)]),
    "vz_render_float": (status, [player_p, POINTER(c_float), c_size_t, c_size_t]),
    "vz_render_int16": (status, [player_p, POINTER(c_int16), c_size_t, c_size_t]),
    "vz_seek": (status, [player_p, c_uint64]),
    "vz_seek_seconds": (status, [player_p, c_double]),
    "vz_position": (c_uint64, [player_p]),
    "vz_restart": (status, [player_p, c_int, c_uint32]),
    "vz_player_stats": (status, [player_p, POINTER(Stats), c_size_t]),
    "vz_prepare": (status, [player_p, c_uint64, c_double, POINTER(c_int)]),
    "vz_music_position": (status, [player_p, POINTER(Music), c_size_t]),
    "vz_set_mute": (status, [player_p, c_uint32, c_int]),
    "vz_set_solo": (status, [player_p, c_uint32, c_int]),
    "vz_set_volume": (status, [player_p, c_uint32, c_float]),
    "vz_player_levels": (status, [player_p, POINTER(Levels), c_size_t]),
    "vz_player_error": (c_char_p, [player_p]),
}

# The environment variable that names the library file, before any search.
LIBRARY_VARIABLE = "VIRADAZ_LIBRARY"


def _candidates():
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    found = ctypes.util.find_library("viradaz")
    names = [found] if found else []
    if sys.platform == "win32":
        names += ["viradaz.dll", "libviradaz.dll"]
    elif sys.platform == "darwin":
        names += ["libviradaz.dylib"]
    else:
        # The installed library by its SONAME, then the development name, in
        # the places the dynamic loader looks (LD_LIBRARY_PATH included).
        names += ["libviradaz.so.0", "libviradaz.so"]
    return names


def load_library():
    """The shared library with its functions declared, or ImportError saying
    where it was looked for."""
    tried = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            tried.append(f"{name} ({e})")
            continue
        for function, (result, arguments) in FUNCTIONS.items():
            f = getattr(lib, function, None)
            if f is not None:
                f.restype = result
                f.argtypes = arguments
        return lib
    raise ImportError("the viradaz library was not found (set " + LIBRARY_VARIABLE +
                      " to its file): tried " + "; ".join(tried))
