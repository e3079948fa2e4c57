"""Double-precision reference of the DRAMA-3 text model, read from the same weights as the test.

Usage: drama3_text_reference.py WEIGHTS_DIR CONFIG_JSON MODE
  model:  rows.i32 -> embed_ref.f32 (input vectors) and hidden_ref.f32 (final states of one run
          over all rows) and logits_ref.f32 (the head of the last row)
  layers: inputs.f32 -> hidden_ref.f32 after the configured layers, state_ref.f32 and
          conv_ref.f32 (the first Gated DeltaNet layer's stored states)
  attend: q.f32 k.f32 v.f32 (all rows so far) -> attend_ref.f32 for the last n rows
Weights are one file per tensor (NAME.f32, values in ggml order, first axis fastest).
"""
import json
import math
import os
import sys

import numpy as np
import torch

torch.set_default_dtype(torch.float64)


def load(folder, name, shape):
    """A tensor of ggml shape (fastest axis first) as a torch array with the axes reversed."""
    data = np.fromfile(os.path.join(folder, name + ".f32"), dtype=np.float32).astype(np.float64)
    return torch.from_numpy(data.reshape(tuple(reversed(shape))))


def rms_norm(x, eps):
    return x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps)


def rope_neox(x, positions, rotary, theta):
    """x: [T, heads, D]; the first `rotary` values of each head turn in NEOX pairs."""
    half = rotary // 2
    freqs = theta ** (-2.0 * torch.arange(half) / rotary)
    angles = positions[:, None].double() * freqs[None, :]
    cos = torch.cos(angles)[:, None, :]
    sin = torch.sin(angles)[:, None, :]
    x1 = x[..., :half]
    x2 = x[..., half:rotary]
    out = x.clone()
    out[..., :half] = x1 * cos - x2 * sin
    out[..., half:rotary] = x2 * cos + x1 * sin
    return out


def attend(q, k, v, start, heads, kv_heads):
    """q: [n, heads, D] at rows start..; k, v: [start + n, kv_heads, D]."""
    n, _, d = q.shape
    group = heads // kv_heads
    out = torch.zeros(n, heads, d)
    for h in range(heads):
        kh = h // group
        scores = q[:, h, :] @ k[:, kh, :].T / math.sqrt(d)
        for i in range(n):
            scores[i, start + i + 1:] = -math.inf
        out[:, h, :] = torch.softmax(scores, dim=-1) @ v[:, kh, :]
    return out


