"""Writing tiny checkpoints in the publishers' formats, for the converters' tests."""
import io
import json
import os
import pathlib
import zipfile

import numpy as np

import safetensors
from safetensors import bf16_bits, bf16_round


def byte_symbols():
    """The 256 byte symbols of byte-level BPE, by byte value: printable bytes stand for themselves,
    the others for the characters from U+0100 on, in byte order."""
    printable = [b for b in range(256) if 33 <= b <= 126 or 161 <= b <= 172 or b >= 174]
    out, extra = {}, 256
    for b in range(256):
        if b in printable:
            out[b] = chr(b)
        else:
            out[b] = chr(extra)
            extra += 1
    return [out[b] for b in range(256)]


def deflated(checkpoint):
    """A PyTorch checkpoint's ZIP (bytes) with every member deflated, as a bomb would ship it."""
    source = zipfile.ZipFile(io.BytesIO(checkpoint))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in source.namelist():
            z.writestr(name, source.read(name))
    return out.getvalue()


def to_stored(array, dtype):
    """The bytes of a float array stored as F32, F16 or BF16, and the values they hold."""
    array = np.asarray(array, dtype=np.float32)
    if dtype == "F32":
        return array.astype("<f4").tobytes(), array
    if dtype == "F16":
        half = array.astype("<f2")
        return half.tobytes(), half.astype(np.float32)
    if dtype == "BF16":
        return bf16_bits(array).tobytes(), bf16_round(array)
    raise ValueError(dtype)


def write_safetensors(path, tensors, dtype="F32", dtypes=None, metadata=None):
    """tensors: {name: float array}; each stored as `dtype` unless `dtypes` names another.
    Returns {name: the float32 values as stored}."""
    entries, held = {}, {}
    for name, array in tensors.items():
        kind = (dtypes or {}).get(name, dtype)
        data, held[name] = to_stored(array, kind)
        entries[name] = (kind, np.shape(array), data)
    safetensors.write_safetensors(path, entries, metadata)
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


def published_folder():
    """The folder of the publishers' small files, kept verbatim beside the tree (shared/design/published
    in the tree's folder or one above it), or the one TOVAMI_PUBLISHED names."""
    named = os.environ.get("TOVAMI_PUBLISHED")
    if named:
        return pathlib.Path(named)
    for parent in pathlib.Path(__file__).resolve().parents:
        candidate = parent / "shared" / "design" / "published"
        if candidate.is_dir():
            return candidate
    raise SystemExit("the publishers' files (shared/design/published) are not beside the tree; "
                     "set TOVAMI_PUBLISHED to their folder")


def published_json(repository, name):
    """A JSON file as its publisher ships it: the copy of the only revision kept for the repository."""
    folder = published_folder() / repository
    revisions = sorted(p for p in folder.iterdir() if p.is_dir()) if folder.is_dir() else []
    if len(revisions) != 1 or not (revisions[0] / name).is_file():
        raise SystemExit("%s holds no single revision with %s" % (folder, name))
    return json.loads((revisions[0] / name).read_text(encoding="utf-8"))
