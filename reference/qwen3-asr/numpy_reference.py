#!/usr/bin/env python3
"""Qwen3-ASR in NumPy, written from the publisher's checkpoint layout (thinker.* tensors,
config.json, preprocessor_config.json), for checking a converted file against it.

  numpy_reference.py CHECKPOINT DIR STEPS

DIR holds samples.bin (float32 audio), features.bin (the engine's log-mel frames, frame after
frame) and prompt.txt (the prompt's token ids). Writes features_ref.bin (log-mel frames of the
samples), encoded_ref.bin (the audio tower's output for the engine's features) and prints the
ids of greedy decoding, STEPS at most, from the prompt with this encoder's audio rows.
"""
import json
import math
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
from checkpoint import read_checkpoint  # noqa: E402

erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f * 3.0 / 200.0, 15.0 + 27.0 * np.log(np.maximum(f, 1e-9) / 1000.0) / np.log(6.4))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.power(6.4, (m - 15.0) / 27.0))


def features_of(samples, rate, n_fft, hop, mels, min_samples):
    """Whisper's log-mel frames: centred frames of a periodic Hann window, power spectrum, Slaney
    mel filters with unit area, log10 floored at 1e-10, clipped 8 below the peak, (x + 4) / 4."""
    x = np.zeros(max(len(samples), min_samples))
    x[:len(samples)] = samples
    padded = np.pad(x, (n_fft // 2, n_fft // 2), mode="reflect")
    frames = len(x) // hop
    window = np.hanning(n_fft + 1)[:-1]
    spectrum = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])
    power = np.abs(spectrum) ** 2
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(rate / 2.0), mels + 2))
    bank = np.zeros((mels, freqs.size))
    for m in range(mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        bank[m] = np.clip(np.minimum(up, down), 0.0, None) * 2.0 / (hi - lo)
    logmel = np.log10(np.maximum(power @ bank.T, 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    return (logmel + 4.0) / 4.0


def conv2d_s2(x, w, b):
    """x (C, H, W), w (O, C, 3, 3): stride 2, padding 1."""
    c, h, wd = x.shape
    oh, ow = (h - 1) // 2 + 1, (wd - 1) // 2 + 1
    p = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    out = np.zeros((w.shape[0], oh, ow))
    for i in range(3):
        for j in range(3):
            patch = p[:, i:i + 2 * oh:2, j:j + 2 * ow:2]
            out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return out + b[:, None, None]


def sinusoids(length, channels, timescale=10000.0):
    inc = math.log(timescale) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def encoder(t, audio, feats):
    a = "thinker.audio_tower."
    chunk = 2 * audio["n_window"]
    d, heads = audio["d_model"], audio["encoder_attention_heads"]
    rows, window_of = [], []
    per_window = audio["n_window_infer"] // chunk
    for start in range(0, feats.shape[0], chunk):
        part = feats[start:start + chunk]
        valid = part.shape[0]
        x = np.zeros((1, feats.shape[1], chunk))
        x[0, :, :valid] = part.T  # mel bins down, time across
        for k in (1, 2, 3):
            x = gelu(conv2d_s2(x, t[a + "conv2d%d.weight" % k], t[a + "conv2d%d.bias" % k]))
            valid = (valid - 1) // 2 + 1
        ch, f, time = x.shape
        flat = x.transpose(2, 0, 1).reshape(time, ch * f)  # each position: channel after channel
        y = flat @ t[a + "conv_out.weight"].T + sinusoids(time, d)
        rows.append(y[:valid])
        window_of += [start // chunk // per_window] * valid
    x = np.concatenate(rows)
    # Attention stays inside each window of n_window_infer frames.
    window_of = np.array(window_of)
    apart = np.where(window_of[:, None] == window_of[None, :], 0.0, -np.inf)
    hd = d // heads
    for i in range(audio["encoder_layers"]):
        p = a + "layers.%d." % i
        h = layer_norm(x, t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"])
        q, k, v = [(h @ t[p + "self_attn.%s_proj.weight" % n].T + t[p + "self_attn.%s_proj.bias" % n])
                   .reshape(-1, heads, hd).transpose(1, 0, 2) for n in "qkv"]
        s = q @ k.transpose(0, 2, 1) / math.sqrt(hd) + apart
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        o = (s @ v).transpose(1, 0, 2).reshape(-1, d)
        x = x + o @ t[p + "self_attn.out_proj.weight"].T + t[p + "self_attn.out_proj.bias"]
        h = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"])
        x = x + gelu(h @ t[p + "fc1.weight"].T + t[p + "fc1.bias"]) @ t[p + "fc2.weight"].T + t[p + "fc2.bias"]
    x = layer_norm(x, t[a + "ln_post.weight"], t[a + "ln_post.bias"])
    x = gelu(x @ t[a + "proj1.weight"].T + t[a + "proj1.bias"])
    return x @ t[a + "proj2.weight"].T + t[a + "proj2.bias"]


def rope(x, theta):
    """x (heads, n, hd): the halves of each head turned by position (rotate-half form)."""
    n, hd = x.shape[1], x.shape[2]
    inv = theta ** (-np.arange(0, hd, 2) / hd)
    ang = np.arange(n)[:, None] * inv[None, :]
    cos, sin = np.cos(np.concatenate([ang, ang], -1)), np.sin(np.concatenate([ang, ang], -1))
    half = np.concatenate([-x[..., hd // 2:], x[..., :hd // 2]], -1)
    return x * cos + half * sin


def decoder_logits(t, text, rows):
    m = "thinker.model."
    nh, nkv, hd = text["num_attention_heads"], text["num_key_value_heads"], text["head_dim"]
    eps, theta = text["rms_norm_eps"], text["rope_theta"]
    x = rows
    n = x.shape[0]
    mask = np.triu(np.full((n, n), -np.inf), 1)
    for i in range(text["num_hidden_layers"]):
        p = m + "layers.%d." % i
        h = rms_norm(x, t[p + "input_layernorm.weight"], eps)
        q = (h @ t[p + "self_attn.q_proj.weight"].T).reshape(n, nh, hd).transpose(1, 0, 2)
        k = (h @ t[p + "self_attn.k_proj.weight"].T).reshape(n, nkv, hd).transpose(1, 0, 2)
        v = (h @ t[p + "self_attn.v_proj.weight"].T).reshape(n, nkv, hd).transpose(1, 0, 2)
        q = rope(rms_norm(q, t[p + "self_attn.q_norm.weight"], eps), theta)
        k = rope(rms_norm(k, t[p + "self_attn.k_norm.weight"], eps), theta)
        k, v = np.repeat(k, nh // nkv, 0), np.repeat(v, nh // nkv, 0)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(hd) + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        o = (s @ v).transpose(1, 0, 2).reshape(n, nh * hd)
        x = x + o @ t[p + "self_attn.o_proj.weight"].T
        h = rms_norm(x, t[p + "post_attention_layernorm.weight"], eps)
        g, u = h @ t[p + "mlp.gate_proj.weight"].T, h @ t[p + "mlp.up_proj.weight"].T
        x = x + (g / (1.0 + np.exp(-g)) * u) @ t[p + "mlp.down_proj.weight"].T
    x = rms_norm(x, t[m + "norm.weight"], eps)
    head = t[m + "embed_tokens.weight"]
    if not text.get("tie_word_embeddings", False):
        head = t.get("thinker.lm_head.weight", head)
    return x[-1] @ head.T


def main(checkpoint, folder, steps):
    checkpoint, folder = pathlib.Path(checkpoint), pathlib.Path(folder)
    config = json.loads((checkpoint / "config.json").read_text())["thinker_config"]
    audio, text = config["audio_config"], config["text_config"]
    pre = json.loads((checkpoint / "preprocessor_config.json").read_text())
    t = {name: tensor.numpy().astype(np.float64) for name, tensor in read_checkpoint(checkpoint)[0].items()}
    samples = np.fromfile(folder / "samples.bin", dtype="<f4").astype(np.float64)
    rate = pre.get("sampling_rate", 16000)
    ref = features_of(samples, rate, pre["n_fft"], pre["hop_length"], pre["feature_size"], rate // 2)
    ref.astype("<f4").tofile(folder / "features_ref.bin")
    feats = np.fromfile(folder / "features.bin", dtype="<f4").astype(np.float64).reshape(-1, audio["num_mel_bins"])
    encoded = encoder(t, audio, feats)
    encoded.astype("<f4").tofile(folder / "encoded_ref.bin")

    ids = [int(v) for v in (folder / "prompt.txt").read_text().split()]
    audio_id = config["audio_token_id"]
    embed = t["thinker.model.embed_tokens.weight"]
    rows, at = [], 0
    for i in ids:
        if i == audio_id:
            rows.append(encoded[at])
            at += 1
        else:
            rows.append(embed[i])
    assert at == encoded.shape[0], (at, encoded.shape)
    eos = json.loads((checkpoint / "generation_config.json").read_text())["eos_token_id"]
    out = []
    x = np.stack(rows)
    for _ in range(steps):
        token = int(np.argmax(decoder_logits(t, text, x)))
        out.append(token)
        if token in eos:
            break
        x = np.concatenate([x, embed[token][None, :]])
    print(" ".join(str(v) for v in out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
