"""Independent rasteriser for frames of the 3D pictures.

Reads a queue (device-pixel polygons and a colour per operation) and the image drawn from
it; computes each pixel's coverage by clipping every polygon to the pixel square and
summing the signed areas of one operation, takes the absolute value clamped to 1, rounds
to 8 bits and blends with integer arithmetic in queue order. Exits 1 when a channel differs
by more than the tolerance.
"""
import sys

import numpy as np


def clip(poly, axis, bound, keep_above):
    out = []
    n = len(poly)
    if n == 0:
        return out
    prev = poly[-1]
    prev_in = prev[axis] >= bound if keep_above else prev[axis] <= bound
    for cur in poly:
        cur_in = cur[axis] >= bound if keep_above else cur[axis] <= bound
        if cur_in != prev_in:
            t = (bound - prev[axis]) / (cur[axis] - prev[axis])
            out.append((prev[0] + t * (cur[0] - prev[0]), prev[1] + t * (cur[1] - prev[1])))
        if cur_in:
            out.append(cur)
        prev, prev_in = cur, cur_in
    return out


def signed_area(poly):
    a = 0.0
    n = len(poly)
    for i in range(n):
        x0, y0 = poly[i - 1]
        x1, y1 = poly[i]
        a += x0 * y1 - x1 * y0
    return a / 2


def coverage(polys, w, h):
    acc = np.zeros((h, w), dtype=np.float64)
    for poly in polys:
        xs = [p[0] for p in poly]
        ys = [p[1] for p in poly]
        for y in range(max(0, int(np.floor(min(ys)))), min(h, int(np.ceil(max(ys))))):
            strip = clip(clip(poly, 1, y, True), 1, y + 1, False)
            if len(strip) < 3:
                continue
            sx = [p[0] for p in strip]
            for x in range(max(0, int(np.floor(min(sx)))), min(w, int(np.ceil(max(sx))))):
                cell = clip(clip(strip, 0, x, True), 0, x + 1, False)
                if len(cell) >= 3:
                    acc[y, x] += signed_area(cell)
        del xs
    cov = np.minimum(np.abs(acc), 1.0)
    return np.where(cov >= 1.0, 255, np.floor(cov * 255 + 0.5)).astype(np.int64)


def blend(img, mask, color):
    r, g, b, a = color
    p = np.array([r * a // 255, g * a // 255, b * a // 255, a], dtype=np.int64)
    c = mask[..., None]
    e = 255 - a * c // 255
    mixed = (p * c + img * e) // 255
    return np.where(c == 0, img, mixed)


def main():
    scene, pixels, tolerance = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(scene) as f:
        w, h = map(int, f.readline().split())
        ops = []
        line = f.readline()
        while line:
            parts = line.split()
            color = tuple(int(v) for v in parts[1:5])
            polys = []
            for _ in range(int(parts[5])):
                nums = f.readline().split()
                n = int(nums[0])
                vals = [float(v) for v in nums[1:1 + 2 * n]]
                polys.append([(vals[2 * i], vals[2 * i + 1]) for i in range(n)])
            ops.append((color, polys))
            line = f.readline()
    img = np.zeros((h, w, 4), dtype=np.int64)
    for color, polys in ops:
        img = blend(img, coverage(polys, w, h), color)
    got = np.fromfile(pixels, dtype=np.uint8).reshape(h, w, 4).astype(np.int64)
    diff = np.abs(got - img)
    worst = int(diff.max()) if diff.size else 0
    print(f"ops {len(ops)} size {w}x{h} largest difference {worst} covered {int((img[..., 3] > 0).sum())}")
    if worst > tolerance:
        y, x, ch = np.unravel_index(int(diff.argmax()), diff.shape)
        print(f"pixel ({x}, {y}) channel {ch}: drawn {got[y, x].tolist()} reference {img[y, x].tolist()}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
