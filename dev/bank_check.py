#!/usr/bin/python3
"""Measures every patch of a bank as a musician would hear it, through `ktz`.

Usage: bank_check.py --ktz build/ktz [--bank examples/bank.json] [--check]
                     [--patch NAME ...] [--jobs N]

Each patch is rendered by `ktz build` and `ktz render --float --seed 0` from a
small song that plays it alone on channel 1 with the default master settings,
and the table printed gives, per patch:

level   One note at velocity 100, held for its category's note length, at the
        patch's audition key (its `demoKey`, else its category's `key`): the
        highest RMS of the stereo output (left and right pooled) over any window
        of the category's length, in dB of full scale. Held sounds use 400 ms
        windows, the hits of drums and percussion 100 ms ones (see CATEGORIES).
        Within each category every level lies within 2 dB of the category's
        median (the loudness rule).
peak    The largest sample of that note and of the patch's demo phrase; both
        must stay below 1.0 (no clipping) and be finite, and the note must not
        be silent (a level above -60 dB).
alias   For the categories that give the keys they are played at (a `range`),
        the audibility of fold-back at the audition key and at the top of the
        range, as a noise-to-mask ratio in dB: the patch's tone alone (noise
        oscillators muted, LFOs at rest, the channel's delay and sends off)
        holds the key for 1.5 s; from 0.1 s, 32768 samples of the mid signal
        under a Blackman-Harris window give its spectrum. Energy within a
        quarter of the spacing of a harmonic of an oscillator (or of the
        oscillators' common fundamental, when their transposes have one) is the
        note; the rest is fold-back. Per critical band (1 Bark), the fold-back
        is compared with what the note masks there: its harmonic energy, less
        a masking index of 12 dB, spread over the neighbouring bands by
        Schroeder's spreading function, plus the threshold of hearing with the
        note played at 80 dB SPL. The ratio of the worst band must stay at or
        below 0 dB (inaudible). Calibration: a bare sawtooth passes up to B5
        and fails from C6 on, where docs/parameters.md hears a faint grain.

The patches the bank had before it was grown into categories keep their bytes
(songs and MIDI imports that use them sound as before); for them a level or
fold-back outside the rule is printed as a known deviation, not a failure.

With --check the exit status is 1 when any rule fails.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 44100

# Per category: how long the measured note is held (seconds) and the window
# of the level (seconds).
CATEGORIES = {
    'bass': (1.5, 0.4),
    'lead': (1.5, 0.4),
    'pad': (4.0, 0.4),
    'keys': (1.5, 0.4),
    'pluck': (1.5, 0.4),
    'organ': (1.5, 0.4),
    'drums': (0.25, 0.1),
    'percussion': (0.25, 0.1),
    'effects': (4.0, 0.4),
}
TOLERANCE_DB = 2.0
SILENT_DB = -60.0

# The bank's patches from before its categories: their bytes stay as they are.
FIXED = {
    'Deep Bass', 'Acid Bass', 'Saw Lead', 'Square Lead', 'Warm Pad', 'Dark Pad', 'Nylon Pluck',
    'Synth Pluck', 'Soft Keys', 'Drawbar Organ', 'Glass Bell', 'String Ensemble', 'Brass Lead',
    'Kick', 'Snare', 'Closed Hat', 'Open Hat', 'Clap', 'Tom', 'Noise Sweep', 'Hi-Hat', 'Cymbal',
    'Percussion', 'Drum Kit',
}

# ---- the bank -------------------------------------------------------------------

NOTE_NAMES = {'C': 0, 'D': 2, 'E': 4, 'F': 5, 'G': 7, 'A': 9, 'B': 11}
OSC_MODES = {'off': 0, 'triangle': 1, 'pulse': 2, 'sine': 3, 'noise': 4}


def key_number(key):
    if isinstance(key, int):
        return key
    n, i = NOTE_NAMES[key[0]], 1
    while i < len(key) and key[i] in '#b':
        n += 1 if key[i] == '#' else -1
        i += 1
    return n + 12 * (int(key[i:]) + 1)


def key_name(key):
    return ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'][key % 12] + str(key // 12 - 1)


def flatten(obj, prefix=''):
    out = {}
    for k, v in obj.items():
        name = prefix + k
        if isinstance(v, dict) and not (len(v) == 1 and 'raw' in v):
            out.update(flatten(v, name + '.'))
        else:
            out[name] = v
    return out


# What the song format's default patch gives the oscillators (docs/song-format.md).
DEFAULTS = {'osc1.mode': 'triangle', 'osc2.mode': 'off', 'osc3.mode': 'off'}
for n in (1, 2, 3):
    DEFAULTS.update({f'osc{n}.transpose': 0, f'osc{n}.detune': 0, f'osc{n}.volume': 96})

PATCH_FIELDS = {'name', 'base', 'program', 'maxPolyphony', 'routes', 'keys', 'description',
                'comment', 'category', 'tags', 'demoKey'}


def resolve(patches, name):
    """The patch's parameters by dotted name and its other fields, bases applied."""
    p = patches[name]
    if 'base' in p:
        params, fields = resolve(patches, p['base'])
    else:
        params, fields = dict(DEFAULTS), {}
    params = dict(params)
    fields = dict(fields)
    for k, v in p.items():
        if k in PATCH_FIELDS:
            fields[k] = v
    params.update(flatten({k: v for k, v in p.items() if k not in PATCH_FIELDS}))
    return params, fields


