# Reference for the tray icon: reads the decoded 128 x 128 straight-alpha RGBA mark, writes the
# 32 x 32 straight-alpha RGBA icon, with the badge when the third argument is "1".
import sys

import numpy as np


def kernel(t):
    t = np.abs(t)
    return np.where(t < 1, (1.5 * t - 2.5) * t * t + 1, np.where(t < 2, ((-0.5 * t + 2.5) * t - 4) * t + 2, 0.0))


def weights(dst, src):
    scale = src / dst
    half, arg = (2 * scale, 1 / scale) if scale > 1 else (2.0, 1.0)
    centre = (np.arange(dst) + 0.5) * scale - 0.5
    k = np.arange(src)
    w = kernel((k[None, :] - centre[:, None]) * arg)
    inside = (k[None, :] >= np.maximum(np.floor(centre - half), 0)[:, None]) & (k[None, :] < np.ceil(centre + half)[:, None])
    w = np.where(inside, w, 0.0)
    return w / w.sum(axis=1, keepdims=True)


def scale(pre, size):
    # pre: premultiplied 16-bit values, H x W x 4.
    wy, wx = weights(size, pre.shape[0]), weights(size, pre.shape[1])
    tmp = np.einsum("xk,ykc->yxc", wx, pre) / 0xFFFF
    out = np.einsum("yk,kxc->yxc", wy, tmp)
    out[..., :3] = np.minimum(out[..., :3], out[..., 3:4])
    return (np.clip(np.floor(0xFFFF * out + 0.5), 0, 0xFFFF).astype(np.int64) >> 8)


mark = np.frombuffer(open(sys.argv[1], "rb").read(), np.uint8).reshape(128, 128, 4).astype(np.int64)
alpha = mark[..., 3:4] * 0x101
big = scale(np.concatenate([mark[..., :3] * alpha // 0xFF, alpha], axis=2).astype(np.float64), 128)
if sys.argv[3] == "1":
    y, x = np.mgrid[0:128, 0:128]
    d2 = (x - 100) ** 2 + (y - 100) ** 2
    corner = (x >= 76) & (y >= 76)
    big[corner & (d2 <= 576)] = [0xFA, 0xF8, 0xF5, 0xFF]
    big[corner & (d2 <= 256)] = [0xE0, 0x3F, 0x1F, 0xFF]
small = scale((big * 0x101).astype(np.float64), 32)
a = small[..., 3:4] * 0x101
rgb = np.where(a == 0, 0, (small[..., :3] * 0x101 * 0xFFFF) // np.maximum(a, 1) >> 8)
rgb = np.where(a == 0xFFFF, small[..., :3], rgb)
open(sys.argv[2], "wb").write(np.concatenate([rgb, small[..., 3:4]], axis=2).astype(np.uint8).tobytes())
