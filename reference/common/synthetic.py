"""Writing tiny checkpoints in the publishers' formats, for the converters' tests."""
import json
import pathlib
import struct

import numpy as np


def to_stored(array, dtype):
    """The bytes of a float array stored as F32, F16 or BF16, and the values they hold."""
    array = np.asarray(array, dtype=np.float32)
    if dtype == "F32":
        return array.astype("<f4").tobytes(), array
    if dtype == "F16":
        half = array.astype("<f2")
        return half.tobytes(), half.astype(np.float32)
    if dtype == "BF16":
        bits = array.view(np.uint32)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2")
        return rounded.tobytes(), (rounded.astype(np.uint32) << 16).view(np.float32).reshape(array.shape)
    raise ValueError(dtype)


def write_safetensors(path, tensors, dtype="F32", dtypes=None, metadata=None):
    """tensors: {name: float array}; each stored as `dtype` unless `dtypes` names another.
    Returns {name: the float32 values as stored}."""
    header, blobs, held, offset = {}, [], {}, 0
    for name, array in tensors.items():
        kind = (dtypes or {}).get(name, dtype)
        data, values = to_stored(array, kind)
        header[name] = {"dtype": kind, "shape": list(np.shape(array)), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        held[name] = values
        offset += len(data)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode("utf-8")
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)
    return held


def write_sharded(folder, tensors, shards, dtype="F32"):
    """The tensors split over `shards` files with model.safetensors.index.json."""
    folder = pathlib.Path(folder)
    names = list(tensors)
    held, weight_map = {}, {}
    for s in range(shards):
        file = "model-%05d-of-%05d.safetensors" % (s + 1, shards)
        part = {n: tensors[n] for n in names[s::shards]}
        held.update(write_safetensors(folder / file, part, dtype))
        weight_map.update({n: file for n in part})
    (folder / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    return held


def read_floats(path):
    return np.fromfile(path, dtype="<f4")


def write_floats(path, values):
    np.asarray(values, dtype="<f4").tofile(path)
