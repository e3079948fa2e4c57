"""Reading a checkpoint folder as its publisher ships it: JSON files and safetensors (one file or
shards listed by model.safetensors.index.json), with every fault refused by a message that names
the file and what is wrong."""
import math
import os
import struct
import sys

import numpy as np

# One refusal and one way of reading files with the converters beside common/.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from files import SAFETENSORS_HEADER_LIMIT, Refusal, open_regular, parse_json, read_json  # noqa: E402,F401


_SAFETENSORS_TYPES = {"F32": np.dtype("<f4"), "F16": np.dtype("<f2"), "BF16": np.dtype("<u2"),
                      "F64": np.dtype("<f8"), "I64": np.dtype("<i8"),
                      "I32": np.dtype("<i4"), "BOOL": np.dtype("u1"), "F8_E4M3": np.dtype("u1")}
_FLOAT_TYPES = ("F32", "F16", "BF16", "F64")


class _Entry:
    def __init__(self, path, dtype, shape, start, end):
        self.path, self.dtype, self.shape, self.start, self.end = path, dtype, tuple(shape), start, end


def _read_safetensors_header(path):
    f, size = open_regular(path)
    try:
        with f:
            head = f.read(8)
            if len(head) < 8:
                raise Refusal("%s is not a safetensors file: it is shorter than its header length" % path)
            (length,) = struct.unpack("<Q", head)
            if length > size - 8 or length > SAFETENSORS_HEADER_LIMIT:
                raise Refusal("%s is not a safetensors file: its header length %d runs past the file" % (path, length))
            text = f.read(length)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    header = parse_json(text, "%s is not a safetensors file: its header" % path)
    if not isinstance(header, dict):
        raise Refusal("%s is not a safetensors file: its header is not a JSON object" % path)
    base = 8 + length
    metadata = header.pop("__metadata__", None) or {}
    entries = {}
    for name, info in header.items():
        try:
            dtype, shape, (begin, end) = info["dtype"], info["shape"], info["data_offsets"]
        except (KeyError, TypeError, ValueError):
            raise Refusal("%s: the header entry of %s is malformed" % (path, name))
        if not isinstance(dtype, str) or not isinstance(shape, list) or \
                not all(isinstance(v, int) and not isinstance(v, bool) for v in shape + [begin, end]):
            raise Refusal("%s: the header entry of %s is malformed" % (path, name))
        if dtype not in _SAFETENSORS_TYPES:
            raise Refusal("%s: the tensor %s has the type %s, which this converter does not read" % (path, name, dtype))
        # Python's integers do not wrap, so a shape too large for the file is seen as such.
        count = math.prod(shape)
        if min(shape, default=0) < 0 or end - begin != count * _SAFETENSORS_TYPES[dtype].itemsize or begin < 0 \
                or base + end > size:
            raise Refusal("%s: the data of the tensor %s does not fit its shape %s or the file" % (path, name, shape))
        entries[name] = _Entry(path, dtype, shape, base + begin, base + end)
    # Two tensors sharing bytes would each change with the other; the format gives each its own.
    placed = sorted((e.start, e.end, name) for name, e in entries.items() if e.end > e.start)
    for (_, end, first), (start, _, second) in zip(placed, placed[1:]):
        if start < end:
            raise Refusal("%s: the tensors %s and %s are placed on the same bytes" % (path, first, second))
    return entries, metadata


