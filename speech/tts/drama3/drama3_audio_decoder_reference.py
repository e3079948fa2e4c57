"""NumPy reference of the DRAMA-3 audio decoder in double precision, over the tensors a test
wrote (NAME.f32, float32, ggml order). Runs a prefill and then frame draws with the greedy
code, writing every head's logits and the frames' codes.

Usage: drama3_audio_decoder_reference.py FOLDER CONFIG.json
"""
import json
import sys

import numpy as np

folder = sys.argv[1]
cfg = json.load(open(sys.argv[2]))
dim, heads, kvh, hd, rot = cfg["dim"], cfg["heads"], cfg["kv_heads"], cfg["head_dim"], cfg["rotary_dim"]
nc, vocab, shared, vq = cfg["codebooks"], cfg["vocab"], cfg["shared"], cfg["vq"]
eps, base, start_id, end_id = cfg["eps"], cfg["base"], cfg["semantic_start"], cfg["semantic_end"]
layers = shared + nc - 1


def tensor(name):
    shape = cfg["shapes"][name]
    a = np.fromfile(f"{folder}/{name}.f32", dtype=np.float32).astype(np.float64)
    return a.reshape(list(reversed(shape)))


def prefix(i):
    return f"ad.shared.{i}." if i < shared else f"ad.layer.{i - shared}."


def rms(x, w):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def semantic(token):
    return start_id <= token <= end_id


def rope(x, positions):
    # Adjacent pairs of the first `rot` values; frequencies over the rotary width.
    out = x.copy()
    j = np.arange(rot // 2)
    inv = base ** (-2.0 * j / rot)
    ang = np.asarray(positions, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    e, o = x[..., 0:rot:2], x[..., 1:rot:2]
    out[..., 0:rot:2] = e * c - o * s
    out[..., 1:rot:2] = o * c + e * s
    return out


keys = [np.zeros((cfg["rows"], kvh, hd)) for _ in range(layers)]
values = [np.zeros((cfg["rows"], kvh, hd)) for _ in range(layers)]
position = 0


def codebook_sum(rows):
    total = np.zeros((len(rows), dim))
    emb = tensor("ad.codebook_embd")
    if vq + 1 >= nc:
        return None
    for c in range(vq + 1, nc):
        total += np.stack([emb[(c - 1) * vocab + r[c + 1]] for r in rows])
    return total * np.array([1.0 if semantic(r[0]) else 0.0 for r in rows])[:, None]


def layer(i, h, ids, mask, csum, start):
    p = prefix(i)
    n = h.shape[0]
    e = tensor(p + "embd")[ids] * mask[:, None]
    if i == 0 and csum is not None:
        e = e + csum
    x = np.concatenate([rms(e, tensor(p + "enorm")), rms(h, tensor(p + "hnorm"))], axis=1)
    l = x @ tensor(p + "eh_proj").T
    a = rms(l, tensor(p + "attn_norm"))
    q = (a @ tensor(p + "attn_q").T).reshape(n, heads, hd)
    k = (a @ tensor(p + "attn_k").T).reshape(n, kvh, hd)
    v = (a @ tensor(p + "attn_v").T).reshape(n, kvh, hd)
    g = 1.0 / (1.0 + np.exp(-(a @ tensor(p + "attn_gate").T)))
    q = rms(q, tensor(p + "attn_q_norm"))
    k = rms(k, tensor(p + "attn_k_norm"))
    pos = np.arange(start, start + n)
    q, k = rope(q, pos), rope(k, pos)
    keys[i][start:start + n] = k
    values[i][start:start + n] = v
    o = np.zeros((n, heads, hd))
    group = heads // kvh
    for r in range(n):
        seen = start + r + 1
        for hh in range(heads):
            kk = keys[i][:seen, hh // group]
            s = kk @ q[r, hh] / np.sqrt(hd)
            w = np.exp(s - s.max())
            w /= w.sum()
            o[r, hh] = w @ values[i][:seen, hh // group]
    x = l + (o.reshape(n, heads * hd) * g) @ tensor(p + "attn_output").T
    f = rms(x, tensor(p + "ffn_norm"))
    gate = f @ tensor(p + "ffn_gate").T
    x = x + ((gate / (1.0 + np.exp(-gate))) * (f @ tensor(p + "ffn_up").T)) @ tensor(p + "ffn_down").T
    return rms(x, tensor(p + "final_norm"))


def clamp(c):
    return min(max(c, 0), vocab - 1)


def prefill(states, rows):
    global position
    n = len(rows) - 1
    h = np.asarray(states, dtype=np.float64).reshape(n, dim)
    mask = np.array([1.0 if semantic(rows[r + 1][0]) else 0.0 for r in range(n)])
    csum = codebook_sum(rows[:n])
    for i in range(layers):
        cb = 0 if i < shared else i - shared
        ids = np.array([clamp(rows[r + 1][cb + 1]) for r in range(n)])
        h = layer(i, h, ids, mask, csum, position)
    position += n


logits_out, codes_out = [], []


def draw_frame(state, row, token):
    global position
    m = np.array([1.0 if semantic(token) else 0.0])
    codes = [clamp(token - start_id)]
    h = np.asarray(state, dtype=np.float64).reshape(1, dim)
    for k in range(nc - 1):
        csum = codebook_sum([row]) if k == 0 else None
        span = range(0, shared + 1) if k == 0 else [shared + k]
        for i in span:
            h = layer(i, h, np.array([clamp(codes[-1])]), m, csum, position)
        logits = (h @ tensor(f"ad.head.{k}").T)[0]
        logits_out.append(logits)
        codes.append(int(np.argmax(logits)))
    position += 1
    codes_out.extend(codes)


prefill(cfg["states"], cfg["prompt"])
for frame in cfg["frames"]:
    draw_frame(frame["state"], frame["row"], frame["token"])
np.concatenate(logits_out).astype(np.float32).tofile(f"{folder}/ad_logits.ref")
np.asarray(codes_out, dtype=np.int32).tofile(f"{folder}/ad_codes.ref")
