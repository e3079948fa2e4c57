"""Reading publishers' checkpoints for the converters: safetensors files (one file, or shards
listed by model.safetensors.index.json), their names, shapes and stored types, read lazily.

Every fault of the input raises Refusal with a sentence that names the file and what is wrong;
`run` turns it into a message on stderr and exit status 1.
"""
import json
import os
import pathlib
import struct
import sys

import numpy as np

from git_revision import clone_commit


class Refusal(Exception):
    """A fault of the input: the message names the file and what is wrong with it."""


# Stored types this reader widens to float32.
_DTYPES = {"F32": ("<f4", 4), "F16": ("<f2", 2), "BF16": ("<u2", 2), "F64": ("<f8", 8)}


class Tensor:
    """One stored tensor: its file, name, shape (PyTorch order) and stored type."""

    def __init__(self, path, name, dtype, shape, start, end):
        self.path, self.name, self.dtype, self.shape = path, name, dtype, tuple(shape)
        self.start, self.end = start, end

    def numpy(self):
        """The values widened to float32, in the stored shape."""
        kind, _ = _DTYPES[self.dtype]
        count = int(np.prod(self.shape, dtype=np.int64))
        with open(self.path, "rb") as f:
            f.seek(self.start)
            data = f.read(self.end - self.start)
        if len(data) != self.end - self.start:
            raise Refusal("%s ends inside the data of %s" % (self.path, self.name))
        raw = np.frombuffer(data, dtype=kind, count=count)
        if self.dtype == "BF16":
            values = (raw.astype(np.uint32) << 16).view(np.float32)
        else:
            values = raw.astype(np.float32)
        return values.reshape(self.shape)


def read_safetensors_header(path):
    """The tensors of one safetensors file, by name, after checking the header's offsets."""
    path = pathlib.Path(path)
    try:
        size = path.stat().st_size
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) != 8:
                raise Refusal("%s is too short to be a safetensors file" % path)
            (length,) = struct.unpack("<Q", head)
            if length < 2 or 8 + length > size:
                raise Refusal("%s has a header length of %d, which does not fit its %d bytes" % (path, length, size))
            text = f.read(length)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    try:
        header = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refusal("%s has a header that is not JSON" % path)
    if not isinstance(header, dict):
        raise Refusal("%s has a header that is not a JSON object" % path)
    base = 8 + length
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        try:
            dtype, shape, (begin, end) = info["dtype"], list(info["shape"]), info["data_offsets"]
        except (KeyError, TypeError, ValueError):
            raise Refusal("%s describes the tensor %s without a dtype, shape and data_offsets" % (path, name))
        if dtype not in _DTYPES:
            raise Refusal("%s stores the tensor %s as %s, where the converter reads %s" %
                          (path, name, dtype, ", ".join(sorted(_DTYPES))))
        if not all(isinstance(d, int) and d >= 0 for d in shape):
            raise Refusal("%s gives the tensor %s the shape %s" % (path, name, shape))
        expected = int(np.prod(shape, dtype=np.int64)) * _DTYPES[dtype][1]
        if not (isinstance(begin, int) and isinstance(end, int)) or end - begin != expected or begin < 0 \
                or base + end > size:
            raise Refusal("%s places the tensor %s at bytes %s..%s, which do not hold %d bytes inside the file" %
                          (path, name, begin, end, expected))
        tensors[name] = Tensor(path, name, dtype, shape, base + begin, base + end)
    return tensors


