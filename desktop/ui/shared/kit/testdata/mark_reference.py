"""The voice mark's geometry and spin, written out from their formulas in NumPy.

Prints one line per case: the inputs, then the expected outputs, all as %.9g.
Single precision throughout, double where the formulas ask for it.
"""
import sys

import numpy as np

f32 = np.float32
DOT = [0, 0, 1, 2, 2]
HEIGHT = [f32(0.4107143), f32(0.75), f32(1.0), f32(0.64285713), f32(0.44642857)]


def clamp01(x):
    x = f32(x)
    if not (x > 0):
        return f32(0)
    return x if x < 1 else f32(1)


def layout(s, bars, live, fold, orbit, wave, spin):
    s = f32(s)
    m = f32(0.15) * s
    l = clamp01(live)
    o = clamp01(orbit)
    P = f32(0.9) * s * l
    shapes = []
    for i in range(5):
        k = DOT[i]
        B = HEIGHT[i]
        d = abs(np.float64(f32(wave)) - np.float64(k) / 3)
        d = min(d, 1 - d)
        bump = np.exp(-d * d / 0.045)
        Q = f32(bump) * (f32(1) - o) + o
        u = clamp01((f32(fold) - f32(0.12) * f32(abs(i - 2))) / f32(0.76))
        E = f32(1) - u
        G = (f32(5) * m / f32(3)) * (f32(0.84) + f32(0.22) * Q) * u
        A = 2 * np.pi * np.float64(f32(k - 1) / f32(3) - f32(0.25) + f32(spin[k]))
        cosA, sinA = f32(np.cos(A)), f32(np.sin(A))
        h = ((f32(0.4) + f32(0.6) * clamp01(bars[i])) * (B * s - m) + m) * E + G
        w = m * E + G
        x = ((f32(0.3) * s * cosA + f32(4.5) * m + P) * o
             + (f32(k - 1) * f32(3) * m + f32(4.5) * m + P) * (f32(1) - o)) * u \
            + (f32(2 * i) * m + f32(0.5) * m + P) * E
        y = f32(0.5) * s * E + ((f32(0.5) * s - f32(0.2) * s * Q) * (f32(1) - o)
                                + (f32(0.3) * s * sinA + f32(0.5) * s) * o) * u
        a = (f32(0.5) * Q + f32(0.5)) * u + E
        if i in (1, 3):
            a = a * E
        shapes += [x - w / 2, y - h / 2, w, h, a]
    dot = [0, f32(0.5) * s - f32(0.2) * s * l, f32(0.4) * s * l, f32(0.4) * s * l, l]
    return [f32(9) * m + P] + dot + shapes


def bezier(x1, y1, x2, y2, x):
    # Solve x(t) = x by bisection, then read y(t).
    lo, hi = 0.0, 1.0
    for _ in range(60):
        t = (lo + hi) / 2
        xt = 3 * (1 - t) ** 2 * t * x1 + 3 * (1 - t) * t ** 2 * x2 + t ** 3
        lo, hi = (t, hi) if xt < x else (lo, t)
    t = (lo + hi) / 2
    return 3 * (1 - t) ** 2 * t * y1 + 3 * (1 - t) * t ** 2 * y2 + t ** 3


def spin_at(x):
    return [bezier(0.7, 0, 0.25, 1, float(clamp01((f32(x) - f32(0.045) * f32(j)) / f32(0.68)))) for j in range(3)]


def cases():
    # size, five bars, live, fold, orbit, wave, three spins
    yield [20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
    yield [20, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
    yield [20, 0.3, 0.5, 0.9, 0.2, 0.1, 1, 0, 0, 0, 0, 0, 0]
    yield [20, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 1, 0, 0.34, 0, 0, 0]
    yield [20, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 1, 1, 0, 0.25, 0.5, 0.75]
    yield [32, -0.0, float("nan"), 2, -1, 0.4, -0.0, 0.5, 0.5, 0.99, 0.1, 0.2, 0.3]
    rng = np.random.default_rng(45)
    for _ in range(200):
        v = rng.uniform(-0.1, 1.1, 12).astype(f32)
        yield [float(f32(rng.uniform(8, 48)))] + [float(x) for x in v]


def main():
    for c in cases():
        s, bars, live, fold, orbit, wave, spin = c[0], c[1:6], c[6], c[7], c[8], c[9], c[10:13]
        phase = f32(abs(c[1]) % 1)
        out = layout(s, bars, live, fold, orbit, wave, spin) + [phase] + spin_at(phase)
        row = [s] + list(bars) + [live, fold, orbit, wave] + list(spin)
        print(" ".join("%.9g" % float(f32(v)) for v in row), "|", " ".join("%.9g" % float(v) for v in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
