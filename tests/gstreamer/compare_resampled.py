"""Compares two resamplings of one render: interleaved stereo 32-bit float raw
files at the same rate.

    compare_resampled.py RATE TESTED.raw REFERENCE.raw

Two good resamplers agree in their passband, but not exactly in time: one
may keep a fraction of a sample of delay (audioresample from 44100 to 48000
keeps 0.14 of an output sample at its default quality, 0.03 at its best). So the comparison measures the
delay between the two from the phase of their cross-spectrum (100 Hz to
8 kHz), which must be under half a sample (a lost or repeated sample, or a
buffer out of place, moves it by one or more), takes it out, and then
requires the two to agree below 18 kHz, well inside both passbands, to
within 80 dB of the signal (measured on the example song: 99 dB at
audioresample's default quality, 122 dB at its best; one sample lost gives
24 dB). Above 18 kHz the filters' transition bands differ by design. The
comparison takes 11 s from the middle, faded in and out; the lengths must
agree within one sample.
"""
import sys

import numpy as np

MAX_DELAY = 0.5  # output samples
PASSBAND = 18000.0  # Hz
MIN_AGREEMENT_DB = 80.0
WINDOW = 1 << 19


def main():
    rate = float(sys.argv[1])
    tested = np.fromfile(sys.argv[2], dtype="<f4").reshape(-1, 2).astype(np.float64)
    reference = np.fromfile(sys.argv[3], dtype="<f4").reshape(-1, 2).astype(np.float64)
    if abs(len(tested) - len(reference)) > 1:
        print(f"FAIL: {len(tested)} samples against {len(reference)}")
        return 1
    # A window of 2^19 samples (11 s at 48000) from the middle, faded in
    # and out so that its ends do not count.
    n = min(len(tested), len(reference), WINDOW)
    start = (min(len(tested), len(reference)) - n) // 2
    fade = np.hanning(n)
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    status = 0
    for channel, name in enumerate(("left", "right")):
        a = np.fft.rfft(tested[start:start + n, channel] * fade)
        b = np.fft.rfft(reference[start:start + n, channel] * fade)
        band = (freq > 100) & (freq < 8000)
        cross = a[band] * np.conj(b[band])
        weight = np.abs(cross)
        # phase = -2 pi f delay / rate, fitted through the origin, weighted by energy
        delay = (-(np.angle(cross) * weight * freq[band]).sum() /
                 (weight * freq[band] ** 2).sum() * rate / (2 * np.pi))
        aligned = a * np.exp(2j * np.pi * freq * delay / rate)
        low = freq < PASSBAND
        error = (np.abs(aligned[low] - b[low]) ** 2).sum()
        signal = (np.abs(b[low]) ** 2).sum()
        agreement = 10 * np.log10(signal / error) if error > 0 else float("inf")
        print(f"{name}: delay {delay:+.4f} samples, below {PASSBAND:.0f} Hz "
              f"the two agree to {agreement:.1f} dB")
        if abs(delay) >= MAX_DELAY:
            print(f"FAIL: {name} is {delay:+.4f} samples off the reference")
            status = 1
        if agreement < MIN_AGREEMENT_DB:
            print(f"FAIL: {name} agrees to {agreement:.1f} dB, less than {MIN_AGREEMENT_DB:.0f}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