def read_checkpoint(folder):
    """Every tensor of a checkpoint folder: model.safetensors, or the shards its
    model.safetensors.index.json lists (each name must be in the shard the index says)."""
    folder = pathlib.Path(folder)
    index = folder / "model.safetensors.index.json"
    single = folder / "model.safetensors"
    if index.exists():
        try:
            weight_map = json.loads(index.read_text(encoding="utf-8"))["weight_map"]
            if not isinstance(weight_map, dict):
                raise TypeError
        except (OSError, ValueError, KeyError, TypeError):
            raise Refusal("%s is not an index with a weight_map object" % index)
        tensors = {}
        shards = {}
        for name, shard in sorted(weight_map.items()):
            if not isinstance(shard, str) or "/" in shard or shard.startswith("."):
                raise Refusal("%s names the shard %r for %s, which is not a file beside it" % (index, shard, name))
            if shard not in shards:
                if not (folder / shard).exists():
                    raise Refusal("%s names the shard %s, which is missing" % (index, shard))
                shards[shard] = read_safetensors_header(folder / shard)
            if name not in shards[shard]:
                raise Refusal("%s places %s in %s, which does not hold it" % (index, name, shard))
            tensors[name] = shards[shard][name]
        for shard, held in shards.items():
            for name in held:
                if name not in weight_map:
                    raise Refusal("%s holds the tensor %s, which %s does not list" % (folder / shard, name, index))
        return tensors
    if single.exists():
        return read_safetensors_header(single)
    raise Refusal("%s holds neither model.safetensors nor model.safetensors.index.json" % folder)


def read_json(path):
    path = pathlib.Path(path)
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise Refusal("%s is missing" % path)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, e.strerror))
    except (UnicodeDecodeError, ValueError) as e:
        raise Refusal("%s is not JSON: %s" % (path, e))
    if not isinstance(value, dict):
        raise Refusal("%s does not hold a JSON object" % path)
    return value


class Tensors:
    """The checkpoint's tensors, each taken at most once, so that what is left over is reported
    as extra and a missing one or a wrong shape is refused with the file's name."""

    def __init__(self, tensors, where):
        self.tensors, self.where, self.taken = dict(tensors), where, set()

    def has(self, name):
        return name in self.tensors

    def take(self, name, shape):
        """The tensor `name`, which must have `shape` (PyTorch order), as a lazy float32 reader."""
        tensor = self.tensors.get(name)
        if tensor is None:
            raise Refusal("%s has no tensor %s" % (self.where, name))
        if tuple(tensor.shape) != tuple(shape):
            raise Refusal("the tensor %s of %s has the shape %s, where the config gives %s" %
                          (name, tensor.path, list(tensor.shape), list(shape)))
        self.taken.add(name)
        return tensor

    def check_all_taken(self, ignored=()):
        extra = sorted(n for n in self.tensors if n not in self.taken and not any(n.startswith(p) for p in ignored))
        if extra:
            more = " and %d more" % (len(extra) - 3) if len(extra) > 3 else ""
            raise Refusal("%s holds tensors this family's layout has no place for: %s%s" %
                          (self.where, ", ".join(extra[:3]), more))


def config_int(config, key, where, low=1, high=2**31 - 1):
    value = config.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise Refusal("%s gives %s as %r, where a whole number is needed" % (where, key, value))
    if not low <= value <= high:
        raise Refusal("%s gives %s as %d, outside %d to %d" % (where, key, value, low, high))
    return value


def config_float(config, key, where, low=None, high=None, default=None):
    value = config.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != value:
        raise Refusal("%s gives %s as %r, where a number is needed" % (where, key, value))
    if (low is not None and value < low) or (high is not None and value > high):
        raise Refusal("%s gives %s as %r, outside %s to %s" % (where, key, value, low, high))
    return float(value)


def run(main, argv):
    """Runs a converter's main: a Refusal becomes its message on stderr and exit status 1."""
    try:
        return main(argv)
    except Refusal as e:
        print("convert: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        # Reading was checked before; this is the output side (a missing folder, a full disk).
        where = " %s" % e.filename if e.filename else ""
        print("convert: cannot write%s: %s" % (where, e.strerror or e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def revision_of(folder, given):
    """The revision given, else the snapshot folder of a Hugging Face cache, else the commit of the
    git clone the folder is, else "main"."""
    if given:
        if "/" in given or not given.strip():
            raise Refusal("the revision %r is not one name without a slash" % given)
        return given
    parts = pathlib.Path(os.path.abspath(folder)).parts
    if len(parts) >= 2 and parts[-2] == "snapshots":
        return parts[-1]
    return clone_commit(folder) or "main"
