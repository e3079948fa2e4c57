# BS.1770 integrated loudness with SciPy's filters, as an independent check of the engine's.
# Usage: irodori_loudness_reference.py RATE SAMPLES.f32  (prints the loudness in LUFS)
import math
import sys

import numpy as np
from scipy.signal import lfilter


def k_weight(x, rate):
    a = 10 ** 0.1
    w = 2 * math.pi * 1500 / rate
    c, s = math.cos(w), math.sin(w) / math.sqrt(2)
    sa = 2 * math.sqrt(a) * s
    b = [a * ((a + 1) + (a - 1) * c + sa), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - sa)]
    den = [(a + 1) - (a - 1) * c + sa, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - sa]
    x = lfilter(b, den, x)
    w = 2 * math.pi * 38 / rate
    c, s = math.cos(w), math.sin(w)
    return lfilter([(1 + c) / 2, -(1 + c), (1 + c) / 2], [1 + s, -2 * c, 1 - s], x)


def loudness(x, rate):
    x = np.asarray(x, dtype=np.float64)
    least = int(0.5 * rate)
    if len(x) < least:
        x = np.concatenate([x, np.zeros(least - len(x))])
    y = k_weight(x, rate)
    length, step = int(0.4 * rate), int(0.4 * rate * 0.25)
    starts = range(0, max(len(y) - length, 0) + 1, step)
    if len(y) > length and (len(y) - length) % step:
        starts = list(starts) + [starts[-1] + step]
    y = np.concatenate([y, np.zeros(max(0, max(starts) + length - len(y)))])
    z = np.array([np.sum(y[s:s + length] ** 2) / (0.4 * rate) for s in starts])
    with np.errstate(divide="ignore"):
        l = 10 * np.log10(z) - 0.691
    above = z[l > -70]
    if len(above) == 0:
        return -70.0
    relative = 10 * math.log10(above.mean()) - 0.691 - 10
    kept = z[(l > -70) & (l > relative)]
    result = 10 * math.log10(kept.mean()) - 0.691 if len(kept) else -math.inf
    return result if math.isfinite(result) and result >= -70 else -70.0


rate = int(sys.argv[1])
samples = np.fromfile(sys.argv[2], dtype="<f4")
print("%.9f" % loudness(samples, rate))
