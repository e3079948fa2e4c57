"""Reference Qwen3-TTS talker and code predictor in double precision, for the tests.

Usage: qwen3_tts_talker_reference.py FOLDER CONFIG.json
FOLDER holds every tensor as NAME.f32. The config gives the sizes, the prompt's text-side and
codec ids, one frame's codes and the predictor's codes. Writes talker_ref.bin: the talker's
logits and hidden state after the prompt, the same after one frame, then the predictor's
logits of steps 0 and 1, all as raw little-endian floats.
"""
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

folder, c = sys.argv[1], json.load(open(sys.argv[2]))


def W(name, *shape):
    return torch.from_numpy(np.fromfile(folder + '/' + name + '.f32', dtype='<f4').astype(np.float64).reshape(shape))


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def decoder(prefix, x, H, heads, kv, D=8, theta=10000.0):
    T = x.shape[0]
    pos = torch.arange(T, dtype=torch.float64)
    inv = theta ** (-torch.arange(0, D, 2, dtype=torch.float64) / D)
    ang = pos[:, None] * inv[None, :]
    cos, sin = torch.cat([ang.cos(), ang.cos()], -1), torch.cat([ang.sin(), ang.sin()], -1)

    def rope(t):
        half = t.shape[-1] // 2
        return t * cos[:, None, :] + torch.cat([-t[..., half:], t[..., :half]], -1) * sin[:, None, :]

    causal = torch.full((T, T), float('-inf'), dtype=torch.float64).triu(1)
    for l in range(2):
        p = prefix + '.blk.%d.' % l
        xn = rms(x, W(p + 'attn_norm', H))
        q = (xn @ W(p + 'attn_q', -1, H).T).view(T, heads, D)
        k = (xn @ W(p + 'attn_k', -1, H).T).view(T, kv, D)
        v = (xn @ W(p + 'attn_v', -1, H).T).view(T, kv, D)
        q, k = rope(rms(q, W(p + 'attn_q_norm', D))), rope(rms(k, W(p + 'attn_k_norm', D)))
        k, v = k.repeat_interleave(heads // kv, dim=1), v.repeat_interleave(heads // kv, dim=1)
        s = torch.einsum('thd,shd->hts', q, k) / D ** 0.5 + causal
        x = x + torch.einsum('hts,shd->thd', s.softmax(-1), v).reshape(T, heads * D) @ W(p + 'attn_o', -1, heads * D).T
        xn = rms(x, W(p + 'ffn_norm', H))
        x = x + (F.silu(xn @ W(p + 'ffn_gate', -1, H).T) * (xn @ W(p + 'ffn_up', -1, H).T)) @ W(p + 'ffn_down', -1, 2 * H).T
    return rms(x, W(prefix + '.norm', H))


Ht, Hc, E, Vt, Vc = c['Ht'], c['Hc'], c['E'], c['Vt'], c['Vc']


def text(ids):
    x = W('talker.text_embd', -1, E)[ids]
    x = F.silu(x @ W('talker.text_proj.fc1.weight', E, E).T + W('talker.text_proj.fc1.bias', E))
    return x @ W('talker.text_proj.fc2.weight', Ht, E).T + W('talker.text_proj.fc2.bias', Ht)


TX = text(c['side'])
CD = W('talker.codec_embd', Vt, Ht)[c['codec']]
P = len(c['codec'])
n_text = len(c['side']) - 6
rows = [TX[0], TX[1], TX[2]]
for k in range(P - 1):
    rows.append(CD[k] + (TX[3] if k + 2 < P else TX[4]))
for t in range(n_text):
    rows.append(CD[P - 2] + TX[5 + t])
rows.append(CD[P - 2] + TX[n_text + 5])
rows.append(CD[P - 1] + TX[3])
x = torch.stack(rows)
head = W('talker.codec_head', Vt, Ht)
h = decoder('talker', x, Ht, 4, 2)
out = [h[-1] @ head.T, h[-1]]
frame = c['frame']
row = W('talker.codec_embd', Vt, Ht)[frame[0]] + sum(W('cp.codec_embd.%d' % (i - 1), Vc, Ht)[frame[i]] for i in range(1, len(frame))) + TX[3]
h2 = decoder('talker', torch.cat([x, row[None]]), Ht, 4, 2)
out += [h2[-1] @ head.T, h2[-1]]


def project(v):
    if Ht == Hc:
        return v
    return v @ W('cp.in_proj.weight', Hc, Ht).T + W('cp.in_proj.bias', Hc)


p0 = project(torch.stack([h2[-1], W('talker.codec_embd', Vt, Ht)[c['cp'][0]]]))
hc = decoder('cp', p0, Hc, 2, 1)
out.append(hc[-1] @ W('cp.head.0', Vc, Hc).T)
p1 = project(W('cp.codec_embd.0', Vc, Ht)[c['cp'][1]])[None]
hc = decoder('cp', torch.cat([p0, p1]), Hc, 2, 1)
out.append(hc[-1] @ W('cp.head.1', Vc, Hc).T)
np.concatenate([o.numpy() for o in out]).astype('<f4').tofile(folder + '/talker_ref.bin')
