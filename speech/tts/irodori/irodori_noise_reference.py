# An independent transcription of the Irodori-TTS noise: MT19937-64 as published (Matsumoto and
# Nishimura), seeded from one 64-bit value, and the Box-Muller pairs drawn from it.
# Usage: irodori_noise_reference.py SEED COUNT OUT  (writes COUNT little-endian f32 values)
import math
import struct
import sys

MASK = (1 << 64) - 1


class Mt64:
    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & MASK
        for i in range(1, 312):
            self.mt[i] = (6364136223846793005 * (self.mt[i - 1] ^ (self.mt[i - 1] >> 62)) + i) & MASK
        self.index = 312

    def twist(self):
        upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
        for i in range(312):
            x = (self.mt[i] & upper) | (self.mt[(i + 1) % 312] & lower)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            self.mt[i] = self.mt[(i + 156) % 312] ^ xa
        self.index = 0

    def next(self):
        if self.index >= 312:
            self.twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK


def main():
    seed, count, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    g = Mt64(seed)
    values = []
    i = 0
    while i < count:
        y1, y2 = g.next(), g.next()
        u1 = ((y1 >> 11) + 1) * 2.0 ** -53
        u2 = (y2 >> 11) * 2.0 ** -53
        r = math.sqrt(-2.0 * math.log(u1))
        a = u2 * 6.283185307179586
        values.append(r * math.cos(a))
        if i + 1 < count:
            values.append(r * math.sin(a))
        i += 2
    with open(out, "wb") as f:
        f.write(struct.pack("<%df" % count, *values))


main()
