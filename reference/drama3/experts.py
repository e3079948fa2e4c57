"""The checkpoint's expert matrices: bf16 as they are, or FP8 e4m3 with their block scales."""
import numpy as np

from checkpoint import Refusal, check


def _e4m3_table():
    table = np.zeros(256, np.float32)
    for b in range(256):
        sign = -1.0 if b & 0x80 else 1.0
        e, m = (b >> 3) & 15, b & 7
        if e == 15 and m == 7:
            table[b] = np.nan
        elif e == 0:
            table[b] = sign * (m / 8.0) * 2.0 ** -6
        else:
            table[b] = sign * (1 + m / 8.0) * 2.0 ** (e - 7)
    return table


# FP8 e4m3 (the finite variant, bias 7) by byte; 0x7f and 0xff are NaN, which the writer refuses.
E4M3 = _e4m3_table()


class Expert:
    """One expert matrix of the checkpoint: bf16 as it is, or FP8 with block scales."""

    def __init__(self, t, name, shape, block):
        self.t, self.name, self.shape = t, name, tuple(shape)
        t.require(name)
        self.fp8 = t.dtype(name) == "F8_E4M3"
        if self.fp8:
            if block is None:
                raise Refusal("%s: the tensor %s is FP8 but config.json has no quantization_config.weight_block_size" %
                              (t.where_of(name), name))
            check(t, name, shape, ("F8_E4M3",))
            self.block = block
            self.scale = name + "_scale_inv"
            check(t, self.scale, [-(-shape[0] // block[0]), -(-shape[1] // block[1])], ("F32", "BF16", "F16"))
        else:
            check(t, name, shape)

    def values(self):
        if not self.fp8:
            return self.t.get(self.name)
        w = E4M3[self.t.get(self.name, raw=True)]
        s = self.t.get(self.scale)
        s = np.repeat(np.repeat(s, self.block[0], axis=0), self.block[1], axis=1)[:self.shape[0], :self.shape[1]]
        return (w * s).astype(np.float32)
