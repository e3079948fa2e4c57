"""Reference FastConformer computations in double precision, for the tests.

Usage: fastconformer_reference.py FOLDER CONFIG.json
FOLDER holds every tensor as NAME.f32 (raw little-endian floats) and the inputs the config names;
the results are written beside them as raw floats.
"""
import json
import math
import sys

import numpy as np
import torch
import torch.nn.functional as F

folder, config = sys.argv[1], json.load(open(sys.argv[2]))
c = config


def raw(name):
    return np.fromfile(folder + '/' + name, dtype='<f4').astype(np.float64)


def W(name, *shape):
    return torch.from_numpy(raw(name + '.f32').reshape(shape))


def out(name, values):
    np.asarray(values, dtype='<f4').tofile(folder + '/' + name)


# Front end (NumPy).
x = raw('samples.bin')
N, hop, M = c['n_fft'], c['hop'], c['n_mels']
n = len(x)
T = n // hop
y = x.astype(np.float32).copy()
y[1:] = (x[1:].astype(np.float32) - np.float32(c['preemphasis']) * x[:-1].astype(np.float32))
y = y.astype(np.float64)
win = raw('frontend.window.f32')
window = np.zeros(N)
off = (N - len(win)) // 2
window[off:off + len(win)] = win
padded = np.concatenate([np.zeros(N // 2), y, np.zeros(N)])
frames = np.stack([padded[t * hop:t * hop + N] * window for t in range(T)])
power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
bank = raw('frontend.filterbank.f32').reshape(M, N // 2 + 1)
logmel = np.log(np.float64(np.float32(c['log_guard'])) + power @ bank.T)
mean = logmel.mean(axis=0)
std = logmel.std(axis=0, ddof=1) + np.float64(np.float32(c['std_guard']))
out('features_ref.bin', ((logmel - mean) / std).reshape(-1))

# Encoder (PyTorch) from the engine's own features, so both start alike.
feats = torch.from_numpy(raw('features.bin').reshape(-1, M))
d, h, L, K, Nc = c['d_model'], c['heads'], c['layers'], c['kernel'], c['channels']
dh = d // h
stages = int(round(math.log2(c['subsampling'])))
bias = c['use_bias']
eps = 1e-5


def lin(v, name, i, o, with_bias=True):
    r = v @ W(name + '.weight', o, i).T
    return r + W(name + '.bias', o) if with_bias else r


def ln(v, name):
    return F.layer_norm(v, (d,), W(name + '.weight', d), W(name + '.bias', d), eps)


img = feats.reshape(1, 1, -1, M)
z = F.relu(F.conv2d(img, W('sub.conv.0.weight', Nc, 1, 3, 3), W('sub.conv.0.bias', Nc), stride=2, padding=1))
for s in range(1, stages):
    p = 'sub.conv.%d.' % s
    z = F.conv2d(z, W(p + 'dw.weight', Nc, 1, 3, 3), W(p + 'dw.bias', Nc), stride=2, padding=1, groups=Nc)
    z = F.relu(F.conv2d(z, W(p + 'pw.weight', Nc, Nc).reshape(Nc, Nc, 1, 1), W(p + 'pw.bias', Nc)))
Te, Ms = z.shape[2], z.shape[3]
z = z[0].permute(1, 0, 2).reshape(Te, Nc * Ms)
z = lin(z, 'sub.out', Nc * Ms, d)
z = z * c['xscale']


def table(half):
    mu = np.float32(-math.log(c['pos_base']) / d)
    rows = []
    for r in range(2 * half + 1):
        delta = half - r
        row = np.zeros(d)
        for j in range(0, d, 2):
            angle = math.exp(j * float(mu)) * delta
            row[j], row[j + 1] = math.sin(angle), math.cos(angle)
        rows.append(row)
    return torch.from_numpy(np.stack(rows))


pe = table(Te - 1)  # row r: delta = Te - 1 - r
A, G = c.get('attention_context', 0), c.get('global_tokens', 0)
local = c['attention'] == 'rel_pos_local_attn'


def attention(v, p):
    xn = ln(v, p + '_norm')
    q = lin(xn, p + '_q', d, d, bias).view(Te, h, dh)
    k = lin(xn, p + '_k', d, d, bias).view(Te, h, dh)
    val = lin(xn, p + '_v', d, d, bias).view(Te, h, dh)
    u = W(p + '_pos_bias_u', h, dh)
    bv = W(p + '_pos_bias_v', h, dh)
    pos = (pe @ W(p + '_pos.weight', d, d).T).view(2 * Te - 1, h, dh)
    scale = 1.0 / math.sqrt(dh)
    o = torch.zeros(Te, h, dh, dtype=torch.float64)
    nwin = min(Te, A) if local else 0
    g = min(Te, G) if local else 0
    for a in range(Te):
        for j in range(h):
            def rel(b):
                return (q[a, j] + u[j]) @ k[b, j] + (q[a, j] + bv[j]) @ pos[Te - 1 - (a - b), j]
            if not local:
                keys = list(range(Te))
                logits = torch.stack([rel(b) for b in keys]) * scale
                o[a, j] = torch.softmax(logits, 0) @ val[keys, j]
            elif a < g:
                logits = torch.stack([q[a, j] @ k[b, j] for b in range(Te)]) * scale
                o[a, j] = torch.softmax(logits, 0) @ val[:, j]
            else:
                window = [b for b in range(a - nwin, a + nwin + 1) if 0 <= b < Te]
                logits = [q[a, j] @ k[b, j] * scale for b in range(g)] + [rel(b) * scale for b in window]
                w = torch.softmax(torch.stack(logits), 0)
                o[a, j] = w[:g] @ val[:g, j] + w[g:] @ val[window, j]
    return v + lin(o.reshape(Te, d), p + '_out', d, d, bias)


def ff(v, p):
    r = lin(ln(v, p + '_norm'), p + '_up', d, c['ff'], bias)
    r = lin(F.silu(r), p + '_down', c['ff'], d, bias)
    return v + c['ff_factor'] * r


def conv(v, p):
    nrm = ln(v, p + '_norm')
    a = lin(nrm, p + '_pw1_a', d, d, bias)
    g = torch.sigmoid(lin(nrm, p + '_pw1_gate', d, d, bias))
    m = (a * g).T.unsqueeze(0)
    r = F.conv1d(m, W(p + '_dw.weight', d, K).unsqueeze(1), W(p + '_dw.bias', d), padding=(K - 1) // 2, groups=d)
    r = F.silu(r[0].T)
    return v + lin(r, p + '_pw2', d, d, bias)


for i in range(L):
    p = 'blk.%d.' % i
    z = ff(z, p + 'ff1')
    z = attention(z, p + 'attn')
    z = conv(z, p + 'conv')
    z = ff(z, p + 'ff2')
    z = ln(z, p + 'out_norm')
J = c['joint']
out('encoded_ref.bin', lin(z, 'joint.enc', d, J).reshape(-1).numpy())

# Prediction network (nn.LSTM) over a token sequence, then the joint network on frame 0.
P, R = c['prediction_width'], c['prediction_layers']
B = c['blank']
lstm = torch.nn.LSTM(P, P, R).double()
with torch.no_grad():
    for r in range(R):
        getattr(lstm, 'weight_ih_l%d' % r).copy_(W('pred.lstm.%d.ih.weight' % r, 4 * P, P))
        getattr(lstm, 'weight_hh_l%d' % r).copy_(W('pred.lstm.%d.hh.weight' % r, 4 * P, P))
        getattr(lstm, 'bias_ih_l%d' % r).copy_(W('pred.lstm.%d.bias' % r, 4 * P))
        getattr(lstm, 'bias_hh_l%d' % r).zero_()
    embed = W('pred.embed.weight', B + 1, P)
    tokens = c['tokens']
    seq, (hn, cn) = lstm(embed[tokens].unsqueeze(1))
    last = seq[-1, 0]
    enc = torch.from_numpy(raw('encoded.bin').reshape(-1, J))[0]
    V = c['outputs']
    scores = lin(F.relu(enc + lin(last, 'joint.pred', P, J)), 'joint.out', J, V)
out('lstm_ref.bin', np.concatenate([last.numpy(), hn[:, 0].reshape(-1).numpy(), cn[:, 0].reshape(-1).numpy(),
                                    scores.numpy()]))
