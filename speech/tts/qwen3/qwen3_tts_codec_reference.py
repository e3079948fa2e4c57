"""Reference Qwen3-TTS codec in double precision, one call over all frames, for the tests.

Usage: qwen3_tts_codec_reference.py FOLDER CONFIG.json
FOLDER holds every tensor as NAME.f32 and the frame-major codes as codes.i32; writes
samples_ref.bin (raw little-endian floats).
"""
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

folder, c = sys.argv[1], json.load(open(sys.argv[2]))


def W(name, *shape):
    return torch.from_numpy(np.fromfile(folder + '/' + name + '.f32', dtype='<f4').astype(np.float64).reshape(shape))


Q, L, B, H, A, D, N, Wn = c['Q'], c['L'], c['B'], c['H'], c['A'], c['D'], c['N'], c['W']
K = c['entries']
codes = np.fromfile(folder + '/codes.i32', dtype='<i4').reshape(-1, Q)
T = codes.shape[0]
eps, theta = c['eps'], c['theta']

# x is channels x time throughout.
first = W('codec.vq.first.codebook.0', K, B // 2)[codes[:, 0]].T
rest = sum(W('codec.vq.rest.codebook.%d' % (k - 1), K, B // 2)[codes[:, k]].T for k in range(1, Q))
z = W('codec.vq.first.out_proj', B, B // 2) @ first + W('codec.vq.rest.out_proj', B, B // 2) @ rest


def conv_weight(name, cin, cout, k):
    # Stored as taps of cin x cout matrices; torch wants (cout, cin, k).
    return W(name, k, cout, cin).permute(1, 2, 0)


def causal(x, name, cin, cout, k, dilation=1):
    w = conv_weight(name + '.weight', cin, cout, k)
    xp = F.pad(x.unsqueeze(0), ((k - 1) * dilation, 0))
    return F.conv1d(xp, w, W(name + '.bias', cout), dilation=dilation)[0]


def transposed(x, name, cin, cout, k, stride):
    w = conv_weight(name + '.weight', cin, cout, k).permute(1, 0, 2)  # (cin, cout, k)
    y = F.conv_transpose1d(x.unsqueeze(0), w, stride=stride)[0][:, :x.shape[1] * stride]
    return y + W(name + '.bias', cout).unsqueeze(1)


def rms(x, name, n):
    return x / torch.sqrt((x * x).mean(0, keepdim=True) + eps) * W(name, n).unsqueeze(1)


def snake(x, name, n):
    a, b = W(name + '.alpha', n).unsqueeze(1), W(name + '.inv_beta', n).unsqueeze(1)
    return x + b * torch.sin(a * x) ** 2


def rope(x):  # x: D x A x T, NEOX pairs (c, c + D/2)
    half = D // 2
    pos = torch.arange(x.shape[2], dtype=torch.float64)
    freq = theta ** (-torch.arange(half, dtype=torch.float64) * 2 / D)
    ang = freq.unsqueeze(1) * pos.unsqueeze(0)  # half x T
    cos, sin = torch.cos(ang).unsqueeze(1), torch.sin(ang).unsqueeze(1)
    x1, x2 = x[:half], x[half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], 0)


x = causal(z, 'codec.pre_conv', B, L, 3)
h = W('codec.tf.in_proj.weight', H, L) @ x + W('codec.tf.in_proj.bias', H).unsqueeze(1)
for i in range(N):
    p = 'codec.tf.blk.%d.' % i
    a = rms(h, p + 'attn_norm', H)
    q = rope((W(p + 'attn_q', A * D, H) @ a).reshape(A, D, T).permute(1, 0, 2))
    k = rope((W(p + 'attn_k', A * D, H) @ a).reshape(A, D, T).permute(1, 0, 2))
    v = (W(p + 'attn_v', A * D, H) @ a).reshape(A, D, T).permute(1, 0, 2)
    out = torch.zeros(D, A, T, dtype=torch.float64)
    for t in range(T):
        keys = list(range(max(0, t - Wn + 1), t + 1))
        for j in range(A):
            s = torch.stack([q[:, j, t] @ k[:, j, b] for b in keys]) / math.sqrt(D)
            out[:, j, t] = v[:, j, keys] @ torch.softmax(s, 0)
    h = h + W(p + 'attn_scale', H).unsqueeze(1) * (W(p + 'attn_o', H, A * D) @ out.permute(1, 0, 2).reshape(A * D, T))
    a = rms(h, p + 'ffn_norm', H)
    F2 = c['ff']
    g = F.silu(W(p + 'ffn_gate', F2, H) @ a) * (W(p + 'ffn_up', F2, H) @ a)
    h = h + W(p + 'ffn_scale', H).unsqueeze(1) * (W(p + 'ffn_down', H, F2) @ g)
x = W('codec.tf.out_proj.weight', L, H) @ rms(h, 'codec.tf.norm', H) + W('codec.tf.out_proj.bias', L).unsqueeze(1)
for j, s in enumerate(c['ratios']):
    p = 'codec.up.%d.' % j
    x = transposed(x, p + 'tconv', L, L, s, s)
    w = W(p + 'dwconv.weight', 7, L)
    xp = F.pad(x, (6, 0))
    y = sum(w[kk].unsqueeze(1) * xp[:, kk:kk + x.shape[1]] for kk in range(7)) + W(p + 'dwconv.bias', L).unsqueeze(1)
    y = F.layer_norm(y.T, (L,), W(p + 'norm.weight', L), W(p + 'norm.bias', L), 1e-6).T
    y = F.gelu(W(p + 'pw1.weight', 4 * L, L) @ y + W(p + 'pw1.bias', 4 * L).unsqueeze(1))
    y = W(p + 'pw2.weight', L, 4 * L) @ y + W(p + 'pw2.bias', L).unsqueeze(1)
    x = x + W(p + 'gamma', L).unsqueeze(1) * y
widths = [c['C0']]
for _ in c['rates']:
    widths.append(widths[-1] // 2)
x = causal(x, 'codec.dec.in_conv', L, widths[0], 7)
for j, s in enumerate(c['rates']):
    p = 'codec.dec.blk.%d.' % j
    cin, cout = widths[j], widths[j + 1]
    x = transposed(snake(x, p + 'snake', cin), p + 'tconv', cin, cout, 2 * s, s)
    for r in range(3):
        u = p + 'res.%d.' % r
        y = causal(snake(x, u + 'snake1', cout), u + 'conv1', cout, cout, 7, 3 ** r)
        y = causal(snake(y, u + 'snake2', cout), u + 'conv2', cout, cout, 1)
        x = x + y
x = causal(snake(x, 'codec.dec.out_snake', widths[-1]), 'codec.dec.out_conv', widths[-1], 1, 7)
np.asarray(torch.clamp(x[0], -1, 1).numpy(), dtype='<f4').tofile(folder + '/samples_ref.bin')