class Model:
    def __init__(self, folder, c):
        self.f = folder
        self.c = c

    def w(self, name, shape):
        return load(self.f, name, shape)

    def embed(self, rows):
        c = self.c
        h, cols, b, codes = c["H"], c["NC"] + 1, c["B"], c["V"]
        table = self.w("token_embd", [h, c["vocab"]])
        books = self.w("ad.codebook_embd", [h, (c["NC"] - 1) * codes])
        out = []
        for r in rows.reshape(-1, cols):
            t = int(r[0])
            e = table[t].clone()
            if c["start"] <= t <= c["end"] and b > 0:
                for j in range(1, b + 1):
                    e = e + books[int(r[j + 1]) + (j - 1) * codes]
                e = e / math.sqrt(b + 1)
            out.append(e)
        return torch.stack(out)

    def attention(self, i, x, start):
        c = self.c
        p = "blk.%d." % i
        hd, nh, nkv, hh = c["Dh"], c["Nh"], c["Nkv"], c["H"]
        t = x.shape[0]
        q = (x @ self.w(p + "attn_q", [hh, hd * nh]).T).reshape(t, nh, hd)
        k = (x @ self.w(p + "attn_k", [hh, hd * nkv]).T).reshape(t, nkv, hd)
        v = (x @ self.w(p + "attn_v", [hh, hd * nkv]).T).reshape(t, nkv, hd)
        gate = torch.sigmoid(x @ self.w(p + "attn_gate", [hh, hd * nh]).T)
        pos = torch.arange(start, start + t)
        q = rope_neox(rms_norm(q, c["eps"]) * self.w(p + "attn_q_norm", [hd]), pos, c["R"], c["theta"])
        k = rope_neox(rms_norm(k, c["eps"]) * self.w(p + "attn_k_norm", [hd]), pos, c["R"], c["theta"])
        a = attend(q, k, v, 0, nh, nkv).reshape(t, nh * hd)
        return (a * gate) @ self.w(p + "attn_output", [nh * hd, hh]).T

    def delta_net(self, i, x):
        c = self.c
        p = "blk.%d." % i
        hh, hk, hv, dk, dv, kk = c["H"], c["Hk"], c["Hv"], c["Dk"], c["Dv"], c["K"]
        kd = dk * hk
        ch = 2 * kd + dv * hv
        t = x.shape[0]
        mixed = x @ self.w(p + "ssm_in_qkv", [hh, ch]).T  # [T, ch]
        conv_w = self.w(p + "ssm_conv1d", [kk, ch])  # [ch, K]
        joined = torch.cat([torch.zeros(kk - 1, ch), mixed], dim=0)  # [K-1+T, ch]
        y = torch.zeros(t, ch)
        for s in range(t):
            y[s] = (joined[s:s + kk, :] * conv_w.T).sum(dim=0)
        y = torch.nn.functional.silu(y)
        conv_state = joined[t:, :].T.contiguous()  # [ch, K-1]
        q = y[:, :kd].reshape(t, hk, dk)
        k = y[:, kd:2 * kd].reshape(t, hk, dk)
        v = y[:, 2 * kd:].reshape(t, hv, dv)
        q = q / torch.sqrt((q * q).sum(dim=-1, keepdim=True) + 1e-6)
        k = k / torch.sqrt((k * k).sum(dim=-1, keepdim=True) + 1e-6)
        beta = torch.sigmoid(x @ self.w(p + "ssm_in_b", [hh, hv]).T)  # [T, Hv]
        a = x @ self.w(p + "ssm_in_a", [hh, hv]).T + self.w(p + "ssm_dt_bias", [hv])
        g = torch.nn.functional.softplus(a) * -torch.exp(self.w(p + "ssm_a_log", [hv]))
        # The gated delta rule, one row at a time, in NumPy: S[key, value] per value head.
        qn, kn, vn, bn, gn = (z.numpy() for z in (q, k, v, beta, g))
        state = np.zeros((hv, dk, dv))
        out = np.zeros((t, hv, dv))
        group = hv // hk
        for s in range(t):
            for h in range(hv):
                kh = h // group
                st = state[h] * math.exp(gn[s, h])
                delta = (vn[s, h] - st.T @ kn[s, kh]) * bn[s, h]
                st = st + np.outer(kn[s, kh], delta)
                out[s, h] = st.T @ qn[s, kh] / math.sqrt(dv)
                state[h] = st
        o = torch.from_numpy(out)
        z = torch.nn.functional.silu(x @ self.w(p + "ssm_in_z", [hh, dv * hv]).T).reshape(t, hv, dv)
        gated = (rms_norm(o, c["eps"]) * self.w(p + "ssm_norm", [dv]) * z).reshape(t, hv * dv)
        m = gated @ self.w(p + "ssm_out", [hv * dv, hh]).T
        # ggml's recurrent state [Dk, Dv, Hv]: reversed, [Hv, Dv, Dk].
        stored = torch.from_numpy(state.transpose(0, 2, 1).copy())
        return m, stored, conv_state

    def experts(self, i, x):
        c = self.c
        p = "blk.%d." % i
        hh, e, m, s, kc = c["H"], c["E"], c["M"], c["S"], c["Ek"]
        probs = torch.softmax(x @ self.w(p + "ffn_gate_inp", [hh, e]).T, dim=-1)
        gate = self.w(p + "ffn_gate_exps", [hh, m, e])  # [E, M, H]
        up = self.w(p + "ffn_up_exps", [hh, m, e])
        down = self.w(p + "ffn_down_exps", [m, hh, e])  # [E, H, M]
        out = torch.zeros_like(x)
        for r in range(x.shape[0]):
            top = torch.topk(probs[r], kc).indices
            weights = probs[r][top]
            if c["renorm"]:
                weights = weights / weights.sum()
            for j, ex in enumerate(top.tolist()):
                inner = torch.nn.functional.silu(gate[ex] @ x[r]) * (up[ex] @ x[r])
                out[r] += weights[j] * (down[ex] @ inner)
        shared = (torch.nn.functional.silu(x @ self.w(p + "ffn_gate_shexp", [hh, s]).T) *
                  (x @ self.w(p + "ffn_up_shexp", [hh, s]).T)) @ self.w(p + "ffn_down_shexp", [s, hh]).T
        shared_gate = torch.sigmoid(x @ self.w(p + "ffn_gate_inp_shexp", [hh, 1]).T)
        return out + shared * shared_gate

    def layers(self, x, first, end):
        c = self.c
        hh = c["H"]
        states = []
        for i in range(first, end):
            p = "blk.%d." % i
            h = rms_norm(x, c["eps"]) * self.w(p + "attn_norm", [hh])
            if c["kinds"][i] == "full_attention":
                m = self.attention(i, h, 0)
            else:
                m, st, cs = self.delta_net(i, h)
                states.append((st, cs))
            x1 = x + m
            x = x1 + self.experts(i, rms_norm(x1, c["eps"]) * self.w(p + "post_attn_norm", [hh]))
        if end == len(c["kinds"]):
            x = rms_norm(x, c["eps"]) * self.w("output_norm", [hh])
        return x, states


def write(folder, name, tensor):
    tensor.detach().numpy().astype(np.float32).tofile(os.path.join(folder, name))


def main():
    folder, config_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(config_path) as f:
        c = json.load(f)
    model = Model(folder, c)
    if mode == "model":
        rows = np.fromfile(os.path.join(folder, "rows.i32"), dtype=np.int32)
        x = model.embed(rows)
        write(folder, "embed_ref.f32", x)
        hidden, _ = model.layers(x, 0, len(c["kinds"]))
        write(folder, "hidden_ref.f32", hidden)
        logits = model.w("output", [c["H"], c["outputs"]]) @ hidden[-1]
        write(folder, "logits_ref.f32", logits)
    elif mode == "layers":
        x = load(folder, "inputs", [c["H"], c["rows"]])
        hidden, states = model.layers(x, c["first_layer"], c["end_layer"])
        write(folder, "hidden_ref.f32", hidden)
        write(folder, "state_ref.f32", states[0][0])
        write(folder, "conv_ref.f32", states[0][1])
    elif mode == "attend":
        d, heads, kv, n, total = c["D"], c["heads"], c["kv"], c["n"], c["total"]
        q = load(folder, "q", [d, heads, total])
        k = load(folder, "k", [d, kv, total])
        v = load(folder, "v", [d, kv, total])
        start = total - n
        out = attend(q[start:], k, v, start, heads, kv).reshape(n, heads * d)
        write(folder, "attend_ref.f32", out)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
