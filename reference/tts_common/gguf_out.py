"""Writing an F32 GGUF (version 3) tensor by tensor, so a model larger than memory converts, under
a temporary name that is renamed to the target only once the file is whole."""
import os
import re
import sys

import numpy as np

from checkpoint import Refusal

# The file format itself is written by the shared writer beside the ASR converters.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import gguf  # noqa: E402
from git_revision import clone_commit  # noqa: E402

UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY = gguf.UINT32, gguf.INT32, gguf.FLOAT32, gguf.BOOL, gguf.STRING, gguf.ARRAY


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
    (…/models--OWNER--NAME/snapshots/REVISION), the revision else the commit of the git clone the
    folder is."""
    real = os.path.realpath(folder)
    m = re.search(r"models--([^/]+?)--([^/]+)/snapshots/([^/]+)", real)
    if not repo and m:
        repo = m.group(1) + "/" + m.group(2)
    if not revision and m:
        revision = m.group(3)
    if not revision:
        revision = clone_commit(folder)
    if not repo:
        raise Refusal("%s is not in a Hugging Face cache folder; name its repository with --repo" % folder)
    if not revision:
        raise Refusal("%s is not in a Hugging Face cache folder; name its revision with --revision (or convert a git clone of it)" % folder)
    if repo.startswith("https://"):
        url = repo.rstrip("/")
    else:
        if not re.fullmatch(r"[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", repo):
            raise Refusal("the repository %r is not OWNER/NAME" % repo)
        url = "https://huggingface.co/" + repo
    if "/" in revision:
        raise Refusal("the revision %r holds a '/'" % revision)
    return url, revision


def _finite(name, data):
    if not np.all(np.isfinite(data)):
        raise Refusal("the tensor %s holds values that are not finite numbers" % name)


def write_gguf(path, keys, tensors):
    """tensors: list of (name, numpy-order shape, function giving the float32 data). Each function is
    called once, in order, after the header is written; the file appears at `path` only when whole."""
    try:
        gguf.write_gguf(path, [(name, (kind, value)) for name, kind, value in keys.items], tensors, check=_finite)
    except ValueError as e:
        raise AssertionError(str(e))
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (e.filename or path, e.strerror))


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