def value(v):
    return v['raw'] - 64 if isinstance(v, dict) else v


class Patch:
    def __init__(self, bank, name):
        params, fields = resolve(bank['by_name'], name)
        self.name = name
        self.category = fields.get('category')
        self.demo_key = key_number(fields['demoKey']) if 'demoKey' in fields else None
        self.oscillators = []  # (mode, semitones from the key, nominal transpose)
        for n in (1, 2, 3):
            mode = params[f'osc{n}.mode']
            mode = OSC_MODES[mode] if isinstance(mode, str) else (
                mode['raw'] if isinstance(mode, dict) else mode) % 8
            if params[f'osc{n}.volume'] == 0 or mode in (0, 5, 6, 7):
                continue
            transpose, detune = value(params[f'osc{n}.transpose']), value(params[f'osc{n}.detune'])
            self.oscillators.append((mode, transpose + detune / 128, transpose))

    def pitched(self):
        return [o for o in self.oscillators if o[0] in (1, 2, 3)]


def load_bank(path):
    with open(path) as f:
        bank = json.load(f)
    bank['by_name'] = {p['name']: p for p in bank['patches']}
    bank['by_category'] = {c['name']: c for c in bank.get('categories', [])}
    return bank


# ---- rendering ------------------------------------------------------------------


class Renderer:
    def __init__(self, ktz, bank_path, work):
        self.ktz, self.bank_path, self.work = ktz, os.path.abspath(bank_path), work
        self.count = 0

    def render(self, patch, notes, bpm, seconds, overrides=None):
        """Stereo float samples of `patch` playing notes [beat, key, beats, velocity]."""
        self.count += 1
        tag = os.path.join(self.work, f'r{self.count}')
        name, patches = patch, []
        if overrides:
            name = patch + ' (probe)'
            patches.append(dict({'name': name, 'base': patch}, **overrides))
        song = {
            'ticksPerQuarter': 96, 'tempo': bpm, 'banks': [self.bank_path], 'patches': patches,
            'channels': [{'channel': 1, 'patch': name, 'notes': [
                [f'{round(b * 96)} ticks', k, f'{max(1, round(l * 96))} ticks', v]
                for b, k, l, v in notes]}],
        }
        with open(tag + '.song.json', 'w') as f:
            json.dump(song, f)
        subprocess.run([self.ktz, 'build', tag + '.song.json', '-o', tag + '.ktz', '-q'],
                       check=True)
        subprocess.run([self.ktz, 'render', tag + '.ktz', '--float', '--format', 'raw', '--seed',
                        '0', '--seconds', str(seconds), '-o', tag + '.raw', '-q'], check=True)
        x = np.fromfile(tag + '.raw', dtype='<f4').reshape(-1, 2).astype(np.float64)
        for ext in ('.song.json', '.ktz', '.raw'):
            os.remove(tag + ext)
        return x


# ---- measurements ---------------------------------------------------------------


def level_db(x, window_seconds):
    power = (x ** 2).sum(axis=1) / 2
    window = int(round(window_seconds * RATE))
    sums = np.concatenate([[0.0], np.cumsum(power)])
    best = (sums[window:] - sums[:-window]).max() / window
    return 10 * math.log10(best) if best > 0 else -math.inf


