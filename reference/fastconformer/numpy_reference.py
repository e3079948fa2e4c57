#!/usr/bin/env python3
"""A NeMo FastConformer transducer in NumPy, written from the publisher's checkpoint layout
(model_config.yaml and the state dict's module names in a .nemo archive), for checking a
converted file against it.

  numpy_reference.py MODEL.nemo DIR TOKENS

DIR holds samples.bin (float32 audio) and features.bin (the engine's features, frame after frame).
Writes features_ref.bin (the features of the samples), encoded_ref.bin (the encoder, from the
engine's features, through the joint's encoder projection: one row per encoder frame) and
step_ref.bin (after feeding TOKENS, comma-separated, to the prediction network from a zero state:
its last output, then the joint's scores for encoder frame 0).
"""
import io
import math
import pathlib
import sys
import tarfile

import numpy as np
import torch
import yaml


def load(path):
    with tarfile.open(path) as tar:
        members = {pathlib.PurePosixPath(m.name).name: m for m in tar.getmembers() if m.isfile()}
        config = yaml.safe_load(tar.extractfile(members["model_config.yaml"]).read())
        state = torch.load(io.BytesIO(tar.extractfile(members["model_weights.ckpt"]).read()), weights_only=True)
    return config, {k: v.double().numpy() for k, v in state.items() if v.is_floating_point()}


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + eps) * w + b


