"""The Silero VAD network in PyTorch, for checking the engine's graph on the same weights.

Usage: silero_vad_reference.py MODEL.gguf WINDOWS.f32 OUT.f32
WINDOWS holds windows of context_size + chunk_size float32 samples end to end; OUT receives
one probability per window followed by the last h and c, all float32.
"""
import pathlib
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "reference" / "common"))
from gguf_file import read_gguf  # noqa: E402

# The networks are tiny: one thread is fastest, and a pool of threads that spin at each
# step crawls on a machine that other work keeps busy.
torch.set_num_threads(1)


def main(model_path, windows_path, out_path):
    keys, t = read_gguf(model_path)
    w = {name: torch.from_numpy(array.copy()) for name, array in t.items()}
    width = keys["silero-vad.context_size"] + keys["silero-vad.chunk_size"]
    n_fft = keys["silero-vad.stft.n_fft"]
    hop = keys["silero-vad.stft.hop_length"]
    reflect = keys["silero-vad.stft.reflect"]
    strides = keys["silero-vad.encoder.strides"]
    padding = keys["silero-vad.encoder.padding"]
    windows = torch.from_numpy(np.fromfile(windows_path, dtype="<f4").reshape(-1, width).copy())

    hidden = w["lstm.hh.weight"].shape[1]
    cell = torch.nn.LSTMCell(w["lstm.ih.weight"].shape[1], hidden)
    with torch.no_grad():
        cell.weight_ih.copy_(w["lstm.ih.weight"])
        cell.weight_hh.copy_(w["lstm.hh.weight"])
        cell.bias_ih.copy_(w["lstm.bias"])
        cell.bias_hh.zero_()
    bins = n_fft // 2 + 1
    h = torch.zeros(1, hidden)
    c = torch.zeros(1, hidden)
    out = []
    with torch.no_grad():
        for window in windows:
            x = F.pad(window.view(1, 1, -1), (0, reflect), mode="reflect")
            spectrum = F.conv1d(x, w["stft.basis"].view(n_fft + 2, 1, n_fft), stride=hop)
            x = torch.sqrt(spectrum[:, :bins] ** 2 + spectrum[:, bins:] ** 2)
            for n in range(len(strides)):
                x = F.relu(F.conv1d(x, w["encoder.%d.weight" % n], w["encoder.%d.bias" % n],
                                    stride=strides[n], padding=padding[n]))
            h, c = cell(x.view(1, -1), (h, c))
            logit = F.linear(F.relu(h), w["decoder.weight"], w["decoder.bias"])
            out.append(torch.sigmoid(logit).item())
    values = np.concatenate([np.array(out, dtype=np.float32), h.numpy().ravel(), c.numpy().ravel()])
    values.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
