"""Writing F32 GGUF files (version 3) for the converters, and reading them back for tests.

Tensors are given in NumPy order (the last axis is ggml's axis 0), each as a function that makes
its array when the writer reaches it, so a large model never sits in memory at once. The file is
written beside its target under a temporary name and renamed at the end: a failure leaves nothing.
"""
import os
import pathlib
import struct
import tempfile

import numpy as np

ALIGNMENT = 32
UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)
_SCALARS = {UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i", FLOAT32: "<f",
            BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d"}


def _string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def _value(kind, value):
    if kind == STRING:
        return _string(value)
    if kind == ARRAY:
        element, items = value
        parts = [struct.pack("<IQ", element, len(items))]
        parts.extend(_value(element, item) for item in items)
        return b"".join(parts)
    return struct.pack(_SCALARS[kind], value)


def u32(v):
    return (UINT32, int(v))


def f32(v):
    return (FLOAT32, float(v))


def string(v):
    return (STRING, v)


def boolean(v):
    return (BOOL, bool(v))


def strings(items):
    return (ARRAY, (STRING, list(items)))


def i32s(items):
    return (ARRAY, (INT32, [int(i) for i in items]))


def write_gguf(path, keys, tensors, check=None):
    """keys: list of (name, (kind, value)); tensors: list of (name, shape, make) where make()
    returns an array of `shape` (NumPy order); check(name, array), when given, sees each array
    before it is written and may raise. Writes `path` whole or not at all."""
    path = pathlib.Path(path)
    header = [b"GGUF", struct.pack("<IQQ", 3, len(tensors), len(keys))]
    for name, (kind, value) in keys:
        header.append(_string(name) + struct.pack("<I", kind) + _value(kind, value))
    offset = 0
    for name, shape, _ in tensors:
        dims = list(reversed([int(d) for d in shape]))
        header.append(_string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims))
        header.append(struct.pack("<IQ", 0, offset))
        size = 4 * int(np.prod(shape, dtype=np.int64))
        offset += size + (-size % ALIGNMENT)
    head = b"".join(header)
    head += b"\0" * (-len(head) % ALIGNMENT)
    folder = path.parent if str(path.parent) else pathlib.Path(".")
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + path.name + ".", suffix=".part")
    except OSError as e:
        raise OSError(e.errno, e.strerror, str(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(head)
            for name, shape, make in tensors:
                array = np.ascontiguousarray(make(), dtype="<f4")
                if tuple(array.shape) != tuple(shape):
                    raise ValueError("%s was made with the shape %s, not %s" % (name, array.shape, tuple(shape)))
                if check is not None:
                    check(name, array)
                data = array.tobytes()
                f.write(data)
                f.write(b"\0" * (-len(data) % ALIGNMENT))
            f.flush()
            os.fsync(f.fileno())
        # mkstemp makes the file private; give it the mode an ordinary new file gets.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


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
    """(keys as a dict, F32 tensors as arrays in NumPy order)."""
    data = pathlib.Path(path).read_bytes()
    if data[:4] != b"GGUF":
        raise ValueError("%s is not a GGUF file" % path)
    r = _Reader(data)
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
            raise ValueError("%s is not F32" % name)
        infos.append((name, dims, offset))
    alignment = keys.get("general.alignment", ALIGNMENT)
    start = r.at + (-r.at % alignment)
    tensors = {}
    for name, dims, offset in infos:
        count = int(np.prod(dims, dtype=np.int64))
        array = np.frombuffer(data, dtype="<f4", count=count, offset=start + offset)
        tensors[name] = array.reshape(list(reversed(dims))).astype(np.float32)
    return keys, tensors
