#!/usr/bin/env python3
"""Reference log-mel features for the LFM3 front end, computed in double precision with numpy
through the windowed 402 x 400 cosine/sine basis, for comparison with the C++ implementation.

  lfm3-mel-reference.py IN.f32 OUT.f32

IN.f32 holds raw little-endian float32 samples (one offline segment). OUT.f32 receives the
frame count F as float32 and then 128 rows of F float32 values (bin-major).
"""
import sys

import numpy as np

WIN, HOP, BINS, RATE = 400, 160, 128, 16000


def mel_to_hz(mel):
    return np.where(mel < 15.0, mel * 200.0 / 3.0, 1000.0 * np.exp((mel - 15.0) * np.log(6.4) / 27.0))


def filterbank():
    top_mel = 15.0 + np.log(8.0) * 27.0 / np.log(6.4)
    points = mel_to_hz(top_mel * np.arange(BINS + 2) / (BINS + 1))
    freqs = 8000.0 * np.arange(WIN // 2 + 1) / (WIN // 2)
    bank = np.zeros((BINS, WIN // 2 + 1))
    for b in range(BINS):
        lo, mid, hi = points[b], points[b + 1], points[b + 2]
        tri = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
        bank[b] = tri * 2.0 / (hi - lo)
    return bank


def main():
    samples = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    n = len(samples)
    padded = WIN if n <= WIN else WIN + -(-(n - WIN) // HOP) * HOP
    x = np.zeros(padded)
    x[:n] = samples
    frames = (padded - WIN) // HOP + 1
    j = np.arange(WIN)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * j / WIN)
    k = np.arange(WIN // 2 + 1)[:, None]
    angle = 2 * np.pi * ((k * j[None, :]) % WIN) / WIN
    basis = np.vstack([window * np.cos(angle), -window * np.sin(angle)])
    columns = np.stack([x[HOP * i:HOP * i + WIN] for i in range(frames)], axis=1)
    spectrum = basis @ columns
    power = spectrum[:WIN // 2 + 1] ** 2 + spectrum[WIN // 2 + 1:] ** 2
    energy = filterbank() @ power
    with np.errstate(divide="ignore"):
        logs = np.clip(np.log10(energy), -12.0, np.finfo(np.float32).max)
    out = np.concatenate([[frames], (logs * 0.25 + 1.0).reshape(-1)]).astype("<f4")
    out.tofile(sys.argv[2])


main()