def blackman_harris(n):
    t = 2 * np.pi * np.arange(n) / n
    return 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)


def bark(f):
    return 13 * np.arctan(0.00076 * f) + 3.5 * np.arctan((f / 7500) ** 2)


def hearing_threshold_db(f):
    k = np.maximum(f, 20.0) / 1000
    return 3.64 * k ** -0.8 - 6.5 * np.exp(-0.6 * (k - 3.3) ** 2) + 1e-3 * k ** 4


MASKING_INDEX_DB = 12.0
LISTENING_DB_SPL = 80.0
ALIAS_START, ALIAS_SAMPLES, ALIAS_SECONDS = 0.1, 32768, 1.5


def frequency(key, semitones):
    return 130.8128 * 2 ** ((key - 60 + semitones) / 12)


def harmonic_bases(patch, key):
    """The fundamentals whose harmonics are the note: each pitched oscillator's,
    and the common fundamental of their transposes when they have a simple one."""
    pitched = patch.pitched()
    bases = [frequency(key, s) for _, s, _ in pitched]
    low = min(t for _, _, t in pitched)
    for q in (1, 2, 3, 4):
        ratios = [2 ** ((t - low) / 12) * q for _, _, t in pitched]
        if all(abs(r - round(r)) < 0.006 * r for r in ratios):
            bases.append(frequency(key, low) / q)
            break
    return bases


def fold_back_db(x, bases):
    """The noise-to-mask ratio of the worst critical band, and that band's centre."""
    start = int(ALIAS_START * RATE)
    mid = x[start:start + ALIAS_SAMPLES].mean(axis=1)
    spectrum = np.abs(np.fft.rfft(mid * blackman_harris(ALIAS_SAMPLES))) ** 2
    f = np.fft.rfftfreq(ALIAS_SAMPLES, 1 / RATE)
    note = np.zeros(len(f), bool)
    for g in bases:
        r = (f / g) % 1.0
        note |= (r <= 0.25) | (r >= 0.75)
    audible = (f > 20) & (f < 20000)
    total = spectrum[audible].sum()
    if total <= 0:
        return -math.inf, 0.0
    band = np.floor(bark(f)).astype(int)
    bands = band.max() + 1
    harmonic = np.bincount(band[audible & note], spectrum[audible & note], bands)
    fold = np.bincount(band[audible & ~note], spectrum[audible & ~note], bands)
    centre = np.array([f[audible & (band == b)].mean() if (audible & (band == b)).any() else 0.0
                       for b in range(bands)])
    z = np.arange(bands, dtype=float)
    masked = np.zeros(bands)
    for b in np.nonzero(harmonic)[0]:
        dz = z - b + 0.474
        spread = 15.81 + 7.5 * dz - 17.5 * np.sqrt(1 + dz ** 2)
        masked += harmonic[b] * 10 ** ((spread - MASKING_INDEX_DB) / 10)
    quiet = total * 10 ** ((hearing_threshold_db(centre) - LISTENING_DB_SPL) / 10)
    with np.errstate(divide='ignore'):
        ratio = 10 * np.log10(fold / (masked + quiet))
    ratio[centre == 0] = -math.inf
    worst = int(np.argmax(ratio))
    return float(ratio[worst]), float(centre[worst])


# ---- the checks -----------------------------------------------------------------


def probe_overrides(bank, patch_name):
    """The patch's tone alone, for the fold-back: noise oscillators off, LFOs
    at rest, no channel delay and no sends."""
    params, _ = resolve(bank['by_name'], patch_name)
    o = {'lfo1.amplitude': 0, 'lfo2.amplitude': 0, 'channel.delay.mix': 0,
         'channel.reverbSend': 0, 'channel.delaySend': 0}
    for n in (1, 2, 3):
        if params.get(f'osc{n}.mode') in ('noise', 4):
            o[f'osc{n}.mode'] = 'off'
    return o


