"""Reference of a rounded white card with a blurred drop shadow on white.

The card's shadow is its shape moved and grown by the spread, blurred by three box passes
each way (box half-width round(sigma * 3 * sqrt(2 pi) / 8), sigma = blur / 2), drawn only
outside the card. Shape coverage comes from 16 x 16 supersampling. Prints the largest
difference from the rendered image (raw RGBA) and fails above 2 of 255.
"""
import sys

import numpy as np


def coverage(w, h, x, y, rw, rh, r, n=16):
    off = (np.arange(n) + 0.5) / n
    px = (np.arange(w)[:, None] + off[None, :]).reshape(-1)
    py = (np.arange(h)[:, None] + off[None, :]).reshape(-1)
    X, Y = np.meshgrid(px, py)
    cx = np.clip(X, x + r, x + rw - r)
    cy = np.clip(Y, y + r, y + rh - r)
    inside = ((X - cx) ** 2 + (Y - cy) ** 2 <= r * r) & (X >= x) & (X <= x + rw) & (Y >= y) & (Y <= y + rh)
    return inside.reshape(h, n, w, n).mean(axis=(1, 3))


def box(a, r, axis):
    k = np.ones(2 * r + 1) / (2 * r + 1)
    for _ in range(3):
        a = np.apply_along_axis(lambda v: np.convolve(v, k, mode="same"), axis, a)
    return a


def main():
    path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    card = [float(v) for v in sys.argv[4:9]]        # x y w h radius
    shadow = [float(v) for v in sys.argv[9:13]]     # dx dy blur spread
    alpha = float(sys.argv[13]) / 255
    img = np.fromfile(path, dtype=np.uint8).reshape(h, w, 4).astype(np.float64)
    x, y, cw, ch, rad = card
    dx, dy, blur, spread = shadow
    pad = 64
    big = coverage(w + 2 * pad, h + 2 * pad, x + dx - spread + pad, y + dy - spread + pad,
                   cw + 2 * spread, ch + 2 * spread, max(0.0, rad + spread))
    r = max(1, int(round(blur / 2 * 3 * np.sqrt(2 * np.pi) / 8)))
    m = box(box(big, r, 1), r, 0)[pad:pad + h, pad:pad + w]
    m = np.round(np.clip(m, 0, 1) * 255) / 255
    c = coverage(w, h, x, y, cw, ch, rad)
    ref = 255 * (1 - alpha * m * (1 - c) ** 2)
    diff = np.abs(img[:, :, :3] - ref[:, :, None]).max()
    print("%.3f" % diff)
    sys.exit(0 if diff <= 2 else 1)


main()
