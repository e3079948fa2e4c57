"""Reference transducer decodings (RNN-T greedy, TDT greedy, ALSD beam) in double precision.

Usage: fastconformer_decoding_reference.py FOLDER CONFIG.json
FOLDER holds every tensor as NAME.f32 and the projected encoder frames as encoded.bin; writes
decoding_ref.txt: the tokens, the frames and the durations, one line each.
"""
import json
import math
import sys

import numpy as np

folder, c = sys.argv[1], json.load(open(sys.argv[2]))


def W(name, *shape):
    return np.fromfile(folder + '/' + name + '.f32', dtype='<f4').astype(np.float64).reshape(shape)


P, R, J, V, B = c['prediction_width'], c['prediction_layers'], c['joint'], c['outputs'], c['blank']
embed = W('pred.embed.weight', B + 1, P)
layers = [(W('pred.lstm.%d.ih.weight' % r, 4 * P, P), W('pred.lstm.%d.hh.weight' % r, 4 * P, P),
           W('pred.lstm.%d.bias' % r, 4 * P)) for r in range(R)]
jp_w, jp_b = W('joint.pred.weight', J, P), W('joint.pred.bias', J)
jo_w, jo_b = W('joint.out.weight', V, J), W('joint.out.bias', V)
enc = np.fromfile(folder + '/encoded.bin', dtype='<f4').astype(np.float64).reshape(-1, J)
T = enc.shape[0]


def sig(x):
    return 1 / (1 + np.exp(-x))


def step(token, state):
    x = embed[token]
    hs, cs = [], []
    for r, (ih, hh, b) in enumerate(layers):
        h, cc = state[0][r], state[1][r]
        g = ih @ x + hh @ h + b
        i, f, gg, o = g[:P], g[P:2 * P], g[2 * P:3 * P], g[3 * P:]
        cn = sig(f) * cc + sig(i) * np.tanh(gg)
        hn = sig(o) * np.tanh(cn)
        hs.append(hn)
        cs.append(cn)
        x = hn
    return x, (hs, cs)


def joint(frame, out):
    return jo_w @ np.maximum(enc[frame] + jp_w @ out + jp_b, 0) + jo_b


zero = ([np.zeros(P)] * R, [np.zeros(P)] * R)
tokens, frames, durations = [], [], []
mode = c['mode']
if mode == 'rnnt':
    state, last, d, last_e, sym = zero, B, 0, -1, 0
    while d < T:
        out, new = step(last, state)
        found = None
        for e in range(d, T):
            t = int(np.argmax(joint(e, out)))
            if t != B:
                found = (e, t)
                break
        if found is None:
            break
        e, t = found
        tokens.append(t)
        frames.append(e)
        state, last = new, t
        sym = sym + 1 if e == last_e else 1
        last_e = e
        d = e + 1 if sym >= c['max_symbols'] else e
elif mode == 'tdt':
    durs = c['durations']
    state, last, t_at, last_e, sym = zero, B, 0, -1, 0
    while True:
        out, state = step(last, state)
        s = joint(t_at, out)
        stop = False
        while True:
            t = int(np.argmax(s[:B + 1]))
            dur = durs[int(np.argmax(s[B + 1:]))]
            if t == B:
                t_at += dur if dur else 1
                if t_at >= T:
                    stop = True
                    break
                s = joint(t_at, out)
                continue
            tokens.append(t)
            frames.append(t_at)
            durations.append(dur)
            nxt = t_at + dur
            sym = sym + 1 if t_at == last_e else 1
            last_e = t_at
            if nxt < T and nxt == t_at and sym >= c['max_symbols']:
                nxt += 1
            if nxt >= T:
                stop = True
                break
            t_at, last = nxt, t
            break
        if stop:
            break
else:
    beam = min(c['beam_size'], B)
    umax = int(c['max_target_ratio'] * T)
    hyps = [{'tokens': [B], 'frames': [], 'score': 0.0, 'state': zero}]
    best = None
    for i in range(T + umax):
        cands = [(h, i - (len(h['tokens']) - 1)) for h in hyps if i - (len(h['tokens']) - 1) <= T - 1]
        if not cands:
            break
        ext, finals = [], []
        for h, t in cands:
            out, new = step(h['tokens'][-1], h['state'])
            s = joint(t, out)
            m = s.max()
            logp = (s - m) - math.log(np.exp(s - m).sum())
            blank = {'tokens': h['tokens'], 'frames': h['frames'], 'score': h['score'] + logp[B], 'state': h['state']}
            ext.append(blank)
            if t == T - 1:
                finals.append(blank)
            order = sorted(range(B), key=lambda k: (-logp[k], k))[:beam]
            for k in order:
                ext.append({'tokens': h['tokens'] + [k], 'frames': h['frames'] + [t],
                            'score': h['score'] + logp[k], 'state': new})
        ext = sorted(ext, key=lambda e: -e['score'])[:beam]
        kept = []
        for e in ext:
            same = [k for k in kept if k['tokens'] == e['tokens']]
            if same:
                a, b = same[0]['score'], e['score']
                same[0]['score'] = a + math.log(2) if a == b else max(a, b) + math.log1p(math.exp(-abs(a - b)))
            else:
                kept.append(e)
        hyps = kept
        for f in finals:
            if best is None:
                best = f
            elif c['score_norm']:
                if f['score'] / len(f['tokens']) > best['score'] / len(best['tokens']):
                    best = f
            elif f['score'] > best['score']:
                best = f
    res = best if best is not None else hyps[0]
    tokens, frames = res['tokens'][1:], res['frames']
with open(folder + '/decoding_ref.txt', 'w') as f:
    for values in (tokens, frames, durations):
        f.write(' '.join(str(v) for v in values) + '\n')