def swish(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def features_of(samples, pre, t):
    rate = pre["sample_rate"]
    n_fft, hop = pre["n_fft"], int(pre["window_stride"] * rate)
    x = samples.astype(np.float64)
    x = np.concatenate([x[:1], x[1:] - pre.get("preemph", 0.97) * x[:-1]])
    win = t["preprocessor.featurizer.window"]
    window = np.zeros(n_fft)
    left = (n_fft - win.size) // 2
    window[left:left + win.size] = win
    frames = len(x) // hop
    padded = np.concatenate([np.zeros(n_fft // 2), x, np.zeros(n_fft)])
    power = np.abs(np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])) ** 2
    logmel = np.log(power @ t["preprocessor.featurizer.fb"][0].T + 2.0 ** -24)
    return (logmel - logmel.mean(0)) / (logmel.std(0, ddof=1) + 1e-5)


def conv2d(x, w, b, stride, groups=1):
    """x (C, H, W), w (O, C/groups, kh, kw), padding (k-1)/2."""
    o, _, kh, kw = w.shape
    c, h, wd = x.shape
    oh, ow = (h + 2 * (kh // 2) - kh) // stride + 1, (wd + 2 * (kw // 2) - kw) // stride + 1
    p = np.pad(x, ((0, 0), (kh // 2, kh // 2), (kw // 2, kw // 2)))
    out = np.zeros((o, oh, ow))
    for i in range(kh):
        for j in range(kw):
            patch = p[:, i:i + stride * oh:stride, j:j + stride * ow:stride]
            if groups == 1:
                out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
            else:
                out += w[:, 0, i, j][:, None, None] * patch
    return out + b[:, None, None]


def encoder(config, t, feats):
    enc = config["encoder"]
    d, heads, K = enc["d_model"], enc["n_heads"], enc["conv_kernel_size"]
    stages = int(round(math.log2(enc["subsampling_factor"])))
    e = "encoder.pre_encode."
    x = feats[None, :, :]  # one channel; time down, mel bins across
    x = np.maximum(conv2d(x, t[e + "conv.0.weight"], t[e + "conv.0.bias"], 2), 0)
    for s in range(1, stages):
        x = conv2d(x, t[e + "conv.%d.weight" % (3 * s - 1)], t[e + "conv.%d.bias" % (3 * s - 1)], 2, groups=x.shape[0])
        x = np.maximum(conv2d(x, t[e + "conv.%d.weight" % (3 * s)], t[e + "conv.%d.bias" % (3 * s)], 1), 0)
    c, frames, f = x.shape
    x = x.transpose(1, 0, 2).reshape(frames, c * f) @ t[e + "out.weight"].T + t[e + "out.bias"]
    if enc.get("xscaling", True):
        x = x * math.sqrt(d)
    positions = np.arange(frames - 1, -frames, -1, dtype=np.float64)
    div = np.exp(np.arange(0, d, 2) * -(math.log(10000.0) / d))
    pe = np.zeros((positions.size, d))
    pe[:, 0::2] = np.sin(positions[:, None] * div)
    pe[:, 1::2] = np.cos(positions[:, None] * div)
    dk = d // heads
    for i in range(enc["n_layers"]):
        L = "encoder.layers.%d." % i

        def ln(name, v):
            return layer_norm(v, t[L + name + ".weight"], t[L + name + ".bias"])

        def ff(n, v):
            p = L + "feed_forward%d." % n
            h = swish(v @ t[p + "linear1.weight"].T + t[p + "linear1.bias"])
            return h @ t[p + "linear2.weight"].T + t[p + "linear2.bias"]

        x = x + 0.5 * ff(1, ln("norm_feed_forward1", x))
        h = ln("norm_self_att", x)
        a = L + "self_attn."
        q, k, v = [(h @ t[a + "linear_%s.weight" % n].T + t[a + "linear_%s.bias" % n]).reshape(frames, heads, dk)
                   for n in "qkv"]
        p = (pe @ t[a + "linear_pos.weight"].T).reshape(-1, heads, dk)
        ac = np.einsum("ihd,jhd->hij", q + t[a + "pos_bias_u"], k)
        full = np.einsum("ihd,phd->hip", q + t[a + "pos_bias_v"], p)
        # Row i, column j reads the position i - j, which the table holds at T - 1 - i + j.
        idx = (frames - 1) - np.arange(frames)[:, None] + np.arange(frames)[None, :]
        bd = np.take_along_axis(full, np.broadcast_to(idx, (heads, frames, frames)), axis=2)
        s = (ac + bd) / math.sqrt(dk)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        o = np.einsum("hij,jhd->ihd", s, v).reshape(frames, d)
        x = x + o @ t[a + "linear_out.weight"].T + t[a + "linear_out.bias"]
        h = ln("norm_conv", x)
        cv = L + "conv."
        h = h @ t[cv + "pointwise_conv1.weight"][:, :, 0].T + t[cv + "pointwise_conv1.bias"]
        h = h[:, :d] * sigmoid(h[:, d:])
        padded = np.pad(h, ((K // 2, K // 2), (0, 0)))
        w = t[cv + "depthwise_conv.weight"][:, 0, :]
        h = np.stack([(padded[j:j + K] * w.T).sum(0) for j in range(frames)]) + t[cv + "depthwise_conv.bias"]
        bn = cv + "batch_norm."
        h = (h - t[bn + "running_mean"]) / np.sqrt(t[bn + "running_var"] + 1e-5) * t[bn + "weight"] + t[bn + "bias"]
        h = swish(h) @ t[cv + "pointwise_conv2.weight"][:, :, 0].T + t[cv + "pointwise_conv2.bias"]
        x = x + h
        x = x + 0.5 * ff(2, ln("norm_feed_forward2", x))
        x = ln("norm_out", x)
    return x


def main(nemo, folder, tokens):
    folder = pathlib.Path(folder)
    config, t = load(nemo)
    samples = np.fromfile(folder / "samples.bin", dtype="<f4")
    features_of(samples, config["preprocessor"], t).astype("<f4").tofile(folder / "features_ref.bin")
    mels = config["preprocessor"]["features"]
    feats = np.fromfile(folder / "features.bin", dtype="<f4").astype(np.float64).reshape(-1, mels)
    enc = encoder(config, t, feats) @ t["joint.enc.weight"].T + t["joint.enc.bias"]
    enc.astype("<f4").tofile(folder / "encoded_ref.bin")

    prednet = config["decoder"]["prednet"]
    P, layers = prednet["pred_hidden"], prednet["pred_rnn_layers"]
    blank = t["decoder.prediction.embed.weight"].shape[0] - 1
    h = [np.zeros(P) for _ in range(layers)]
    c = [np.zeros(P) for _ in range(layers)]
    out = np.zeros(P)
    for token in tokens:
        # The start symbol is the blank, which feeds zeros.
        x = np.zeros(P) if token == blank else t["decoder.prediction.embed.weight"][token]
        for k in range(layers):
            r = "decoder.prediction.dec_rnn.lstm."
            g = (t[r + "weight_ih_l%d" % k] @ x + t[r + "bias_ih_l%d" % k] +
                 t[r + "weight_hh_l%d" % k] @ h[k] + t[r + "bias_hh_l%d" % k])
            i_, f_, g_, o_ = np.split(g, 4)
            c[k] = sigmoid(f_) * c[k] + sigmoid(i_) * np.tanh(g_)
            h[k] = sigmoid(o_) * np.tanh(c[k])
            x = h[k]
        out = x
    joint = np.maximum(enc[0] + out @ t["joint.pred.weight"].T + t["joint.pred.bias"], 0)
    last = "joint.joint_net.2." if "joint.joint_net.2.weight" in t else "joint.joint_net.1."
    scores = joint @ t[last + "weight"].T + t[last + "bias"]
    np.concatenate([out, scores]).astype("<f4").tofile(folder / "step_ref.bin")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], [int(v) for v in sys.argv[3].split(",")])
