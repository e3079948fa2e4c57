"""Float32 reference of the sentence model, independent of the C++ code: it reads the
safetensors file with NumPy and runs every text through a full causal forward pass (no cached
keys or values), adding in the fixed order of the ranker.

Reads a JSON request on stdin:
  {"model": path, "calls": [{"before": str, "texts": [str], "max_chars": n}],
   "gelu": [x...], "repr": [x...]}
and writes {"scores": [[...]], "gelu": [...], "repr": [str...]} with scores as
float32 values widened to double.
"""
import json
import struct
import sys

import numpy as np

f32 = np.float32


def read_model(path):
    raw = open(path, "rb").read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    data = raw[8 + n:]
    meta = header.pop("__metadata__", {})
    tensors = {}
    for name, e in header.items():
        if name.endswith(".scale"):
            continue
        b, end = e["data_offsets"]
        shape = e["shape"]
        if e["dtype"] == "F32":
            a = np.frombuffer(data[b:end], dtype="<f4").astype(f32)
        elif e["dtype"] == "F16":
            a = np.frombuffer(data[b:end], dtype="<f2").astype(f32)
        elif e["dtype"] == "I8":
            v = np.frombuffer(data[b:end], dtype=np.int8)
            s = header[name + ".scale"]["data_offsets"]
            scale = np.frombuffer(data[s[0]:s[1]], dtype="<f4").astype(f32)
            tensors[name] = ("q", v.reshape(shape).astype(f32), scale)
            continue
        tensors[name] = ("d", a.reshape(shape), None)
    cfg = json.loads(meta["config"])
    vocab = json.loads(meta["vocab"])
    return cfg, vocab, tensors


def ordered_dot(rows, x):
    """Dot of every row with x: eight interleaved partials, then the rest in order."""
    prods = (rows * x).astype(f32)
    n = prods.shape[1]
    if n < 8:
        s = np.zeros(prods.shape[0], dtype=f32)
        for i in range(n):
            s = (s + prods[:, i]).astype(f32)
        return s
    full = n // 8 * 8
    p = np.zeros((prods.shape[0], 8), dtype=f32)
    for i in range(0, full, 8):
        p = (p + prods[:, i:i + 8]).astype(f32)
    s = p[:, 0].copy()
    for k in range(1, 8):
        s = (s + p[:, k]).astype(f32)
    for i in range(full, n):
        s = (s + prods[:, i]).astype(f32)
    return s


def matvec(t, x):
    kind, w, scale = t
    if kind == "q":
        return (ordered_dot(w, x) * scale).astype(f32)
    return ordered_dot(w, x)


def row_of(t, i):
    kind, w, scale = t
    if kind == "q":
        return (w[i] * scale[i]).astype(f32)
    return w[i]


def layer_norm(x, w, b):
    e = x.shape[0]
    s = f32(-0.0)
    for v in x:
        s = f32(s + v)
    m = f32(s / f32(e))
    q = f32(-0.0)
    for v in x:
        c = f32(v - m)
        q = f32(q + f32(c * c))
    var = f32(q / f32(e))
    r = f32(f32(1.0) / np.sqrt(f32(var + f32(1e-5))))
    return ((((x - m).astype(f32) * r).astype(f32) * w).astype(f32) + b).astype(f32)


def gelu(x):
    x = np.asarray(x, dtype=f32)
    z = (x * f32(0.70710677)).astype(f32)
    a = np.abs(z)
    t = (f32(1.0) / (f32(1.0) + f32(0.3275911) * a)).astype(f32)
    y = f32(1.0614054) * t - f32(1.453152)
    y = y * t + f32(1.4214137)
    y = y * t - f32(0.28449675)
    y = y * t + f32(0.2548296)
    y = (y * t).astype(f32)
    r = (f32(1.0) - np.exp(-a * a).astype(f32) * y).astype(f32)
    r = np.where(z < 0, -r, r).astype(f32)
    return ((r + f32(1.0)) * (f32(0.5) * x)).astype(f32)


