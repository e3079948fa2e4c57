#!/usr/bin/env python3
"""Double-precision PyTorch reference of the Irodori-TTS codec.

Reads the codec's tensors (FOLDER/NAME.f32, raw little-endian floats in ggml order), the
latent frames (latents.f32) and the samples (samples.f32), and writes the whole sequence
decoded in one pass (decoded_ref.f32) and the samples encoded in chunks with 8 frames of
context (encoded_ref.f32).

usage: irodori_codec_reference.py FOLDER CONFIG.json
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)


def main():
    folder, config = sys.argv[1], json.load(open(sys.argv[2]))
    shapes = config["shapes"]

    def tensor(name):
        data = np.fromfile(os.path.join(folder, name + ".f32"), dtype="<f4").astype(np.float64)
        # ggml lists the fastest axis first; numpy wants it last.
        return torch.from_numpy(data.reshape(list(reversed(shapes[name]))))

    def conv_weight(name):  # (K, Cout, Cin) -> (Cout, Cin, K)
        return tensor(name).permute(1, 2, 0)

    def conv(x, prefix, dilation=1):
        w = conv_weight(prefix + ".weight")
        taps = w.shape[2]
        return F.conv1d(x, w, tensor(prefix + ".bias"), padding=dilation * (taps - 1) // 2, dilation=dilation)

    def snake(x, prefix):
        a = tensor(prefix + ".alpha").view(1, -1, 1)
        b = tensor(prefix + ".inv_alpha").view(1, -1, 1)
        return x + b * torch.sin(a * x) ** 2

    def residual_units(x, prefix):
        for j, d in enumerate((1, 3, 9)):
            r = "%s.res.%d" % (prefix, j)
            y = conv(snake(x, r + ".snake1"), r + ".conv1", d)
            y = conv(snake(y, r + ".snake2"), r + ".conv2", 1)
            x = x + y
        return x

    def down(x, prefix, r):
        # Kernel 2r, stride r, padding r/2; .first holds taps 0..r-1, .second taps r..2r-1,
        # each as (output, tap-major rows of input channels).
        c = x.shape[1]
        first = tensor(prefix + ".first").view(2 * c, r, c).permute(0, 2, 1)
        second = tensor(prefix + ".second").view(2 * c, r, c).permute(0, 2, 1)
        w = torch.cat([first, second], dim=2)
        return F.conv1d(x, w, tensor(prefix + ".bias"), stride=r, padding=r // 2)

    def up(x, prefix, r):
        w = tensor(prefix + ".weight").permute(2, 1, 0)  # (Cin, Cout, 2r)
        return F.conv_transpose1d(x, w, tensor(prefix + ".bias"), stride=r, padding=r // 2)

    def decoder(latents):
        x = latents.t().unsqueeze(0)  # (1, Z, T)
        x = conv(x, "codec.dec.in_proj")
        x = conv(x, "codec.dec.conv_in")
        for i, r in enumerate(config["decoder_rates"]):
            b = "codec.dec.blk.%d" % i
            x = up(snake(x, b + ".snake"), b + ".up", r)
            x = residual_units(x, b)
        x = conv(snake(x, "codec.dec.out_snake"), "codec.dec.conv_out")
        return torch.tanh(x).flatten()

    def encoder(samples):
        x = samples.view(1, 1, -1)
        x = conv(x, "codec.enc.conv_in")
        for i, r in enumerate(config["encoder_rates"]):
            b = "codec.enc.blk.%d" % i
            x = residual_units(x, b)
            x = down(snake(x, b + ".snake"), b + ".down", r)
        x = conv(snake(x, "codec.enc.snake"), "codec.enc.conv_out")
        w = tensor("codec.bottleneck.mean.weight")  # (Z, Wo)
        return (w @ x[0] + tensor("codec.bottleneck.mean.bias").view(-1, 1)).t()  # (frames, Z)

    z, hop = config["latent_dim"], config["hop_length"]
    latents = torch.from_numpy(np.fromfile(os.path.join(folder, "latents.f32"), dtype="<f4").astype(np.float64))
    decoder(latents.view(-1, z)).numpy().astype("<f4").tofile(os.path.join(folder, "decoded_ref.f32"))

    samples = np.fromfile(os.path.join(folder, "samples.f32"), dtype="<f4").astype(np.float64)
    n = len(samples)
    if n % hop:
        pad = hop - n % hop
        samples = np.concatenate([samples, samples[n - 2 - np.arange(pad)]])
    samples = torch.from_numpy(samples)
    frames, chunk = len(samples) // hop, config["chunk_frames"]
    out = torch.zeros(frames, z)
    for q in range(0, frames, chunk):
        m = min(q + chunk, frames)
        lo, hi = max(q - 8, 0), min(m + 8, frames)
        out[q:m] = encoder(samples[lo * hop:hi * hop])[q - lo:m - lo]
    out.numpy().astype("<f4").tofile(os.path.join(folder, "encoded_ref.f32"))


if __name__ == "__main__":
    main()
