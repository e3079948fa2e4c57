#!/usr/bin/env python3
"""The Qwen3-TTS talker, code predictor and speech-tokenizer decoder evaluated in double precision
straight from a checkpoint in the publisher's layout (its tensor names, PyTorch shapes, log-scale
snake parameters and codebook sums), for the converter's tests.

  upstream_reference.py CHECKPOINT INPUTS.json OUT.bin

INPUTS gives "text" (text ids), "codec" (as many talker codes, added to the text rows),
"cp" (the code predictor's first code and its next code) and "frames" (frame-major codes for the
codec). OUT receives, as little-endian float32: the projected text rows, the talker's logits and
hidden state after the rows, the code predictor's logits of its two steps, and the samples.
"""
import json
import math
import os
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from("<Q", data)
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    out = {}
    for name, e in header.items():
        begin, end = e["data_offsets"]
        raw = data[8 + n + begin:8 + n + end]
        if e["dtype"] == "BF16":
            a = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            a = np.frombuffer(raw, {"F16": "<f2", "F32": "<f4"}[e["dtype"]])
        out[name] = a.astype(np.float64).reshape(e["shape"])
    return out


def load(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.exists(index):
        shards = sorted(set(json.load(open(index))["weight_map"].values()))
    else:
        shards = ["model.safetensors"]
    w = {}
    for s in shards:
        w.update(read_safetensors(os.path.join(folder, s)))
    return w


def silu(x):
    return x / (1.0 + np.exp(-x))


def rms(x, w, eps, axis=-1):
    return x / np.sqrt((x * x).mean(axis, keepdims=True) + eps) * w


def rope(x, theta):
    """x: (T, heads, D), rotate-half pairs (c, c + D/2), positions from 0."""
    t, _, d = x.shape
    inv = theta ** (-np.arange(0, d, 2) / d)
    ang = np.arange(t)[:, None] * inv[None, :]
    cos = np.concatenate([np.cos(ang), np.cos(ang)], -1)[:, None, :]
    sin = np.concatenate([np.sin(ang), np.sin(ang)], -1)[:, None, :]
    rotated = np.concatenate([-x[..., d // 2:], x[..., :d // 2]], -1)
    return x * cos + rotated * sin


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def attention(q, k, v, window=None):
    """q (T, h, D), k/v (T, kv, D): causal, optionally limited to the last `window` positions."""
    t, h, d = q.shape
    k = np.repeat(k, h // k.shape[1], axis=1)
    v = np.repeat(v, h // v.shape[1], axis=1)
    s = np.einsum("thd,shd->hts", q, k) / math.sqrt(d)
    i, j = np.arange(t)[:, None], np.arange(t)[None, :]
    masked = j > i
    if window is not None:
        masked |= j <= i - window
    s = np.where(masked[None], -np.inf, s)
    return np.einsum("hts,shd->thd", softmax(s), v).reshape(t, h * d)


def qwen3_decoder(w, prefix, c, x):
    nh, nkv, hd, eps, theta = (c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"],
                               c["rms_norm_eps"], c["rope_theta"])
    t = x.shape[0]
    for i in range(c["num_hidden_layers"]):
        p = "%slayers.%d." % (prefix, i)
        a = rms(x, w[p + "input_layernorm.weight"], eps)
        q = (a @ w[p + "self_attn.q_proj.weight"].T).reshape(t, nh, hd)
        k = (a @ w[p + "self_attn.k_proj.weight"].T).reshape(t, nkv, hd)
        v = (a @ w[p + "self_attn.v_proj.weight"].T).reshape(t, nkv, hd)
        q = rope(rms(q, w[p + "self_attn.q_norm.weight"], eps), theta)
        k = rope(rms(k, w[p + "self_attn.k_norm.weight"], eps), theta)
        x = x + attention(q, k, v) @ w[p + "self_attn.o_proj.weight"].T
        a = rms(x, w[p + "post_attention_layernorm.weight"], eps)
        x = x + (silu(a @ w[p + "mlp.gate_proj.weight"].T) * (a @ w[p + "mlp.up_proj.weight"].T)) @ \
            w[p + "mlp.down_proj.weight"].T
    return rms(x, w[prefix + "norm.weight"], eps)


def causal_conv(x, weight, bias, dilation=1):
    """x (C_in, T); weight Conv1d [out, in, k]."""
    out, _, k = weight.shape
    pad = (k - 1) * dilation
    xp = np.concatenate([np.zeros((x.shape[0], pad)), x], 1)
    t = x.shape[1]
    y = np.zeros((out, t))
    for j in range(k):
        y += weight[:, :, j] @ xp[:, j * dilation:j * dilation + t]
    return y + bias[:, None]


def transposed_conv(x, weight, bias, stride):
    """ConvTranspose1d [in, out, k], output trimmed on the right to T * stride."""
    cin, out, k = weight.shape
    t = x.shape[1]
    y = np.zeros((out, (t - 1) * stride + k))
    for j in range(k):
        y[:, j:j + (t - 1) * stride + 1:stride] += weight[:, :, j].T @ x
    return y[:, :t * stride] + bias[:, None]


def snake_beta(x, log_alpha, log_beta):
    a, b = np.exp(log_alpha)[:, None], np.exp(log_beta)[:, None]
    return x + 1.0 / (b + 1e-9) * np.sin(a * x) ** 2


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def codec_decode(w, c, codes):
    d = "decoder."
    q = codes.shape[1]

    def book(prefix):
        return w[prefix + "embedding_sum"] / np.maximum(w[prefix + "cluster_usage"], 1e-5)[:, None]

    first = book(d + "quantizer.rvq_first.vq.layers.0._codebook.")[codes[:, 0]].T
    rest = sum(book(d + "quantizer.rvq_rest.vq.layers.%d._codebook." % (j - 1))[codes[:, j]].T for j in range(1, q))
    z = w[d + "quantizer.rvq_first.output_proj.weight"][:, :, 0] @ first + \
        w[d + "quantizer.rvq_rest.output_proj.weight"][:, :, 0] @ rest
    x = causal_conv(z, w[d + "pre_conv.conv.weight"], w[d + "pre_conv.conv.bias"])
    p = d + "pre_transformer."
    h = (w[p + "input_proj.weight"] @ x + w[p + "input_proj.bias"][:, None]).T  # (T, Hx)
    heads = c["num_attention_heads"]
    hd = c.get("head_dim") or c["hidden_size"] // heads
    eps = c["rms_norm_eps"]
    t = h.shape[0]
    for b in range(c["num_hidden_layers"]):
        s = p + "layers.%d." % b
        a = rms(h, w[s + "input_layernorm.weight"], eps)
        qq = rope((a @ w[s + "self_attn.q_proj.weight"].T).reshape(t, heads, hd), c["rope_theta"])
        kk = rope((a @ w[s + "self_attn.k_proj.weight"].T).reshape(t, heads, hd), c["rope_theta"])
        vv = (a @ w[s + "self_attn.v_proj.weight"].T).reshape(t, heads, hd)
        o = attention(qq, kk, vv, c["sliding_window"]) @ w[s + "self_attn.o_proj.weight"].T
        h = h + w[s + "self_attn_layer_scale.scale"] * o
        a = rms(h, w[s + "post_attention_layernorm.weight"], eps)
        m = (silu(a @ w[s + "mlp.gate_proj.weight"].T) * (a @ w[s + "mlp.up_proj.weight"].T)) @ w[s + "mlp.down_proj.weight"].T
        h = h + w[s + "mlp_layer_scale.scale"] * m
    h = rms(h, w[p + "norm.weight"], eps)
    x = w[p + "output_proj.weight"] @ h.T + w[p + "output_proj.bias"][:, None]
    for j, r in enumerate(c["upsampling_ratios"]):
        s = d + "upsample.%d." % j
        x = transposed_conv(x, w[s + "0.conv.weight"], w[s + "0.conv.bias"], r)
        dw = w[s + "1.dwconv.conv.weight"]  # [C, 1, 7], one filter a channel
        xp = np.concatenate([np.zeros((x.shape[0], 6)), x], 1)
        y = sum(dw[:, 0, k][:, None] * xp[:, k:k + x.shape[1]] for k in range(7)) + w[s + "1.dwconv.conv.bias"][:, None]
        y = y.T
        y = (y - y.mean(-1, keepdims=True)) / np.sqrt(y.var(-1, keepdims=True) + 1e-6) * w[s + "1.norm.weight"] + \
            w[s + "1.norm.bias"]
        y = gelu(y @ w[s + "1.pwconv1.weight"].T + w[s + "1.pwconv1.bias"])
        y = y @ w[s + "1.pwconv2.weight"].T + w[s + "1.pwconv2.bias"]
        x = x + (w[s + "1.gamma"] * y).T
    x = causal_conv(x, w[d + "decoder.0.conv.weight"], w[d + "decoder.0.conv.bias"])
    for j, u in enumerate(c["upsample_rates"]):
        s = d + "decoder.%d.block." % (1 + j)
        x = snake_beta(x, w[s + "0.alpha"], w[s + "0.beta"])
        x = transposed_conv(x, w[s + "1.conv.weight"], w[s + "1.conv.bias"], u)
        for r in range(3):
            su = s + "%d." % (2 + r)
            y = causal_conv(snake_beta(x, w[su + "act1.alpha"], w[su + "act1.beta"]),
                            w[su + "conv1.conv.weight"], w[su + "conv1.conv.bias"], 3 ** r)
            y = causal_conv(snake_beta(y, w[su + "act2.alpha"], w[su + "act2.beta"]),
                            w[su + "conv2.conv.weight"], w[su + "conv2.conv.bias"])
            x = x + y
    n = len(c["upsample_rates"])
    x = snake_beta(x, w[d + "decoder.%d.alpha" % (n + 1)], w[d + "decoder.%d.beta" % (n + 1)])
    x = causal_conv(x, w[d + "decoder.%d.conv.weight" % (n + 2)], w[d + "decoder.%d.conv.bias" % (n + 2)])
    return np.clip(x[0], -1.0, 1.0)


def main(folder, inputs_path, out_path):
    inputs = json.load(open(inputs_path))
    config = json.load(open(os.path.join(folder, "config.json")))
    tc = config["talker_config"]
    pc = tc["code_predictor_config"]
    w = load(folder)
    text = w["talker.model.text_embedding.weight"][inputs["text"]]
    text = silu(text @ w["talker.text_projection.linear_fc1.weight"].T + w["talker.text_projection.linear_fc1.bias"])
    text = text @ w["talker.text_projection.linear_fc2.weight"].T + w["talker.text_projection.linear_fc2.bias"]
    rows = text + w["talker.model.codec_embedding.weight"][inputs["codec"]]
    hidden = qwen3_decoder(w, "talker.model.", tc, rows)[-1]
    logits = w["talker.codec_head.weight"] @ hidden

    def project(x):
        if tc["hidden_size"] == pc["hidden_size"]:
            return x
        return x @ w["talker.code_predictor.small_to_mtp_projection.weight"].T + \
            w["talker.code_predictor.small_to_mtp_projection.bias"]

    c0, c1 = inputs["cp"]
    x = project(np.stack([hidden, w["talker.model.codec_embedding.weight"][c0]]))
    cp0 = w["talker.code_predictor.lm_head.0.weight"] @ qwen3_decoder(w, "talker.code_predictor.model.", pc, x)[-1]
    x = np.concatenate([x, project(w["talker.code_predictor.model.codec_embedding.0.weight"][c1])[None]])
    cp1 = w["talker.code_predictor.lm_head.1.weight"] @ qwen3_decoder(w, "talker.code_predictor.model.", pc, x)[-1]

    codec_folder = os.path.join(folder, "speech_tokenizer")
    cconf = json.load(open(os.path.join(codec_folder, "config.json")))["decoder_config"]
    frames = np.array(inputs["frames"]).reshape(-1, cconf["num_quantizers"])
    samples = codec_decode(load(codec_folder), cconf, frames)
    out = np.concatenate([text.ravel(), logits, hidden, cp0, cp1, samples])
    out.astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main(*sys.argv[1:4])
