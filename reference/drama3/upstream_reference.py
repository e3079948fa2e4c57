#!/usr/bin/env python3
"""Evaluates a Drama 3 checkpoint's text backbone in double precision, reading the checkpoint in
the release's own layout (its safetensors, config.json and tensor names), for the converter's
tests.

  upstream_reference.py MODEL_DIR INPUTS.json OUT.f32 [CODEC.pth SETTINGS.json]

INPUTS holds "rows": lists [main token, code 0, code 1, ...], one per position. OUT receives, as
float32, the final (normed) hidden state of every row, then the last row's logits over the end
id and the semantic ids in ascending order. With "decoder" ({"states", "rows", "row", "state",
"token", "codes"}), the audio decoder's layers run over the states of all rows but the last (each
row's layers take the codes of the row after it), then one frame after them from "row", "state"
and the drawn "token": the logits of each head follow, the frame's codes after the first being
"codes".
With a codec and "codec" ({"codes": codebook-major codes, "frames", "samples"}), the codec's
state dict decodes those frames from a fresh start, its samples following the rest, then encodes
the samples: their codes, codebook-major, as float32 numbers.
"""
import json
import math
import os
import struct
import sys

import numpy as np

# The one BF16 rounding, beside the converters' reader, imported without a compiled copy.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from safetensors import bf16_round  # noqa: E402


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    out = {}
    for name, info in header.items():
        a, b = info["data_offsets"]
        raw = data[8 + n + a:8 + n + b]
        kind = info["dtype"]
        if kind == "BF16":
            v = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
        elif kind == "F32":
            v = np.frombuffer(raw, "<f4")
        elif kind == "F8_E4M3":
            byte = np.frombuffer(raw, np.uint8).astype(np.int64)
            sign = np.where(byte >= 128, -1.0, 1.0)
            exponent, mantissa = (byte >> 3) & 15, byte & 7
            v = sign * np.where(exponent == 0, mantissa / 8.0 * 2.0 ** -6,
                                (1.0 + mantissa / 8.0) * np.power(2.0, exponent - 7.0))
        else:
            raise SystemExit("unexpected dtype %s" % kind)
        out[name] = (kind, np.asarray(v, np.float64).reshape(info["shape"]))
    return out


def load(folder):
    index = json.load(open(os.path.join(folder, "model.safetensors.index.json")))["weight_map"]
    t = {}
    for shard in sorted(set(index.values())):
        t.update(read_safetensors(os.path.join(folder, shard)))
    return t


