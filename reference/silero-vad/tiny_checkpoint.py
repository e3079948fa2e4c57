#!/usr/bin/env python3
"""Writes a small silero_vad_16k.safetensors with the authors' tensor names and stored type (F32)
and the 16 kHz model's STFT, but narrower non-square convolutions and LSTM, for the converter's
tests.

  tiny_checkpoint.py OUT.safetensors [--fault KIND]
"""
import argparse
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
from synthetic import write_safetensors  # noqa: E402

FAULTS = ["missing_tensor", "extra_tensor", "transposed", "unknown_dtype", "truncated", "basis_shape", "not_json"]
N_FFT, CHANNELS, HIDDEN = 256, [24, 16, 16, 20], 12


def tensors(seed=11):
    rng = np.random.default_rng(seed)
    n = np.arange(N_FFT)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / N_FFT)
    k = np.arange(N_FFT // 2 + 1)[:, None]
    basis = np.concatenate([np.cos(2 * np.pi * k * n / N_FFT), -np.sin(2 * np.pi * k * n / N_FFT)]) * window
    t = {"stft_conv.weight": basis[:, None, :].astype(np.float32)}
    inputs = N_FFT // 2 + 1
    for i, out in enumerate(CHANNELS):
        t["conv%d.weight" % (i + 1)] = (rng.standard_normal((out, inputs, 3)) / np.sqrt(3 * inputs)).astype(np.float32)
        t["conv%d.bias" % (i + 1)] = (0.1 * rng.standard_normal(out)).astype(np.float32)
        inputs = out
    t["lstm_cell.weight_ih"] = (rng.standard_normal((4 * HIDDEN, inputs)) / np.sqrt(inputs)).astype(np.float32)
    t["lstm_cell.weight_hh"] = (rng.standard_normal((4 * HIDDEN, HIDDEN)) / np.sqrt(HIDDEN)).astype(np.float32)
    t["lstm_cell.bias_ih"] = (0.1 * rng.standard_normal(4 * HIDDEN)).astype(np.float32)
    t["lstm_cell.bias_hh"] = (0.1 * rng.standard_normal(4 * HIDDEN)).astype(np.float32)
    t["final_conv.weight"] = rng.standard_normal((1, HIDDEN, 1)).astype(np.float32)
    t["final_conv.bias"] = np.array([0.2], np.float32)
    return t


def make(path, fault=None):
    t = tensors()
    if fault == "missing_tensor":
        del t["lstm_cell.bias_hh"]
    elif fault == "extra_tensor":
        t["conv5.weight"] = np.zeros((4, 20, 3), np.float32)
    elif fault == "transposed":
        t["conv2.weight"] = np.ascontiguousarray(t["conv2.weight"].transpose(1, 0, 2))
    elif fault == "basis_shape":
        t["stft_conv.weight"] = t["stft_conv.weight"][:-2]
    write_safetensors(path, t)
    data = pathlib.Path(path).read_bytes()
    if fault == "unknown_dtype":
        data = data.replace(b'"dtype": "F32"', b'"dtype": "I32"', 1)
    elif fault == "truncated":
        data = data[:-64]
    elif fault == "not_json":
        data = data[:8] + b"x" + data[9:]
    pathlib.Path(path).write_bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--fault", choices=FAULTS)
    a = ap.parse_args()
    make(a.output, a.fault)


if __name__ == "__main__":
    main()
