"""Writing an F32 GGUF (version 3) tensor by tensor, so a model larger than memory converts, under
a temporary name that is renamed to the target only once the file is whole."""
import os
import re
import struct
import sys
import tempfile

import numpy as np

from checkpoint import Refusal

ALIGNMENT = 32
UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY = 4, 5, 6, 7, 8, 9
_SCALARS = {UINT32: "<I", INT32: "<i", FLOAT32: "<f", BOOL: "<?"}


def _string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def _value(kind, value):
    if kind == STRING:
        return _string(value)
    if kind == ARRAY:
        element, items = value
        return struct.pack("<IQ", element, len(items)) + b"".join(_value(element, item) for item in items)
    return struct.pack(_SCALARS[kind], value)


class Keys:
    """Metadata in the order it is added."""

    def __init__(self):
        self.items = []

    def u32(self, name, value):
        if not 0 <= int(value) <= 0xFFFFFFFF:
            raise Refusal("the value %r of %s does not fit an unsigned 32-bit key" % (value, name))
        self.items.append((name, UINT32, int(value)))

    def f32(self, name, value):
        self.items.append((name, FLOAT32, float(value)))

    def boolean(self, name, value):
        self.items.append((name, BOOL, bool(value)))

    def string(self, name, value):
        self.items.append((name, STRING, str(value)))

    def strings(self, name, values):
        self.items.append((name, ARRAY, (STRING, [str(v) for v in values])))

    def i32s(self, name, values):
        self.items.append((name, ARRAY, (INT32, [int(v) for v in values])))


def general_keys(keys, architecture, layout, requires, name, organization, basename, size_label, license_name,
                 repo_url, revision, finetune=None, version=None):
    """The keys every model file carries. The revision must not be empty or hold a '/'."""
    if not revision or "/" in revision:
        raise Refusal("the revision %r is empty or holds a '/'; name it with --revision" % revision)
    keys.string("general.architecture", architecture)
    keys.u32("speech.layout", layout)
    keys.string("speech.requires", requires)
    keys.string("general.name", name)
    keys.string("general.organization", organization)
    keys.string("general.basename", basename)
    keys.string("general.size_label", size_label)
    if finetune:
        keys.string("general.finetune", finetune)
    if version:
        keys.string("general.version", version)
    keys.string("general.license", license_name)
    keys.string("general.source.repo_url", repo_url)
    keys.string("general.source.url", repo_url + "/tree/" + revision)
    keys.u32("general.file_type", 0)


def source_of(folder, repo, revision):
    """The repository id and revision: the arguments, else those of a Hugging Face cache folder
    (…/models--OWNER--NAME/snapshots/REVISION)."""
    real = os.path.realpath(folder)
    m = re.search(r"models--([^/]+?)--([^/]+)/snapshots/([^/]+)", real)
    if not repo and m:
        repo = m.group(1) + "/" + m.group(2)
    if not revision and m:
        revision = m.group(3)
    if not repo:
        raise Refusal("%s is not in a Hugging Face cache folder; name its repository with --repo" % folder)
    if not revision:
        raise Refusal("%s is not in a Hugging Face cache folder; name its revision with --revision" % folder)
    if repo.startswith("https://"):
        url = repo.rstrip("/")
    else:
        if not re.fullmatch(r"[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", repo):
            raise Refusal("the repository %r is not OWNER/NAME" % repo)
        url = "https://huggingface.co/" + repo
    if "/" in revision:
        raise Refusal("the revision %r holds a '/'" % revision)
    return url, revision


def write_gguf(path, keys, tensors):
    """tensors: list of (name, numpy-order shape, function giving the float32 data). Each function is
    called once, in order, after the header is written; the file appears at `path` only when whole."""
    header = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(keys.items))
    for name, kind, value in keys.items:
        header += _string(name) + struct.pack("<I", kind) + _value(kind, value)
    offset = 0
    for name, shape, _ in tensors:
        dims = list(reversed([int(d) for d in shape]))
        header += _string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        header += struct.pack("<IQ", 0, offset)
        size = 4 * int(np.prod(shape))
        offset += size + (-size % ALIGNMENT)
    header += b"\0" * (-len(header) % ALIGNMENT)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    except OSError as e:
        raise Refusal("cannot write in %s: %s" % (folder, e.strerror))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(header)
            for name, shape, make in tensors:
                data = np.ascontiguousarray(make(), dtype="<f4")
                if tuple(data.shape) != tuple(shape):
                    raise AssertionError("%s came out %s, not %s" % (name, data.shape, tuple(shape)))
                if not np.all(np.isfinite(data)):
                    raise Refusal("the tensor %s holds values that are not finite numbers" % name)
                blob = data.tobytes()
                f.write(blob + b"\0" * (-len(blob) % ALIGNMENT))
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise Refusal("cannot write %s: %s" % (path, e.strerror))
    except BaseException:
        os.unlink(temporary)
        raise


def run(main):
    """Runs a converter's main, turning a refusal into its message and status 1."""
    try:
        sys.exit(main(sys.argv[1:]))
    except Refusal as e:
        print("%s: %s" % (os.path.basename(os.path.dirname(os.path.abspath(sys.argv[0]))) + "/convert.py", e),
              file=sys.stderr)
        sys.exit(1)
    except MemoryError:
        print("convert.py: out of memory", file=sys.stderr)
        sys.exit(1)
