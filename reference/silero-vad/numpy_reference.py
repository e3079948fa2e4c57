#!/usr/bin/env python3
"""Silero VAD's 16 kHz network in NumPy, written from the authors' checkpoint layout
(silero_vad_16k.safetensors), for checking a converted file against it.

  numpy_reference.py silero_vad_16k.safetensors SAMPLES.bin OUT.bin

Writes one speech probability per window of 512 new samples (each with the 64 before it, zeros
before the start and after the end), the LSTM state carried from window to window.
"""
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
from checkpoint import read_safetensors_header  # noqa: E402

CHUNK, CONTEXT, HOP, REFLECT = 512, 64, 128, 64


def conv1d(x, w, b, stride):
    """x (C, T), w (O, C, 3), padding 1."""
    p = np.pad(x, ((0, 0), (1, 1)))
    frames = (x.shape[1] - 1) // stride + 1
    return np.stack([np.einsum("ock,ck->o", w, p[:, j * stride:j * stride + 3]) for j in range(frames)], 1) + b[:, None]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def main(model, samples_path, out_path):
    t = {n: v.numpy().astype(np.float64) for n, v in read_safetensors_header(model).items()}
    samples = np.fromfile(samples_path, dtype="<f4").astype(np.float64)
    basis = t["stft_conv.weight"][:, 0, :]
    n_fft = basis.shape[1]
    bins = n_fft // 2 + 1
    hidden = t["lstm_cell.weight_hh"].shape[1]
    h, c = np.zeros(hidden), np.zeros(hidden)
    out = []
    for k in range(-(-len(samples) // CHUNK)):
        window = np.zeros(CONTEXT + CHUNK)
        for i in range(CONTEXT + CHUNK):
            s = k * CHUNK - CONTEXT + i
            if 0 <= s < len(samples):
                window[i] = samples[s]
        x = np.concatenate([window, window[-2:-REFLECT - 2:-1]])  # reflected after the end only
        frames = (len(x) - n_fft) // HOP + 1
        stft = np.stack([basis @ x[f * HOP:f * HOP + n_fft] for f in range(frames)], 1)
        x = np.sqrt(stft[:bins] ** 2 + stft[bins:] ** 2)
        for n, stride in zip(range(1, 5), (1, 2, 2, 1)):
            x = np.maximum(conv1d(x, t["conv%d.weight" % n], t["conv%d.bias" % n], stride), 0.0)
        probabilities = []
        for f in range(x.shape[1]):
            g = t["lstm_cell.weight_ih"] @ x[:, f] + t["lstm_cell.bias_ih"] + \
                t["lstm_cell.weight_hh"] @ h + t["lstm_cell.bias_hh"]
            i_, f_, g_, o_ = np.split(g, 4)
            c = sigmoid(f_) * c + sigmoid(i_) * np.tanh(g_)
            h = sigmoid(o_) * np.tanh(c)
            y = t["final_conv.weight"][0, :, 0] @ np.maximum(h, 0.0) + t["final_conv.bias"][0]
            probabilities.append(sigmoid(y))
        out.append(np.mean(probabilities))
    np.asarray(out, dtype="<f4").tofile(out_path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
