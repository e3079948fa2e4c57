"""The one reader of safetensors checkpoints: one file, or the shards model.safetensors.index.json
lists, their tensors' names, shapes and stored types checked before anything is read, and the
values read lazily. Also the one writer of such a file (for the tests' checkpoints) and the one
rounding of float32 to BF16.

Every fault raises Refusal with a sentence that names the file and what is wrong.
"""
import json
import math
import os
import pathlib
import struct

import numpy as np

from files import SAFETENSORS_HEADER_LIMIT, Refusal, open_regular, parse_json, read_json

# Stored types as NumPy reads them; the float ones are widened to float32, the others read as stored.
DTYPES = {"F32": np.dtype("<f4"), "F16": np.dtype("<f2"), "BF16": np.dtype("<u2"), "F64": np.dtype("<f8"),
          "I64": np.dtype("<i8"), "I32": np.dtype("<i4"), "BOOL": np.dtype("u1"), "F8_E4M3": np.dtype("u1")}
FLOATS = ("BF16", "F16", "F32", "F64")


def bf16_bits(values):
    """float32 values rounded to BF16, to the nearest and ties to even, as the uint16 they are stored as."""
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return (((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF).astype("<u2")


def bf16_round(values):
    """float32 values rounded to BF16, as float32: what a BF16 tensor holds once widened."""
    return (bf16_bits(values).astype(np.uint32) << 16).view(np.float32)


def write_safetensors(path, entries, metadata=None):
    """One safetensors file of `entries`, {name: (stored type, shape, bytes)} in order, and the
    text-to-text `metadata` when given; the header padded with spaces to a multiple of 8."""
    header, blobs, offset = {}, [], 0
    for name, (dtype, shape, data) in entries.items():
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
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


class Tensor:
    """One stored tensor: its file, name, shape (PyTorch order), stored type and bytes."""

    def __init__(self, path, name, dtype, shape, start, end):
        self.path, self.name, self.dtype, self.shape = path, name, dtype, tuple(shape)
        self.start, self.end = start, end

    def raw(self):
        """The values as stored, in the stored shape."""
        kind = DTYPES[self.dtype]
        count = (self.end - self.start) // kind.itemsize
        if not count:
            return np.zeros(self.shape, kind)
        open_regular(self.path)[0].close()
        try:
            data = np.memmap(self.path, dtype=kind, mode="r", offset=self.start, shape=(count,))
        except (OSError, ValueError) as e:
            raise Refusal("%s ends inside the data of %s: %s" % (self.path, self.name, e))
        return np.array(data).reshape(self.shape)

    def numpy(self):
        """The values widened to float32, in the stored shape."""
        if self.dtype not in FLOATS:
            raise Refusal("%s stores the tensor %s as %s, where the converter reads %s" %
                          (self.path, self.name, self.dtype, ", ".join(FLOATS)))
        values = self.raw()
        if self.dtype == "BF16":
            return (values.astype(np.uint32) << 16).view(np.float32)
        return values.astype(np.float32)


def read_safetensors(path):
    """({name: Tensor}, metadata) of one safetensors file, after checking the header's types,
    shapes and offsets: each tensor's bytes inside the file and apart from every other's."""
    path = pathlib.Path(path)
    f, size = open_regular(path)
    try:
        with f:
            head = f.read(8)
            if len(head) != 8:
                raise Refusal("%s is not a safetensors file: it is too short" % path)
            (length,) = struct.unpack("<Q", head)
            if length < 2 or 8 + length > size or length > SAFETENSORS_HEADER_LIMIT:
                raise Refusal("%s is not a safetensors file: its header length %d does not fit its %d bytes" %
                              (path, length, size))
            text = f.read(length)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    # JSON as the format's own reader takes it: no byte-order mark and no NUL (which some parsers
    # take for the end), spaces around it allowed. speech import refuses the same.
    if text.startswith(b"\xef\xbb\xbf"):
        raise Refusal("%s has a header that begins with a byte-order mark, which a safetensors header does not" % path)
    if b"\0" in text:
        raise Refusal("%s has a header that holds a NUL byte, which no JSON text does" % path)
    header = parse_json(text, "%s has a header that" % path)
    if not isinstance(header, dict):
        raise Refusal("%s has a header that is not a JSON object" % path)
    base = 8 + length
    metadata = header.pop("__metadata__", None)
    if metadata is None:
        metadata = {}
    if not isinstance(metadata, dict):
        raise Refusal("%s has __metadata__ that is not a JSON object" % path)
    # The format's metadata maps text to text.
    for key, value in sorted(metadata.items()):
        if not isinstance(value, str):
            raise Refusal("%s has __metadata__ whose %s is not a string" % (path, key))
    tensors = {}
    for name, info in header.items():
        try:
            dtype, shape, offsets = info["dtype"], info["shape"], info["data_offsets"]
        except (KeyError, TypeError):
            raise Refusal("%s describes the tensor %s without a dtype, shape and data_offsets" % (path, name))
        if not isinstance(dtype, str):
            raise Refusal("%s gives the tensor %s the dtype %r, which is not a type's name" % (path, name, dtype))
        if dtype not in DTYPES:
            raise Refusal("%s stores the tensor %s as %s, which this converter does not read" % (path, name, dtype))
        if not isinstance(shape, list) or not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0
                                                  for d in shape):
            raise Refusal("%s gives the tensor %s the shape %r" % (path, name, shape))
        if not (isinstance(offsets, list) and len(offsets) == 2 and
                all(isinstance(o, int) and not isinstance(o, bool) for o in offsets)):
            raise Refusal("%s gives the tensor %s the data_offsets %r, which are not two byte offsets" %
                          (path, name, offsets))
        # Python's integers do not wrap, so a shape too large for any file is seen as such.
        expected = math.prod(shape) * DTYPES[dtype].itemsize
        begin, end = offsets
        if end - begin != expected or begin < 0 or base + end > size:
            raise Refusal("%s places the tensor %s at bytes %s..%s, which do not hold %d bytes inside the file" %
                          (path, name, begin, end, expected))
        tensors[name] = Tensor(path, name, dtype, shape, base + begin, base + end)
    # Two tensors sharing bytes would each change with the other; the format gives each its own.
    placed = sorted((t.start, t.end, name) for name, t in tensors.items() if t.end > t.start)
    for (_, end, first), (start, _, second) in zip(placed, placed[1:]):
        if start < end:
            raise Refusal("%s places the tensors %s and %s on the same bytes" % (path, first, second))
    return tensors, metadata


def read_safetensors_header(path):
    """The tensors of one safetensors file, by name."""
    return read_safetensors(path)[0]


def read_checkpoint(folder, stem="model"):
    """({name: Tensor}, metadata, the file that names them) of a checkpoint folder: STEM.safetensors,
    or the shards its STEM.safetensors.index.json lists (each name in the shard the index says)."""
    folder = pathlib.Path(folder)
    index = folder / (stem + ".safetensors.index.json")
    single = folder / (stem + ".safetensors")
    if os.path.lexists(index):
        weight_map = read_json(index, "index").get("weight_map")
        if not isinstance(weight_map, dict) or not weight_map:
            raise Refusal("%s is not an index with a weight_map object naming the shards" % index)
        tensors, metadata, shards = {}, {}, {}
        for name, shard in sorted(weight_map.items()):
            if not isinstance(shard, str) or "/" in shard or shard.startswith("."):
                raise Refusal("%s names the shard %r for %s, which is not a file beside it" % (index, shard, name))
            if shard not in shards:
                if not os.path.lexists(folder / shard):
                    raise Refusal("%s names the shard %s, which is missing" % (index, shard))
                shards[shard], held_metadata = read_safetensors(folder / shard)
                metadata.update(held_metadata)
            if name not in shards[shard]:
                raise Refusal("%s lists %s in %s, which does not hold it" % (index, name, shard))
            tensors[name] = shards[shard][name]
        for shard, held in sorted(shards.items()):
            for name in held:
                if weight_map.get(name) != shard:
                    raise Refusal("%s holds the tensor %s, which %s does not list for it" % (folder / shard, name, index))
        return tensors, metadata, index
    if os.path.lexists(single):
        tensors, metadata = read_safetensors(single)
        return tensors, metadata, single
    raise Refusal("%s holds neither %s.safetensors nor %s.safetensors.index.json" % (folder, stem, stem))


class Taken:
    """A checkpoint's tensors by name, each taken at most once, so that a missing one, a wrong
    shape or one left over is refused with the file's name. `shapes` maps each name to its shape
    (PyTorch order); what a taken name gives is the subclass's: a safetensors reader (Tensors), a
    PyTorch state dict's array, a lazy loader."""

    def __init__(self, shapes, where):
        self.shapes = {name: tuple(shape) for name, shape in shapes.items()}
        self.where, self.taken = str(where), set()

    def has(self, name):
        return name in self.shapes

    __contains__ = has

    def names(self):
        return sorted(self.shapes)

    def shape(self, name):
        return self.shapes[name]

    def where_of(self, name):
        """The file that holds `name`: the checkpoint's, unless a subclass knows its shard."""
        return self.where

    def require(self, name):
        """Refuses a name the checkpoint does not hold, without taking it."""
        if name not in self.shapes:
            raise Refusal("%s has no tensor %s" % (self.where, name))

    def claim(self, name, shape=None):
        """Takes `name`, which must have `shape` (PyTorch order) when given."""
        self.require(name)
        self.taken.add(name)
        if shape is not None and self.shapes[name] != tuple(shape):
            raise Refusal("the tensor %s of %s has the shape %s, where the config gives %s" %
                          (name, self.where_of(name), list(self.shapes[name]), list(shape)))

    def refuse_untaken(self, ignored=()):
        """Refuses the tensors not taken, but those `ignored` names by prefix (a string or a tuple)
        or by a test (a callable), or accepts."""
        if isinstance(ignored, str):
            ignored = (ignored,)
        skip = ignored if callable(ignored) else (lambda n: any(n.startswith(p) for p in ignored))
        extra = sorted(n for n in self.shapes if n not in self.taken and not skip(n))
        if extra:
            more = " and %d more" % (len(extra) - 3) if len(extra) > 3 else ""
            raise Refusal("%s holds tensors this family's layout has no place for: %s%s" %
                          (self.where_of(extra[0]), ", ".join(extra[:3]), more))

    check_all_taken = refuse_untaken


class Tensors(Taken):
    """The tensors of safetensors files, taken as lazy readers with their stored types checked."""

    def __init__(self, tensors, where, metadata=None):
        self.tensors, self.metadata = dict(tensors), metadata or {}
        super().__init__({name: t.shape for name, t in self.tensors.items()}, where)

    @classmethod
    def from_folder(cls, folder, stem="model"):
        tensors, metadata, where = read_checkpoint(folder, stem)
        return cls(tensors, where, metadata)

    @classmethod
    def from_file(cls, path):
        tensors, metadata = read_safetensors(path)
        return cls(tensors, path, metadata)

    def dtype(self, name):
        return self.tensors[name].dtype

    def where_of(self, name):
        return str(self.tensors[name].path) if name in self.tensors else self.where

    def take(self, name, shape=None, kinds=FLOATS):
        """The tensor `name`, which must have `shape` (PyTorch order) when given and be stored as one
        of `kinds` (any type when None), as a lazy reader."""
        self.claim(name, shape)
        tensor = self.tensors[name]
        if kinds is not None and tensor.dtype not in kinds:
            raise Refusal("%s stores the tensor %s as %s, where the converter reads %s" %
                          (tensor.path, name, tensor.dtype, ", ".join(kinds)))
        return tensor

    def get(self, name, shape=None, raw=False):
        """The tensor as float32 (or its stored values with raw=True), after checking its shape."""
        tensor = self.take(name, shape, None if raw else FLOATS)
        return tensor.raw() if raw else tensor.numpy()
