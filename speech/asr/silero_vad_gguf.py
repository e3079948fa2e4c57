"""A small GGUF (version 3) reader and writer for the Silero VAD converter and its reference."""
import struct

import numpy as np

ALIGNMENT = 32
UINT32, INT32, FLOAT32, STRING, ARRAY, FLOAT64 = 4, 5, 6, 8, 9, 12
_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


def _string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def _value(kind, value):
    if kind == STRING:
        return _string(value)
    if kind == ARRAY:
        element, items = value
        out = struct.pack("<IQ", element, len(items))
        for item in items:
            out += _value(element, item)
        return out
    return struct.pack(_SCALARS[kind], value)


def write_gguf(path, keys, tensors):
    """keys: list of (name, kind, value); an array value is (element kind, items).
    tensors: list of (name, float32 array in numpy order: the last axis is ggml's axis 0)."""
    out = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(keys))
    for name, kind, value in keys:
        out += _string(name) + struct.pack("<I", kind) + _value(kind, value)
    offset = 0
    blobs = []
    for name, array in tensors:
        array = np.ascontiguousarray(array, dtype="<f4")
        dims = list(reversed(array.shape))
        out += _string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", 0, offset)
        blob = array.tobytes()
        blob += b"\0" * (-len(blob) % ALIGNMENT)
        blobs.append(blob)
        offset += len(blob)
    out += b"\0" * (-len(out) % ALIGNMENT)
    with open(path, "wb") as f:
        f.write(out)
        for blob in blobs:
            f.write(blob)


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return value

    def string(self):
        n = self.take("<Q")
        text = self.data[self.at:self.at + n].decode("utf-8")
        self.at += n
        return text

    def value(self, kind):
        if kind == STRING:
            return self.string()
        if kind == ARRAY:
            element, n = self.take("<I"), self.take("<Q")
            return [self.value(element) for _ in range(n)]
        return self.take(_SCALARS[kind])


def read_gguf(path):
    """(keys as a dict, F32 tensors as numpy arrays in numpy order)."""
    with open(path, "rb") as f:
        data = f.read()
    r = _Reader(data)
    if data[:4] != b"GGUF":
        raise ValueError(path + " is not a GGUF file")
    r.at = 4
    r.take("<I")
    tensor_count, key_count = r.take("<Q"), r.take("<Q")
    keys = {}
    for _ in range(key_count):
        name = r.string()
        keys[name] = r.value(r.take("<I"))
    infos = []
    for _ in range(tensor_count):
        name = r.string()
        dims = [r.take("<Q") for _ in range(r.take("<I"))]
        kind, offset = r.take("<I"), r.take("<Q")
        if kind != 0:
            raise ValueError(name + " is not F32")
        infos.append((name, dims, offset))
    alignment = keys.get("general.alignment", ALIGNMENT)
    start = r.at + (-r.at % alignment)
    tensors = {}
    for name, dims, offset in infos:
        count = int(np.prod(dims))
        array = np.frombuffer(data, dtype="<f4", count=count, offset=start + offset)
        tensors[name] = array.reshape(list(reversed(dims))).astype(np.float32)
    return keys, tensors
