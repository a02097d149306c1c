#!/usr/bin/env python3
"""Reference log-mel features for the Cohere front end, computed in double precision with
numpy and scipy, for comparison with the C++ implementation.

  cohere-mel-reference.py IN.f32 OUT.f32 [IN.f32 OUT.f32 ...] SAMPLE_RATE WIN HOP N_MELS F_MIN
                          F_MAX PREEMPH MAG_POWER LOG_GUARD CMVN_EPS

IN.f32 holds raw little-endian float32 samples. OUT.f32 receives the frame count T, the
valid frame count V (both as float32) and then N_MELS rows of T float32 values. Several inputs
are taken in one run: starting Python with numpy and scipy costs more than the features.
"""
import sys

import numpy as np
from scipy.signal import get_window


def hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    return np.where(hz < 1000.0, hz * 3.0 / 200.0,
                    15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / (np.log(6.4) / 27.0))


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    return np.where(mel < 15.0, mel * 200.0 / 3.0,
                    1000.0 * np.exp((mel - 15.0) * (np.log(6.4) / 27.0)))


def filterbank(sr, n_fft, n_mels, f_min, f_max):
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2))
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (freqs - lower) / np.maximum(centre - lower, 1e-10)
    falling = (upper - freqs) / np.maximum(upper - centre, 1e-10)
    weights = np.where(freqs <= centre, rising, falling)
    weights = np.where((freqs >= lower) & (freqs <= upper), weights, 0.0)
    width = (upper - lower)[:, 0]
    return weights * np.where(width <= 1e-10, 2e10, 2.0 / np.where(width <= 1e-10, 1.0, width))[:, None]


def main():
    files, settings = sys.argv[1:-10], sys.argv[-10:]
    if len(files) < 2 or len(files) % 2:
        sys.exit(__doc__)
    for src, dst in zip(files[::2], files[1::2]):
        features(src, dst, *settings)


def features(src, dst, sr, win, hop, n_mels, f_min, f_max, preemph, power, guard, eps):
    sr, win, hop, n_mels = int(sr), int(win), int(hop), int(n_mels)
    f_min, f_max, preemph = float(f_min), float(f_max), float(preemph)
    power, guard, eps = float(power), float(guard), float(eps)
    x = np.fromfile(src, dtype="<f4").astype(np.float64)
    n = len(x)
    if preemph != 0 and n >= 2:
        x = np.concatenate([x[:1], x[1:] - preemph * x[:-1]])
    n_fft = 1 << int(np.ceil(np.log2(win)))
    window = np.zeros(n_fft)
    start = (n_fft - win) // 2
    window[start:start + win] = get_window("hann", win, fftbins=False)
    padded = np.concatenate([np.zeros(n_fft // 2), x, np.zeros(n_fft // 2)])
    frames = (len(padded) - n_fft) // hop + 1
    spec = np.empty((n_fft // 2 + 1, frames))
    for t in range(frames):
        spectrum = np.fft.rfft(padded[t * hop:t * hop + n_fft] * window)
        spec[:, t] = np.abs(spectrum) ** power
    mel = np.log(filterbank(sr, n_fft, n_mels, f_min, f_max) @ spec + guard)
    valid = n // hop
    if valid > 1:
        part = mel[:, :valid]
        std = part.std(axis=1, ddof=1)
        std = np.where(np.isfinite(std), std, 0.0)
        mel[:, :valid] = (part - part.mean(axis=1, keepdims=True)) / (std + eps)[:, None]
    mel[:, max(valid, 0):] = 0.0
    header = np.array([frames, valid], dtype="<f4")
    np.concatenate([header, mel.astype("<f4").ravel()]).astype("<f4").tofile(dst)


if __name__ == "__main__":
    main()
