"""NumPy reference of the drama3 codec in double precision, over the tensors a test wrote.

Usage: drama3_codec_reference.py FOLDER CONFIG.json
The folder holds every tensor as NAME.f32 (float32, ggml order) and the inputs the config
names; results are written back into the folder as float32 (or int32 for codes).
Arrays here are (frames, width): row t is frame t.
"""
import json
import math
import os
import sys

import numpy as np

# The one BF16 rounding, beside the converters' reader, imported without a compiled copy.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "reference", "common"))
from safetensors import bf16_round  # noqa: E402

folder = sys.argv[1]
cfg = json.load(open(sys.argv[2]))


def tensor(name):
    shape = cfg["shapes"][name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return a.reshape(list(reversed(shape)))


def read(name, width):
    a = np.fromfile(f"{folder}/{name}", dtype=np.float32).astype(np.float64)
    return a.reshape(-1, width)


def write(name, a, dtype=np.float32):
    np.asarray(a, dtype=dtype).tofile(f"{folder}/{name}")


def linear(x, p):
    return x @ tensor(p + ".weight").T + tensor(p + ".bias")


def causal_conv(x, p, dilation):
    w = tensor(p + ".weight")  # (K, out, in)
    k = w.shape[0]
    pad = dilation * (k - 1)
    xp = np.concatenate([np.zeros((pad, x.shape[1])), x])
    t = x.shape[0]
    y = np.zeros((t, w.shape[1]))
    for tap in range(k):
        y += xp[tap * dilation: tap * dilation + t] @ w[tap].T
    return y + tensor(p + ".bias")


erf = np.vectorize(math.erf)


def convnext(x, p):
    dw = tensor(p + ".dwconv.weight")  # (K, w)
    k = dw.shape[0]
    t = x.shape[0]
    xp = np.concatenate([np.zeros((k - 1, x.shape[1])), x])
    y = sum(xp[tap: tap + t] * dw[tap] for tap in range(k)) + tensor(p + ".dwconv.bias")
    mean = y.mean(axis=1, keepdims=True)
    var = ((y - mean) ** 2).mean(axis=1, keepdims=True)
    y = (y - mean) / np.sqrt(var + 1e-6) * tensor(p + ".norm.weight") + tensor(p + ".norm.bias")
    y = linear(y, p + ".pw1")
    y = 0.5 * y * (1.0 + erf(y / math.sqrt(2.0)))
    y = linear(y, p + ".pw2")
    return x + y * tensor(p + ".gamma")


def frame_upsample(x, p, n):
    w = tensor(p + ".weight")  # (N, out, in)
    y = np.zeros((x.shape[0] * n, w.shape[1]))
    for t in range(x.shape[0]):
        for k in range(n):
            y[t * n + k] = w[k] @ x[t]
    return y + tensor(p + ".bias")


def transposed_conv(x, p, n):
    w = tensor(p + ".weight")  # (2N, out, in)
    y = np.zeros((x.shape[0] * n, w.shape[1]))
    for t in range(x.shape[0]):
        for k in range(n):
            y[t * n + k] = w[k] @ x[t] + (w[n + k] @ x[t - 1] if t > 0 else 0.0)
    return y + tensor(p + ".bias")


def strided_conv(x, p, n):
    first = tensor(p + ".first")
    second = tensor(p + ".second")
    xp = np.concatenate([np.zeros((n, x.shape[1])), x])
    groups = [xp[j * n:(j + 1) * n].reshape(-1) for j in range(xp.shape[0] // n)]
    y = np.stack([first @ groups[j] + second @ groups[j + 1] for j in range(len(groups) - 1)])
    return y + tensor(p + ".bias")


def snake(x, p):
    return x + tensor(p + ".inv_alpha") * np.sin(tensor(p + ".alpha") * x) ** 2


def rms(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=1, keepdims=True) + eps) * w


def rope(x, positions, theta):
    # x (rows, heads, d); interleaved pairs (2i, 2i + 1), tables in float32 rounded to bf16.
    d = x.shape[2]
    i = np.arange(d // 2, dtype=np.float32)
    inv = np.float32(1.0) / np.power(np.float32(theta), (np.float32(2) * i) / np.float32(d))
    angle = np.asarray(positions, dtype=np.float32)[:, None] * inv[None, :]
    c = bf16_round(np.cos(angle)).astype(np.float64)[:, None, :]
    s = bf16_round(np.sin(angle)).astype(np.float64)[:, None, :]
    e, o = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = e * c - o * s
    out[..., 1::2] = o * c + e * s
    return out


def transformer(x, p, keys, position, caches):
    k = cfg["transformers"][keys]
    heads, d, window, theta, eps = k["heads"], k["head_dim"], k["window"], k["rope_base"], k["norm_eps"]
    t = x.shape[0]
    cached = 0 if caches is None or caches[0] is None else caches[0].shape[0]
    new_caches = []
    for i in range(k["layers"]):
        b = f"{p}.blk.{i}."
        h0 = x if cached == 0 else np.concatenate([caches[i], x])
        keep = min(cached + t, window - 1)
        new_caches.append(h0[h0.shape[0] - keep:] if keep > 0 else None)
        a = rms(h0, tensor(b + "attn_norm"), eps)
        q = (a[cached:] @ tensor(b + "attn_q").T).reshape(t, heads, d)
        kk = (a @ tensor(b + "attn_k").T).reshape(cached + t, heads, d)
        v = (a @ tensor(b + "attn_v").T).reshape(cached + t, heads, d)
        q = rope(q, np.arange(position, position + t), theta)
        kk = rope(kk, np.arange(position - cached, position + t), theta)
        o = np.zeros((t, heads, d))
        for r in range(t):
            row = cached + r
            js = [j for j in range(cached + t) if 0 <= row - j < window]
            for hh in range(heads):
                s = np.array([q[r, hh] @ kk[j, hh] for j in js]) / math.sqrt(d)
                wts = np.exp(s - s.max())
                wts /= wts.sum()
                o[r, hh] = sum(wt * v[j, hh] for wt, j in zip(wts, js))
        o = o.reshape(t, heads * d) @ tensor(b + "attn_o").T
        x = x + o * tensor(b + "attn_scale")
        f = rms(x, tensor(b + "ffn_norm"), eps)
        g = f @ tensor(b + "ffn_gate").T
        u = f @ tensor(b + "ffn_up").T
        x = x + ((g / (1.0 + np.exp(-g))) * u) @ tensor(b + "ffn_down").T * tensor(b + "ffn_scale")
    return rms(x, tensor(p + ".norm"), k["norm_eps"]), new_caches


def residual_units(x, p):
    for j, dil in enumerate((1, 3, 9)):
        u = f"{p}.res.{j}"
        t = causal_conv(snake(x, u + ".snake1"), u + ".conv1", dil)
        t = causal_conv(snake(t, u + ".snake2"), u + ".conv2", 1)
        x = x + t
    return x


def dequantize(codes, prefix, entries):
    ids = np.clip(codes, 0, entries - 1)
    return linear(tensor(prefix + "codebook")[ids], prefix + "out_proj")


def decode_windows(codes, windows):
    r = cfg["residual_codebooks"]
    position, caches, context, out = 0, None, None, []
    at = 0
    for f in windows:
        cb = [codes[k][at:at + f] for k in range(r + 1)]
        at += f
        lat = dequantize(cb[0], "codec.q.semantic.", cfg["semantic_codebook_size"])
        res = sum(dequantize(cb[i + 1], f"codec.q.residual.{i}.", cfg["codebook_size"]) for i in range(r))
        y, caches = transformer(lat + res, "codec.q.post", "quantizer", position, caches)
        g = 0 if context is None else context.shape[0]
        x = y if g == 0 else np.concatenate([context, y])
        context = x[-min(g + f, 16):]
        factors = cfg["downsample_factors"]
        for u in range(len(factors)):
            x = frame_upsample(x, f"codec.q.up.{u}.conv", factors[len(factors) - 1 - u])
            x = convnext(x, f"codec.q.up.{u}.convnext")
        x = causal_conv(x, "codec.dec.in_conv", 1)
        for b, rate in enumerate(cfg["decoder_rates"]):
            pb = f"codec.dec.blk.{b}"
            x = transposed_conv(snake(x, pb + ".snake"), pb + ".up", rate)
            x = residual_units(x, pb)
        x = causal_conv(snake(x, "codec.dec.out_snake"), "codec.dec.out_conv", 1)
        wave = np.tanh(x[:, 0])
        out.append(wave[g * cfg["hop_length"]:])
        position += f
    return np.concatenate(out)


def quantize(m):
    codes = []
    e = m
    stages = ["codec.q.semantic."] + [f"codec.q.residual.{i}." for i in range(cfg["residual_codebooks"])]
    for i, q in enumerate(stages):
        z = linear(e, q + "in_proj")
        z = z / np.maximum(np.linalg.norm(z, axis=1, keepdims=True), 1e-12)
        cb = tensor(q + "codebook")
        c = cb / np.maximum(np.linalg.norm(cb, axis=1, keepdims=True), 1e-12)
        # Nearest normalized entry: greatest cosine.
        idx = np.argmax(z @ c.T, axis=1)
        codes.append(idx)
        e = e - linear(cb[idx], q + "out_proj")
    return np.concatenate(codes)


def encode(samples):
    hop = cfg["hop_length"]
    frames = (len(samples) - 1 + hop) // hop
    x = np.zeros((frames * hop, 1))
    x[:len(samples), 0] = samples
    x = causal_conv(x, "codec.enc.in_conv", 1)
    rates = cfg["encoder_rates"]
    for o, rate in enumerate(rates):
        p = f"codec.enc.blk.{o}"
        x = residual_units(x, p)
        x = strided_conv(snake(x, p + ".snake"), p + ".down", rate)
        if o + 1 == len(rates):
            x, _ = transformer(x, p + ".tf", "encoder", 0, None)
    x = causal_conv(snake(x, "codec.enc.out_snake"), "codec.enc.out_conv", 1)
    for o, n in enumerate(cfg["downsample_factors"]):
        x = x.reshape(x.shape[0] // n, n * x.shape[1])
        x = linear(x, f"codec.q.down.{o}.conv")
        x = convnext(x, f"codec.q.down.{o}.convnext")
    x, _ = transformer(x, "codec.q.pre", "quantizer", 0, None)
    return x


for i, job in enumerate(cfg.get("blocks", [])):
    x = read(job["input"], job["width"])
    op, p, arg = job["op"], job["prefix"], job.get("arg", 0)
    y = {"linear": lambda: linear(x, p), "causal_conv": lambda: causal_conv(x, p, arg),
         "convnext": lambda: convnext(x, p), "frame_upsample": lambda: frame_upsample(x, p, arg),
         "transposed_conv": lambda: transposed_conv(x, p, arg), "strided_conv": lambda: strided_conv(x, p, arg),
         "snake": lambda: snake(x, p)}[op]()
    write(f"block_{i}.ref", y)

if "transformer" in cfg:
    job = cfg["transformer"]
    x = read(job["input"], job["width"])
    y, _ = transformer(x, job["prefix"], job["keys"], job["position"], None)
    write("transformer.ref", y)

if "decode" in cfg:
    job = cfg["decode"]
    codes = np.fromfile(f"{folder}/{job['input']}", dtype=np.int32).reshape(cfg["residual_codebooks"] + 1, -1)
    write("decode.ref", decode_windows(codes, job["windows"]))

if "quantize" in cfg:
    write("quantize.ref", quantize(read(cfg["quantize"], cfg["latent_dim"])), np.int32)

if "encode" in cfg:
    samples = np.fromfile(f"{folder}/{cfg['encode']}", dtype=np.float32).astype(np.float64)
    latents = encode(samples)
    write("latents.ref", latents)
    write("encode.ref", quantize(latents), np.int32)
