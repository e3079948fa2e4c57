"""Reference Irodori-TTS networks in double precision, for the tests.

Usage: irodori_nets_reference.py FOLDER
FOLDER holds every tensor as NAME.f32, config.json and the inputs it names; writes the outputs
as raw little-endian floats: text.out, caption.out, duration.out, speaker.out and dit.out (the
branches one after another).
"""
import json
import math
import sys

import numpy as np
import torch

folder = sys.argv[1]
c = json.load(open(folder + '/config.json'))


def W(name, *shape):
    data = np.fromfile(folder + '/' + name + '.f32', dtype='<f4').astype(np.float64)
    return torch.from_numpy(data.reshape(shape))


def read(file_name, *shape):
    data = np.fromfile(folder + '/' + file_name, dtype='<f4').astype(np.float64)
    return torch.from_numpy(data.reshape(shape))


def write(name, x):
    np.asarray(x.detach().numpy(), dtype='<f4').tofile(folder + '/' + name)


def silu(x):
    return x * torch.sigmoid(x)


def rms(x, eps, axis=0):
    return x / torch.sqrt((x * x).mean(axis, keepdim=True) + eps)


def layer_norm(x, eps):
    m = x.mean(0, keepdim=True)
    var = ((x - m) ** 2).mean(0, keepdim=True)
    return (x - m) / torch.sqrt(var + eps)