class Model:
    def __init__(self, path):
        self.cfg, vocab, self.t = read_model(path)
        self.chars = {}
        for i, tok in enumerate(vocab):
            if len(tok) == 1:
                self.chars[tok] = i

    def encode(self, text, limit=None):
        ids = [self.chars.get(ch, 1) for ch in text]
        return ids if limit is None else ids[:limit]

    def hidden(self, ids):
        """Final-norm rows of every position of ids, full causal pass."""
        c = self.cfg
        e, h, v, tt = c["n_embd"], c["n_head"], c["vocab"], c["context"]
        d = e // h
        pos = self.t["pos.weight"][1]
        x = np.stack([(row_of(self.t["tok.weight"], min(i, v - 1)) + pos[min(p, tt - 1)]).astype(f32)
                      for p, i in enumerate(ids)])
        for n in range(c["n_layer"]):
            g = lambda s: self.t["blocks.%d.%s" % (n, s)]
            a = np.stack([layer_norm(r, g("ln1.weight")[1], g("ln1.bias")[1]) for r in x])
            qkv = np.stack([(matvec(g("qkv.weight"), r) + g("qkv.bias")[1]).astype(f32) for r in a])
            q, k, vv = qkv[:, :e], qkv[:, e:2 * e], qkv[:, 2 * e:]
            scale = f32(f32(1.0) / np.sqrt(f32(d)))
            att = np.zeros((len(ids), e), dtype=f32)
            for p in range(len(ids)):
                for hh in range(h):
                    cols = slice(hh * d, hh * d + d)
                    s = (ordered_dot(k[:p + 1, cols], q[p, cols]) * scale).astype(f32)
                    m = f32(-np.inf)
                    for sj in s:
                        if sj > m:
                            m = sj
                    ex = np.exp((s - m).astype(f32)).astype(f32)
                    tot = f32(0.0)
                    for ej in ex:
                        tot = f32(tot + ej)
                    out = np.zeros(d, dtype=f32)
                    for j in range(p + 1):
                        out = (out + (vv[j, cols] * f32(ex[j] / tot)).astype(f32)).astype(f32)
                    att[p, cols] = out
            o = np.stack([(matvec(g("proj.weight"), r) + g("proj.bias")[1]).astype(f32) for r in att])
            x = (x + o).astype(f32)
            hn = np.stack([layer_norm(r, g("ln2.weight")[1], g("ln2.bias")[1]) for r in x])
            f = np.stack([(matvec(g("fc.weight"), r) + g("fc.bias")[1]).astype(f32) for r in hn])
            u = np.stack([(matvec(g("out.weight"), gelu(r)) + g("out.bias")[1]).astype(f32) for r in f])
            x = (x + u).astype(f32)
        return [layer_norm(r, self.t["ln_f.weight"][1], self.t["ln_f.bias"][1]) for r in x]

    def log_probs(self, row, ids):
        logits = matvec(self.t["tok.weight"], row)
        m = f32(-np.inf)
        for l in logits:
            if l > m:
                m = l
        s = f32(-0.0)
        for ex in np.exp((logits - m).astype(f32)).astype(f32):
            s = f32(s + ex)
        norm = f32(m + np.log(s))
        v = self.cfg["vocab"]
        return [f32(logits[min(i, v - 1)] - norm) for i in ids]

    def scores(self, before, texts, max_chars):
        tt = self.cfg["context"]
        budget = 0 if max_chars + 1 >= tt else tt - (max_chars + 1)
        b = self.encode(before)
        prefix = [2] + (b[len(b) - min(len(b), budget):] if budget else [])
        limit = max(1, tt - len(prefix))
        out = []
        for text in texts:
            ids = self.encode(text, limit)
            if not ids:
                out.append(float("-inf"))
                continue
            rows = self.hidden(prefix + ids[:-1])
            cum = f32(0.0)
            for k, i in enumerate(ids):
                lp = self.log_probs(rows[len(prefix) - 1 + k], [i])[0]
                cum = lp if k == 0 else f32(cum + lp)
            out.append(float(f32(cum / f32(len(ids)))))
        return out


def main():
    req = json.load(sys.stdin)
    res = {}
    if "model" in req:
        model = Model(req["model"])
        res["scores"] = [model.scores(c["before"], c["texts"], c["max_chars"]) for c in req["calls"]]
    res["gelu"] = [float(v) for v in gelu(req.get("gelu", []))]
    res["repr"] = [repr(float(f32(v))) for v in req.get("repr", [])]
    json.dump(res, sys.stdout)


if __name__ == "__main__":
    main()