def measure(bank, renderer, name):
    patch = Patch(bank, name)
    out = {'name': name, 'category': patch.category, 'problems': [], 'deviations': []}
    category = bank['by_category'].get(patch.category)
    if category is None or patch.category not in CATEGORIES:
        out['problems'].append(f'no known category ({patch.category})')
        return out
    hold, window = CATEGORIES[patch.category]
    key = patch.demo_key if patch.demo_key is not None else key_number(category['key'])
    x = renderer.render(name, [(0, key, hold, 100)], 60, hold + 2)
    phrase = category['phrase']
    shift = key - key_number(category['key']) if patch.demo_key is not None else 0
    notes = [(n[0], key_number(n[1]) + shift, n[2], n[3] if len(n) > 3 else 100)
             for n in phrase['notes']]
    last = max(b + l for b, _, l, _ in notes) * 60 / phrase.get('bpm', 120)
    demo = renderer.render(name, notes, phrase.get('bpm', 120), last + 2)
    out['key'] = key
    out['level'] = level_db(x, window) if np.isfinite(x).all() else math.nan
    out['peak'] = max(float(np.abs(x).max()), float(np.abs(demo).max()))
    if not (np.isfinite(x).all() and np.isfinite(demo).all()):
        out['problems'].append('not finite')
    if out['peak'] >= 1.0:
        out['problems'].append(f'clips (peak {out["peak"]:.3f})')
    if not out['level'] > SILENT_DB:
        out['problems'].append('silent')
    out['alias'] = []
    if 'range' in category and patch.pitched():
        overrides = probe_overrides(bank, name)
        top = key_number(category['range'][1])
        for k in sorted({key, top}):
            y = renderer.render(name, [(0, k, ALIAS_SECONDS, 100)], 60, ALIAS_SECONDS, overrides)
            ratio, at = fold_back_db(y, harmonic_bases(patch, k))
            out['alias'].append((k, ratio, at))
            if ratio > 0:
                what = f'fold-back audible at {key_name(k)}: {ratio:+.1f} dB near {at:.0f} Hz'
                (out['deviations'] if name in FIXED else out['problems']).append(what)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description='Measures the patches of a bank.')
    ap.add_argument('--ktz', required=True)
    ap.add_argument('--bank', default=os.path.join(here, '..', 'examples', 'bank.json'))
    ap.add_argument('--check', action='store_true', help='exit 1 when a rule fails')
    ap.add_argument('--patch', action='append', help='measure only these patches')
    ap.add_argument('--jobs', type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()

    bank = load_bank(args.bank)
    names = args.patch or [p['name'] for p in bank['patches']]
    with tempfile.TemporaryDirectory() as work:
        def one(i_name):
            i, n = i_name
            sub = os.path.join(work, str(i))
            os.mkdir(sub)
            return measure(bank, Renderer(args.ktz, args.bank, sub), n)
        with ThreadPoolExecutor(max(1, args.jobs)) as pool:
            results = list(pool.map(one, enumerate(names)))

    failures = 0
    by_category = {}
    for r in results:
        by_category.setdefault(r['category'], []).append(r)
    order = [c['name'] for c in bank.get('categories', [])] + \
        [c for c in by_category if c not in bank['by_category']]
    print(f'{"patch":24s} {"level":>7s} {"Δ":>5s} {"peak":>6s}  fold-back (dB at key)')
    for cat in order:
        rs = by_category.get(cat, [])
        levels = [r['level'] for r in rs if 'level' in r and np.isfinite(r['level'])]
        median = float(np.median(levels)) if levels else math.nan
        spread = [r['level'] - median for r in rs if r.get('name') not in FIXED
                  and np.isfinite(r.get('level', math.nan))]
        print(f'\n{cat}: {len(rs)} patches, median {median:.1f} dB, new patches '
              f'{min(spread, default=0):+.1f}..{max(spread, default=0):+.1f} dB')
        for r in rs:
            if 'level' in r and np.isfinite(r['level']):
                d = r['level'] - median
                if abs(d) > TOLERANCE_DB:
                    what = f'level {d:+.1f} dB from the median of {cat}'
                    (r['deviations'] if r['name'] in FIXED else r['problems']).append(what)
                alias = '  '.join(f'{v:+6.1f}@{key_name(k)}' for k, v, _ in r['alias'])
                print(f'{r["name"]:24s} {r["level"]:7.1f} {d:+5.1f} {r["peak"]:6.3f}  {alias}')
            else:
                print(f'{r["name"]:24s}')
            for p in r['problems']:
                print(f'    FAIL: {p}')
            for p in r['deviations']:
                print(f'    known: {p} (kept as it was)')
            failures += len(r['problems'])
    print(f'\n{len(results)} patches, {failures} problems')
    return 1 if args.check and failures else 0


if __name__ == '__main__':
    sys.exit(main())