def rope(x, positions, base, freq_scale, neox):
    # x: heads x d x n; pairs of adjacent elements, or of i and i + d/2 (NEOX).
    d = x.shape[1]
    i = torch.arange(d // 2, dtype=torch.float64)
    theta = freq_scale * positions[None, :] * base ** (-2.0 * i[:, None] / d)  # d/2 x n
    cos, sin = torch.cos(theta)[None], torch.sin(theta)[None]
    out = x.clone()
    if neox:
        a, b = x[:, :d // 2], x[:, d // 2:]
        out[:, :d // 2] = a * cos - b * sin
        out[:, d // 2:] = a * sin + b * cos
    else:
        a, b = x[:, 0::2], x[:, 1::2]
        out[:, 0::2] = a * cos - b * sin
        out[:, 1::2] = a * sin + b * cos
    return out


def attend(q, k, v, scale, mask):
    # q: hq x d x nq, k, v: hk x d x nk; query head h reads key head h // (hq / hk).
    group = q.shape[0] // k.shape[0]
    k = k.repeat_interleave(group, 0)
    v = v.repeat_interleave(group, 0)
    s = torch.einsum('hdq,hdk->hqk', q, k) * scale
    if mask is not None:
        s = s + mask[None]
    p = torch.softmax(s, -1)
    o = torch.einsum('hqk,hdk->hdq', p, v)
    return o.reshape(-1, q.shape[2])


# Text and caption encoders.
text_out = {}
if 'text' in c:
    t = c['text']
    H, nh, L, V = t['H'], t['nh'], t['layers'], t['V']
    t5 = t['backbone'] == 't5gemma2'
    d = t['hd'] if t5 else H // nh
    kv = t['nkv'] if t5 else nh
    teps, eps = t['text_eps'], t['eps']

    def lin(x, name, i, o):
        return W(name + '.weight', o, i) @ x + W(name + '.bias', o)[:, None]

    def backbone(ids):
        n = len(ids)
        pos = torch.arange(n, dtype=torch.float64)
        mask = torch.zeros(n, n, dtype=torch.float64)
        for qi in range(n):
            for ki in range(n):
                vis = (qi - ki <= t['window_before'] and ki - qi <= t['window_after']) if t5 else abs(qi - ki) <= t['window']
                if not vis:
                    mask[qi, ki] = -math.inf
        F_ = t['F']
        x = W('text.embd', V, H)[ids].T.clone()  # H x n
        if t5:
            x = x * math.sqrt(H)
            for i, tok in enumerate(ids):
                if tok == t['eoi']:
                    x[:, i] = W('text.embd_eoi', H)
            norm = lambda y, w, n_=H: rms(y, teps) * W(w, n_)[:, None]
        else:
            norm = lambda y, w, n_=H: layer_norm(y, teps) * W(w, n_)[:, None]
            x = norm(x, 'text.embd_norm')
        for li in range(L):
            b = 'text.blk.%d.' % li
            glob = t['layer_global'][li] != 0
            h = x if (li == 0 and not t5) else norm(x, b + 'attn_norm')
            q = (W(b + 'attn_q', nh * d, H) @ h).reshape(nh, d, n)
            k = (W(b + 'attn_k', kv * d, H) @ h).reshape(kv, d, n)
            v = (W(b + 'attn_v', kv * d, H) @ h).reshape(kv, d, n)
            if t5:
                q = rms(q, teps, 1) * W(b + 'attn_q_norm', d)[None, :, None]
                k = rms(k, teps, 1) * W(b + 'attn_k_norm', d)[None, :, None]
                base = t['theta_g'] if glob else t['theta_l']
                fs = 1.0 / t['rope_scale'] if glob else 1.0
                scale = 1.0 / math.sqrt(t['qpas'])
            else:
                base = t['theta_g'] if glob else t['theta_l']
                fs = 1.0
                scale = 1.0 / math.sqrt(d)
            q, k = rope(q, pos, base, fs, True), rope(k, pos, base, fs, True)
            a = attend(q, k, v, scale, None if glob else mask)
            a = W(b + 'attn_out', H, nh * d) @ a
            if t5:
                x = x + norm(a, b + 'attn_post_norm')
                h = norm(x, b + 'ffn_norm')
                g = W(b + 'ffn_gate', F_, H) @ h
                u = W(b + 'ffn_up', F_, H) @ h
                s = float(np.float32(math.sqrt(0.6366197723675814)))
                gelu = g * (0.5 * torch.tanh(s * (g + 0.044715 * g ** 3)) + 0.5)
                f = W(b + 'ffn_down', H, F_) @ (gelu * u)
                x = x + norm(f, b + 'ffn_post_norm')
            else:
                x = x + a
                h = norm(x, b + 'ffn_norm')
                act = W(b + 'ffn_act', F_, H) @ h
                gelu = 0.5 * act * (1 + torch.erf(act / math.sqrt(2)))
                x = x + W(b + 'ffn_down', H, F_) @ (gelu * (W(b + 'ffn_gate', F_, H) @ h))
        return norm(x, 'text.final_norm')

    def head(s, p, D, R):
        a = lin(s, p + 'proj', H, D)
        r = rms(s, eps) * W(p + 'proj.res_norm', H)[:, None]
        y = a + lin(silu(lin(r, p + 'proj.res_up', H, R)), p + 'proj.res_down', R, D)
        return rms(y, eps) * W(p + 'norm', D)[:, None]

    text_out['text'] = head(backbone(t['ids']), 'text.', t['D'], t['R'])
    write('text.out', text_out['text'].T)
    if t.get('caption_ids'):
        text_out['caption'] = head(backbone(t['caption_ids']), 'caption.', t['C'], t['Rc'])
        write('caption.out', text_out['caption'].T)

# Duration predictor over the encoders' outputs.
if 'duration' in c:
    u = c['duration']
    Dt, Ds, Dc, D, eps = u['Dt'], u['Ds'], u['Dc'], u['D'], u['eps']

    def lin(x, name, i, o):
        return W(name + '.weight', o, i) @ x + W(name + '.bias', o)[:, None]

    sp = read('speaker_vector.f32', Ds) if u['speaker'] else W('duration.null_speaker', Ds)
    s = silu(sp)[:, None]
    cap = text_out['caption'].mean(1) if 'caption' in text_out else W('duration.null_caption', Dc)
    cv = silu(cap)[:, None]
    x = lin(text_out['text'], 'duration.in_proj', Dt, D)
    for li in range(u['layers']):
        b = 'duration.blk.%d.' % li
        m = lin(s, b + 'mod', Ds, 3 * D) + lin(cv, b + 'caption_mod', Dc, 3 * D)
        shift, scale, gate = m[:D], m[D:2 * D], torch.tanh(m[2 * D:])
        h = rms(x, eps) * W(b + 'norm', D)[:, None] * (1 + scale) + shift
        f = W(b + 'ffn_down', D, D) @ (silu(W(b + 'ffn_gate', D, D) @ h) * (W(b + 'ffn_up', D, D) @ h))
        x = x + f * gate
    y = lin(rms(x, eps) * W('duration.out_norm', D)[:, None], 'duration.out_proj', D, 1)
    write('duration.out', torch.nn.functional.softplus(y).sum().reshape(1))

# Speaker encoder.
if 'speaker' in c:
    p = c['speaker']
    S, hs, L, P, Z, eps, theta, Fs = p['S'], p['hs'], p['layers'], p['P'], p['Z'], p['eps'], p['theta'], p['F']
    hd = S // hs
    lat = read('reference.f32', p['frames'], Z)
    n = p['frames'] // P
    x = lat[:n * P].reshape(n, P * Z).T  # (P Z) x n
    x = (W('speaker.in_proj.weight', S, P * Z) @ x + W('speaker.in_proj.bias', S)[:, None]) * (1.0 / 6.0)
    pos = torch.arange(n, dtype=torch.float64)
    for li in range(L):
        b = 'speaker.blk.%d.' % li
        h = rms(x, eps) * W(b + 'attn_norm', S)[:, None]
        q = rms((W(b + 'attn_q', S, S) @ h).reshape(hs, hd, n), eps, 1) * W(b + 'q_norm', hs, hd)[:, :, None]
        k = rms((W(b + 'attn_k', S, S) @ h).reshape(hs, hd, n), eps, 1) * W(b + 'k_norm', hs, hd)[:, :, None]
        v = (W(b + 'attn_v', S, S) @ h).reshape(hs, hd, n)
        q, k = rope(q, pos, theta, 1.0, False), rope(k, pos, theta, 1.0, False)
        a = attend(q, k, v, 1.0 / math.sqrt(hd), None) * torch.sigmoid(W(b + 'attn_gate', S, S) @ h)
        x = x + W(b + 'attn_o', S, S) @ a
        h = rms(x, eps) * W(b + 'ffn_norm', S)[:, None]
        x = x + W(b + 'ffn_down', S, Fs) @ (silu(W(b + 'ffn_gate', Fs, S) @ h) * (W(b + 'ffn_up', Fs, S) @ h))
    nrm = rms(x, eps) * W('speaker.norm', S)[:, None]
    write('speaker.out', torch.cat([nrm.mean(1, keepdim=True), nrm], 1).T)

# Diffusion transformer, one evaluation per branch.
if 'dit' in c:
    g = c['dit']
    E, he, L, Tt, Z, eps, theta, Fe, R = g['E'], g['he'], g['layers'], g['Tt'], g['Z'], g['eps'], g['theta'], g['F'], g['R']
    hd, half = E // he, he // 2
    frames = g['frames']
    x0 = read('x.f32', frames, Z).T
    Tw, Sw, Cw = g['Tw'], g['Sw'], g['Cw']
    tr, sr, cr = g['text_rows'], g['speaker_rows'], g['caption_rows']
    text = read('cond_text.f32', tr, Tw).T
    speaker = read('cond_speaker.f32', sr, Sw).T if sr > 0 else None
    alt = read('cond_alt.f32', sr, Sw).T if sr > 0 and g['alternative'] else None
    caption = read('cond_caption.f32', cr, Cw).T if cr > 0 else None

    def temb(t):
        half_w = Tt // 2
        out = np.zeros(Tt, dtype=np.float32)
        lb = np.float32(math.log(10000.0))
        for i in range(half_w):
            f = np.float32(math.exp(np.float32(-lb * np.float32(i) / np.float32(half_w))))
            a = np.float32(np.float32(f * np.float32(1000.0)) * np.float32(t))
            out[i] = math.cos(a)
            out[half_w + i] = math.sin(a)
        return torch.from_numpy(out.astype(np.float64))

    def cond(prefix, e):
        h = silu(W(prefix + '.0', E, Tt) @ e)
        h = silu(W(prefix + '.1', E, E) @ h)
        return W(prefix + '.2', 3 * E, E) @ h

    cvec = cond('dit.cond', temb(g['t']))
    if g['meanflow']:
        cvec = cvec + cond('dit.delta_cond', temb(g['delta']))

    def modul(prefix, k):
        ck = cvec[k * E:(k + 1) * E]
        return ck + W(prefix + '.up.weight', E, R) @ (W(prefix + '.down', R, E) @ silu(ck)) + W(prefix + '.up.bias', E)

    def heads(y):
        return y.reshape(he, hd, y.shape[1])

    outs = []
    pos = torch.arange(frames, dtype=torch.float64)
    for br in g['branches']:
        x = W('dit.in_proj.weight', E, Z) @ x0 + W('dit.in_proj.bias', E)[:, None]
        for li in range(L):
            b = 'dit.blk.%d.' % li
            kn = W(b + 'k_norm', he, hd)[:, :, None]
            sa, sc, ga = modul(b + 'attn_ada.shift', 0), modul(b + 'attn_ada.scale', 1), torch.tanh(modul(b + 'attn_ada.gate', 2))
            h = rms(x, eps) * (1 + sc[:, None]) + sa[:, None]
            q = rms(heads(W(b + 'attn_q', E, E) @ h), eps, 1) * W(b + 'q_norm', he, hd)[:, :, None]
            k = rms(heads(W(b + 'attn_k', E, E) @ h), eps, 1) * kn
            q = torch.cat([rope(q[:half], pos, theta, 1.0, False), q[half:]], 0)
            k = torch.cat([rope(k[:half], pos, theta, 1.0, False), k[half:]], 0)
            v = heads(W(b + 'attn_v', E, E) @ h)
            ks = [k, rms(heads(W(b + 'attn_k_text', E, Tw) @ text), eps, 1) * kn]
            vs = [v, heads(W(b + 'attn_v_text', E, Tw) @ text)]
            mask = [torch.zeros(frames), torch.full((tr,), -math.inf if not br['text'] else 0.0)]
            if speaker is not None:
                st = alt if br['speaker_mode'] == 2 else speaker
                scale = g['kv_scale'] if (li < g['kv_layers'] and g['kv_scale'] != 1.0 and br['speaker_scaled']) else 1.0
                ks.append(rms(heads(W(b + 'attn_k_speaker', E, Sw) @ st), eps, 1) * kn * scale)
                vs.append(heads(W(b + 'attn_v_speaker', E, Sw) @ st) * scale)
                mask.append(torch.full((sr,), -math.inf if br['speaker_mode'] == 1 else 0.0))
            if caption is not None:
                ks.append(rms(heads(W(b + 'attn_k_caption', E, Cw) @ caption), eps, 1) * kn)
                vs.append(heads(W(b + 'attn_v_caption', E, Cw) @ caption))
                mask.append(torch.full((cr,), -math.inf if not br['caption'] else 0.0))
            m = torch.cat(mask).to(torch.float64)[None, :].expand(frames, -1)
            a = attend(q, torch.cat(ks, 2), torch.cat(vs, 2), 1.0 / math.sqrt(hd), m)
            a = a * torch.sigmoid(W(b + 'attn_gate', E, E) @ h)
            x = x + (W(b + 'attn_o', E, E) @ a) * ga[:, None]
            sf, scf, gf = modul(b + 'ffn_ada.shift', 0), modul(b + 'ffn_ada.scale', 1), torch.tanh(modul(b + 'ffn_ada.gate', 2))
            h = rms(x, eps) * (1 + scf[:, None]) + sf[:, None]
            f = W(b + 'ffn_down', E, Fe) @ (silu(W(b + 'ffn_gate', Fe, E) @ h) * (W(b + 'ffn_up', Fe, E) @ h))
            x = x + f * gf[:, None]
        y = rms(x, eps) * W('dit.out_norm', E)[:, None]
        y = W('dit.out_proj.weight', Z, E) @ y + W('dit.out_proj.bias', Z)[:, None]
        outs.append(y.T)
    write('dit.out', torch.cat(outs, 0))