def rms(x, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def main(argv):
    folder, inputs, out_path = argv[:3]
    cfg = json.load(open(os.path.join(folder, "config.json")))
    tc, ac = cfg["text_config"], cfg["audio_decoder_config"]
    block = cfg["quantization_config"]["weight_block_size"]
    raw = load(folder)

    def w(name):
        kind, value = raw[name]
        if kind == "F8_E4M3":
            scale = raw[name + "_scale_inv"][1]
            rows = np.arange(value.shape[0])[:, None] // block[0]
            cols = np.arange(value.shape[1])[None, :] // block[1]
            return value * scale[rows, cols]
        return value

    eps, H = tc["rms_norm_eps"], tc["hidden_size"]

    def norm(x, name):
        # Zero-centred: the stored weight is the scale minus one.
        return rms(x, eps) * (1.0 + w(name))

    rows = json.load(open(inputs))["rows"]
    T = len(rows)
    av, nc = ac["vocab_size"], ac["num_codebooks"]
    start, end, eos = cfg["semantic_start_token_id"], cfg["semantic_end_token_id"], cfg["eos_token_id"]
    backbone = ac["vq_backbone_codebooks"]
    lm = "model.language_model."
    table, books = w(lm + "embed_tokens.weight"), w("audio_decoder.codebook_embeddings.weight")
    x = np.zeros((T, H))
    for r, row in enumerate(rows):
        x[r] = table[row[0]]
        if start <= row[0] <= end and backbone > 0:
            # Codebook j's rows start at j * vocab_size of the shared embedding.
            for j in range(1, backbone + 1):
                x[r] += books[j * av + row[1 + j]]
            x[r] /= math.sqrt(backbone + 1)

    nh, nkv, hd = tc["num_attention_heads"], tc["num_key_value_heads"], tc["head_dim"]
    rot = int(round(hd * tc.get("partial_rotary_factor", 0.25)))
    theta = tc.get("rope_theta", (tc.get("rope_parameters") or {}).get("rope_theta"))
    kh, vh, kd, vd, K = (tc["linear_num_key_heads"], tc["linear_num_value_heads"], tc["linear_key_head_dim"],
                         tc["linear_value_head_dim"], tc["linear_conv_kernel_dim"])
    E, top, M = tc["num_experts"], tc["num_experts_per_tok"], tc["moe_intermediate_size"]

    def rope(v):
        half = rot // 2
        freq = theta ** (-np.arange(half) * 2.0 / rot)
        ang = np.arange(T)[:, None] * freq[None, :]
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        out = v.copy()
        a, b = v[..., :half], v[..., half:rot]
        out[..., :half] = a * c - b * s
        out[..., half:rot] = b * c + a * s
        return out

    def attention(p, h):
        q_and_gate = (h @ w(p + "q_proj.weight").T).reshape(T, nh, 2, hd)
        q, gate = q_and_gate[:, :, 0], q_and_gate[:, :, 1].reshape(T, nh * hd)
        k = (h @ w(p + "k_proj.weight").T).reshape(T, nkv, hd)
        v = (h @ w(p + "v_proj.weight").T).reshape(T, nkv, hd)
        q = rope(norm(q, p + "q_norm.weight"))
        k = rope(norm(k, p + "k_norm.weight"))
        o = np.zeros((T, nh, hd))
        for head in range(nh):
            kv = head // (nh // nkv)
            s = q[:, head] @ k[:, kv].T / math.sqrt(hd)
            s = s + np.triu(np.full((T, T), -np.inf), 1)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            o[:, head] = (s / s.sum(axis=1, keepdims=True)) @ v[:, kv]
        return (o.reshape(T, nh * hd) * sigmoid(gate)) @ w(p + "o_proj.weight").T

    def delta_net(p, h):
        mixed = h @ w(p + "in_proj_qkv.weight").T
        taps = w(p + "conv1d.weight")[:, 0, :]  # [channels, K], the last tap on the current row
        padded = np.concatenate([np.zeros((K - 1, mixed.shape[1])), mixed])
        y = silu(np.stack([(padded[t:t + K] * taps.T).sum(axis=0) for t in range(T)]))
        q = y[:, :kh * kd].reshape(T, kh, kd)
        k = y[:, kh * kd:2 * kh * kd].reshape(T, kh, kd)
        v = y[:, 2 * kh * kd:].reshape(T, vh, vd)
        q = q / np.sqrt((q * q).sum(-1, keepdims=True) + 1e-6)
        k = k / np.sqrt((k * k).sum(-1, keepdims=True) + 1e-6)
        beta = sigmoid(h @ w(p + "in_proj_b.weight").T)
        decay = -np.exp(w(p + "A_log")) * softplus(h @ w(p + "in_proj_a.weight").T + w(p + "dt_bias"))
        state = np.zeros((vh, kd, vd))
        o = np.zeros((T, vh, vd))
        for t in range(T):
            for head in range(vh):
                g = head // (vh // kh)
                st = state[head] * math.exp(decay[t, head])
                st = st + np.outer(k[t, g], (v[t, head] - st.T @ k[t, g]) * beta[t, head])
                state[head] = st
                o[t, head] = st.T @ q[t, g] / math.sqrt(kd)
        z = silu(h @ w(p + "in_proj_z.weight").T).reshape(T, vh, vd)
        # The gated norm's weight is a plain scale.
        gated = rms(o, eps) * w(p + "norm.weight") * z
        return gated.reshape(T, vh * vd) @ w(p + "out_proj.weight").T

    def experts(p, h):
        probs = h @ w(p + "gate.weight").T
        probs = np.exp(probs - probs.max(axis=1, keepdims=True))
        probs /= probs.sum(axis=1, keepdims=True)
        fused = (p + "experts.gate_up_proj") in raw
        out = np.zeros_like(h)
        for r in range(T):
            chosen = np.argsort(-probs[r], kind="stable")[:top]
            weights = probs[r, chosen]
            if tc.get("norm_topk_prob", True):
                weights = weights / weights.sum()
            for weight, e in zip(weights, chosen):
                if fused:
                    gate_up = w(p + "experts.gate_up_proj")[e]
                    g, u, d = gate_up[:M], gate_up[M:], w(p + "experts.down_proj")[e]
                else:
                    g, u, d = (w("%sexperts.%d.%s.weight" % (p, e, n)) for n in ("gate_proj", "up_proj", "down_proj"))
                out[r] += weight * (d @ (silu(g @ h[r]) * (u @ h[r])))
        shared = (silu(h @ w(p + "shared_expert.gate_proj.weight").T) * (h @ w(p + "shared_expert.up_proj.weight").T)) \
            @ w(p + "shared_expert.down_proj.weight").T
        return out + shared * sigmoid(h @ w(p + "shared_expert_gate.weight").T)

    kinds = tc["layer_types"]
    for i, kind in enumerate(kinds):
        p = "%slayers.%d." % (lm, i)
        h = norm(x, p + "input_layernorm.weight")
        x = x + (attention(p + "self_attn.", h) if kind == "full_attention" else delta_net(p + "linear_attn.", h))
        x = x + experts(p + "mlp.", norm(x, p + "post_attention_layernorm.weight"))
    x = norm(x, lm + "norm.weight")
    wanted = sorted([eos] + list(range(start, end + 1)))
    logits = w("lm_head.weight")[wanted] @ x[-1]
    results = [x.reshape(-1), logits]
    d = json.load(open(inputs)).get("decoder")
    if d:
        results += audio_decoder(w, cfg, d)
    c = json.load(open(inputs)).get("codec")
    if c:
        results += codec_run(argv[3], json.load(open(argv[4]))["codec"], c["codes"], c["frames"], c["samples"])
    np.concatenate(results).astype(np.float32).tofile(out_path)
    return 0


def audio_decoder(w, cfg, d):
    ac = cfg["audio_decoder_config"]
    D, av, nc, nb = ac["dim"], ac["vocab_size"], ac["num_codebooks"], ac["shared_enrichment_layers"]
    aq, akv, ad, eps = ac["n_head"], ac["n_local_heads"], ac["head_dim"], ac["norm_eps"]
    rot, base = int(round(ad * ac.get("rotary_percent", 1.0))), ac["rope_base"]
    start, end = cfg["semantic_start_token_id"], cfg["semantic_end_token_id"]
    backbone = ac["vq_backbone_codebooks"]
    books = w("audio_decoder.codebook_embeddings.weight")
    prefixes = ["audio_decoder_mtp_shared.layers.%d." % n for n in range(nb)] + \
        ["audio_decoder_mtp.layers.%d." % n for n in range(nc - 1)]
    caches = [([], []) for _ in prefixes]

    def norm(x, name):
        return rms(x, eps) * (1.0 + w(name))

    def rope(v, positions):
        # Adjacent pairs (2j, 2j + 1) of the first rot values of each head.
        freq = base ** (-np.arange(rot // 2) * 2.0 / rot)
        ang = np.asarray(positions, np.float64)[:, None] * freq[None, :]
        c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        out = v.copy()
        a, b = v[..., 0:rot:2], v[..., 1:rot:2]
        out[..., 0:rot:2] = a * c - b * s
        out[..., 1:rot:2] = b * c + a * s
        return out

    def semantic(token):
        return 1.0 if start <= token <= end else 0.0

    def codebook_sum(rows):
        out = np.zeros((len(rows), D))
        for r, row in enumerate(rows):
            for c in range(backbone + 1, nc):
                out[r] += books[c * av + row[1 + c]] * semantic(row[0])
        return out

    def layer(i, h, codes, mask, added, positions):
        p = prefixes[i]
        table = w(p + ("semantic_embedding" if i < nb else "codebook_embedding") + ".weight")
        e = table[np.clip(codes, 0, av - 1)] * np.asarray(mask)[:, None]
        if added is not None:
            e = e + added
        x = np.concatenate([norm(e, p + "enorm.weight"), norm(h, p + "hnorm.weight")], axis=1)
        lin = x @ w(p + "eh_proj.weight").T
        tl = p + "transformer_layer."
        a = norm(lin, tl + "attention_norm.weight")
        qkv = a @ w(tl + "attention.wqkv.weight").T
        n = len(codes)
        q = qkv[:, :aq * ad].reshape(n, aq, ad)
        gate = sigmoid(qkv[:, aq * ad:2 * aq * ad])
        k = qkv[:, 2 * aq * ad:2 * aq * ad + akv * ad].reshape(n, akv, ad)
        v = qkv[:, 2 * aq * ad + akv * ad:].reshape(n, akv, ad)
        q = rope(norm(q, tl + "attention.q_norm.weight"), positions)
        k = rope(norm(k, tl + "attention.k_norm.weight"), positions)
        keys, values = caches[i]
        keys.extend(k)
        values.extend(v)
        kk, vv = np.stack(keys), np.stack(values)
        o = np.zeros((n, aq, ad))
        for r in range(n):
            upto = positions[r] + 1
            for head in range(aq):
                kv = head // (aq // akv)
                s = kk[:upto, kv] @ q[r, head] / math.sqrt(ad)
                s = np.exp(s - s.max())
                o[r, head] = (s / s.sum()) @ vv[:upto, kv]
        x = lin + (o.reshape(n, aq * ad) * gate) @ w(tl + "attention.wo.weight").T
        f = norm(x, tl + "ffn_norm.weight")
        x = x + (silu(f @ w(tl + "feed_forward.w1.weight").T) * (f @ w(tl + "feed_forward.w3.weight").T)) \
            @ w(tl + "feed_forward.w2.weight").T
        return norm(x, p + "final_layernorm.weight")

    rows = d["rows"]
    n = len(rows) - 1
    h = np.asarray(d["states"], np.float64).reshape(n, D)
    mask = [semantic(rows[r + 1][0]) for r in range(n)]
    added = codebook_sum(rows[:n])
    for i in range(len(prefixes)):
        q = 0 if i < nb else i - nb
        h = layer(i, h, [rows[r + 1][1 + q] for r in range(n)], mask, added if i == 0 else None, list(range(n)))
    row, token = d["row"], d["token"]
    codes = [min(max(token - start, 0), av - 1)]
    state = np.asarray(d["state"], np.float64).reshape(1, D)
    out = []
    for k in range(nc - 1):
        for i in (range(nb + 1) if k == 0 else [nb + k]):
            state = layer(i, state, [codes[-1]], [semantic(token)],
                          codebook_sum([row]) if (k == 0 and i == 0) else None, [n])
        out.append((state @ w("audio_decoder_mtp.heads.%d.weight" % k).T).reshape(-1))
        codes.append(d["codes"][k])
    return out



def codec_run(path, settings, codes, frames, samples):
    """The modified DAC's decoding and encoding, from its state dict as saved."""
    import torch
    state = {k: v.to(torch.float64).numpy() for k, v in torch.load(path, map_location="cpu", weights_only=True).items()}

    def conv_weight(base):
        for b in (base, base + ".conv"):
            if b + ".weight_v" in state:
                g, v = state[b + ".weight_g"], state[b + ".weight_v"]
            elif b + ".parametrizations.weight.original1" in state:
                g, v = state[b + ".parametrizations.weight.original0"], state[b + ".parametrizations.weight.original1"]
            elif b + ".weight" in state:
                return state[b + ".weight"], state[b + ".bias"]
            else:
                continue
            # weight_norm over the first axis: each slice along it has the length g.
            scale = g.reshape(-1) / np.sqrt((v.reshape(v.shape[0], -1) ** 2).sum(axis=1))
            return v * scale[:, None, None], state[b + ".bias"]
        raise KeyError(base)

    def conv(x, base, dilation=1):
        """Causal Conv1d on x [T, in]: weight [out, in, k], padded on the left."""
        w, b = conv_weight(base)
        k = w.shape[2]
        pad = dilation * (k - 1)
        xp = np.concatenate([np.zeros((pad, x.shape[1])), x])
        return sum(xp[j * dilation:j * dilation + x.shape[0]] @ w[:, :, j].T for j in range(k)) + b

    def tconv(x, base, stride):
        """ConvTranspose1d [in, out, k] with stride, keeping the first T * stride samples."""
        w, b = conv_weight(base)
        k = w.shape[2]
        y = np.zeros(((x.shape[0] - 1) * stride + k, w.shape[1]))
        for t in range(x.shape[0]):
            for j in range(k):
                y[t * stride + j] += x[t] @ w[:, :, j]
        return y[:x.shape[0] * stride] + b

    def snake(x, base):
        a = state[base + ".alpha"].reshape(-1)
        return x + 1.0 / (a + 1e-9) * np.sin(a * x) ** 2

    def convnext(x, base):
        w, b = conv_weight(base + ".dwconv")
        k = w.shape[2]
        xp = np.concatenate([np.zeros((k - 1, x.shape[1])), x])
        y = sum(xp[j:j + x.shape[0]] * w[:, 0, j] for j in range(k)) + b
        y = (y - y.mean(1, keepdims=True)) / np.sqrt(y.var(1, keepdims=True) + 1e-6)
        y = y * state[base + ".norm.weight"] + state[base + ".norm.bias"]
        y = y @ state[base + ".pwconv1.weight"].T + state[base + ".pwconv1.bias"]
        y = 0.5 * y * (1.0 + np.vectorize(math.erf)(y / math.sqrt(2.0)))
        y = y @ state[base + ".pwconv2.weight"].T + state[base + ".pwconv2.bias"]
        return x + state[base + ".gamma"] * y

    def transformer(x, base, window):
        width, hd = x.shape[1], settings["head_dim"]
        heads, eps, theta = width // hd, 1e-5, 10000.0
        t = x.shape[0]
        inv = np.float32(1.0) / np.power(np.float32(theta), np.arange(hd // 2, dtype=np.float32) * 2 / np.float32(hd))
        ang = np.arange(t, dtype=np.float32)[:, None] * inv[None, :]
        cos = bf16_round(np.cos(ang)).astype(np.float64)[:, None]
        sin = bf16_round(np.sin(ang)).astype(np.float64)[:, None]

        def rope(v):
            out = v.copy()
            out[..., 0::2] = v[..., 0::2] * cos - v[..., 1::2] * sin
            out[..., 1::2] = v[..., 1::2] * cos + v[..., 0::2] * sin
            return out
        i = 0
        while "%s.layers.%d.attention.wqkv.weight" % (base, i) in state:
            p = "%s.layers.%d." % (base, i)
            a = rms(x, eps) * state[p + "attention_norm.weight"]
            qkv = a @ state[p + "attention.wqkv.weight"].T
            q, k, v = (rope(qkv[:, j * width:(j + 1) * width].reshape(t, heads, hd)) if j < 2 else
                       qkv[:, j * width:(j + 1) * width].reshape(t, heads, hd) for j in range(3))
            o = np.zeros((t, heads, hd))
            for r in range(t):
                js = [j for j in range(t) if 0 <= r - j < window]
                for h in range(heads):
                    sc = np.array([q[r, h] @ k[j, h] for j in js]) / math.sqrt(hd)
                    sc = np.exp(sc - sc.max())
                    o[r, h] = sum(c * v[j, h] for c, j in zip(sc / sc.sum(), js))
            x = x + (o.reshape(t, width) @ state[p + "attention.wo.weight"].T) * state[p + "attention_layer_scale.gamma"]
            f = rms(x, eps) * state[p + "ffn_norm.weight"]
            x = x + (silu(f @ state[p + "feed_forward.w1.weight"].T) * (f @ state[p + "feed_forward.w3.weight"].T)) \
                @ state[p + "feed_forward.w2.weight"].T * state[p + "ffn_layer_scale.gamma"]
            i += 1
        return rms(x, eps) * state[base + ".norm.weight"]

    def dequantize(base, c):
        book = state[base + ".codebook.weight"]
        rows = book[np.clip(c, 0, book.shape[0] - 1)]
        w, b = conv_weight(base + ".out_proj")
        return rows @ w[:, :, 0].T + b

    q = "quantizer."
    residual = 0
    while q + "quantizer.quantizers.%d.codebook.weight" % residual in state:
        residual += 1
    x = dequantize(q + "semantic_quantizer.quantizers.0", codes[:frames])
    x = x + sum(dequantize(q + "quantizer.quantizers.%d" % i, codes[(i + 1) * frames:(i + 2) * frames])
                for i in range(residual))
    x = transformer(x, q + "post_module", settings["quantizer_window"])
    u = 0
    while q + "upsample.%d.1.gamma" % u in state:
        w, _ = conv_weight(q + "upsample.%d.0" % u)
        x = convnext(tconv(x, q + "upsample.%d.0" % u, w.shape[2]), q + "upsample.%d.1" % u)
        u += 1
    x = conv(x, "decoder.model.0")
    b = 1
    while "decoder.model.%d.block.1" % b in " ".join(state):
        w, _ = conv_weight("decoder.model.%d.block.1" % b)
        x = tconv(snake(x, "decoder.model.%d.block.0" % b), "decoder.model.%d.block.1" % b, w.shape[2] // 2)
        for j, dilation in enumerate((1, 3, 9)):
            s = "decoder.model.%d.block.%d.block." % (b, 2 + j)
            x = x + conv(snake(conv(snake(x, s + "0"), s + "1", dilation), s + "2"), s + "3")
        b += 1
    x = conv(snake(x, "decoder.model.%d" % b), "decoder.model.%d" % (b + 1))
    decoded = np.tanh(x[:, 0])

    def units(x, base):
        for j, dilation in enumerate((1, 3, 9)):
            s = "%s.block.%d.block." % (base, j)
            x = x + conv(snake(conv(snake(x, s + "0"), s + "1", dilation), s + "2"), s + "3")
        return x

    def strided(x, base):
        """Conv1d of 2 * stride taps and that stride, padded with a stride of zeros on the left."""
        w, bias = conv_weight(base)
        stride = w.shape[2] // 2
        xp = np.concatenate([np.zeros((stride, x.shape[1])), x])
        return np.stack([sum(w[:, :, j] @ xp[i * stride + j] for j in range(2 * stride))
                         for i in range(x.shape[0] // stride)]) + bias

    x = conv(np.asarray(samples, np.float64)[:, None], "encoder.block.0")
    b = 1
    while any(k.startswith("encoder.block.%d.block.4." % b) for k in state):
        x = strided(snake(units(x, "encoder.block.%d" % b), "encoder.block.%d.block.3" % b), "encoder.block.%d.block.4" % b)
        if "encoder.block.%d.block.5.norm.weight" % b in state:
            x = transformer(x, "encoder.block.%d.block.5" % b, settings["encoder_window"])
        b += 1
    x = conv(snake(x, "encoder.block.%d" % b), "encoder.block.%d" % (b + 1))
    d = 0
    while q + "downsample.%d.1.gamma" % d in state:
        w, bias = conv_weight(q + "downsample.%d.0" % d)
        f = w.shape[2]
        x = np.stack([sum(w[:, :, j] @ x[i * f + j] for j in range(f)) for i in range(x.shape[0] // f)]) + bias
        x = convnext(x, q + "downsample.%d.1" % d)
        d += 1
    x = transformer(x, q + "pre_module", settings["quantizer_window"])
    found = []
    for base in [q + "semantic_quantizer.quantizers.0"] + [q + "quantizer.quantizers.%d" % i for i in range(residual)]:
        w, bias = conv_weight(base + ".in_proj")
        z = x @ w[:, :, 0].T + bias
        z = z / np.maximum(np.sqrt((z * z).sum(1, keepdims=True)), 1e-12)
        book = state[base + ".codebook.weight"]
        unit = book / np.maximum(np.sqrt((book * book).sum(1, keepdims=True)), 1e-12)
        scores = z @ unit.T
        c = scores.argmax(axis=1)
        top = np.sort(scores, axis=1)
        print("least margin %.3g" % (top[:, -1] - top[:, -2]).min(), file=sys.stderr)
        found.append(c.astype(np.float64))
        w, bias = conv_weight(base + ".out_proj")
        x = x - (book[c] @ w[:, :, 0].T + bias)
    return [decoded] + found


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