class Tensors:
    """The tensors of one checkpoint, read lazily; remembers which were taken so that the
    converter can refuse the ones it did not expect."""

    def __init__(self, where):
        self.where = where
        self._entries = {}
        self.metadata = {}
        self.taken = set()

    @classmethod
    def from_folder(cls, folder, stem="model"):
        """model.safetensors, or the shards its index names."""
        index = os.path.join(folder, stem + ".safetensors.index.json")
        single = os.path.join(folder, stem + ".safetensors")
        if os.path.exists(index):
            weight_map = read_json(index).get("weight_map")
            if not isinstance(weight_map, dict) or not weight_map:
                raise Refusal("%s has no weight_map naming the shards" % index)
            t = cls(index)
            shards = {}
            for name, shard in weight_map.items():
                if not isinstance(shard, str) or "/" in shard or shard.startswith("."):
                    raise Refusal("%s names the shard %r for %s, which is not a file beside it" % (index, shard, name))
                shards.setdefault(shard, []).append(name)
            for shard, names in sorted(shards.items()):
                entries, metadata = _read_safetensors_header(os.path.join(folder, shard))
                t.metadata.update(metadata)
                for name in names:
                    if name not in entries:
                        raise Refusal("%s lists %s in %s, which does not hold it" % (index, name, shard))
                for name, entry in entries.items():
                    if weight_map.get(name) != shard:
                        raise Refusal("%s holds the tensor %s, which %s does not list for it" %
                                      (os.path.join(folder, shard), name, index))
                    t._entries[name] = entry
            return t
        if os.path.exists(single):
            t = cls(single)
            t._entries, t.metadata = _read_safetensors_header(single)
            return t
        raise Refusal("%s holds neither %s.safetensors nor %s.safetensors.index.json" % (folder, stem, stem))

    def names(self):
        return sorted(self._entries)

    def __contains__(self, name):
        return name in self._entries

    def shape(self, name):
        return self._entries[name].shape

    def dtype(self, name):
        return self._entries[name].dtype

    def get(self, name, shape=None, raw=False):
        """The tensor as float32 (or its stored values with raw=True), after checking its shape."""
        if name not in self:
            raise Refusal("%s lacks the tensor %s" % (self.where, name))
        self.taken.add(name)
        if shape is not None and tuple(self.shape(name)) != tuple(shape):
            raise Refusal("%s: the tensor %s has the shape %s, where the config gives %s" %
                          (self.where_of(name), name, list(self.shape(name)), list(shape)))
        e = self._entries[name]
        if not raw and e.dtype not in _FLOAT_TYPES:
            raise Refusal("%s: the tensor %s has the type %s, where a float type is expected" % (e.path, name, e.dtype))
        dtype = _SAFETENSORS_TYPES[e.dtype]
        count = (e.end - e.start) // dtype.itemsize
        try:
            open_regular(e.path)[0].close()
            data = np.memmap(e.path, dtype=dtype, mode="r", offset=e.start, shape=(count,)) if count else \
                np.zeros(0, dtype)
        except (OSError, ValueError) as err:
            raise Refusal("cannot read %s: %s" % (e.path, err))
        data = data.reshape(e.shape)
        if raw:
            return np.array(data)
        if e.dtype == "BF16":
            return (data.astype(np.uint32) << 16).view(np.float32)
        return data.astype(np.float32)

    def where_of(self, name):
        return self._entries[name].path if name in self._entries else self.where

    def refuse_untaken(self, ignored=lambda name: False):
        extra = [n for n in self.names() if n not in self.taken and not ignored(n)]
        if extra:
            more = " and %d more" % (len(extra) - 1) if len(extra) > 1 else ""
            raise Refusal("%s holds the tensor %s%s, which this converter does not expect" %
                          (self.where_of(extra[0]), extra[0], more))


def config_value(config, path, key, kind, low=None, high=None, default=None):
    """A config value of the named kind ('int', 'float', 'bool', 'str', 'list', 'dict'), inside
    [low, high] when given; refused by the file's name and key when missing or out of range."""
    if key not in config or config[key] is None:
        if default is not None:
            return default
        raise Refusal("%s lacks the key %s" % (path, key))
    value = config[key]
    good = {"int": isinstance(value, int) and not isinstance(value, bool),
            "float": isinstance(value, (int, float)) and not isinstance(value, bool),
            "bool": isinstance(value, bool), "str": isinstance(value, str),
            "list": isinstance(value, list), "dict": isinstance(value, dict)}[kind]
    if not good:
        raise Refusal("%s: %s is %r, not a %s" % (path, key, value, {"int": "whole number", "float": "number",
                                                                      "bool": "true or false", "str": "text",
                                                                      "list": "list", "dict": "JSON object"}[kind]))
    if kind == "float":
        value = float(value)
        if not np.isfinite(value):
            raise Refusal("%s: %s is %r, not a finite number" % (path, key, value))
    if (low is not None and value < low) or (high is not None and value > high):
        raise Refusal("%s: %s is %r, outside %s to %s" % (path, key, value, low, high))
    return value
