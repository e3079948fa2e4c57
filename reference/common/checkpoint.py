"""What every converter shares: the checkpoint's reader (safetensors, JSON, bounded files), the
checks of config values, the revision rule, the arguments and general keys every model file
carries, and `run`, which turns a refusal into one `convert:` line and exit status 1.
"""
import argparse
import os
import re
import sys

import numpy as np

import gguf_file
from gguf_file import ARRAY, BOOL, FLOAT32, INT32, STRING, UINT32
from files import Refusal, read_json, read_text  # noqa: F401
from git_revision import clone_commit
from safetensors import FLOATS, Tensor, Tensors, read_checkpoint, read_safetensors, read_safetensors_header  # noqa: F401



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


def as_stored(tensors, table, source_prefix="", layout_prefix=""):
    """The tensors a layout keeps as the checkpoint stores them, from a table of (the checkpoint's
    name, the layout's name, the shape) in the order they are written: each taken from `tensors`
    with its shape checked, as (layout name, shape, reader) entries for write_gguf."""
    out = []
    for source, name, shape in table:
        tensor = tensors.take(source_prefix + source, shape)
        out.append((layout_prefix + name, tuple(shape), tensor.numpy))
    return out


def decoder_layer(hidden, q_width, kv_width, inter, head_dim=None, layer_scale=False):
    """One decoder layer's table for as_stored, in the Llama naming Qwen's checkpoints keep, under
    layers.N. and the layout's blk.N.: the two norms, the attention's projections (with
    `head_dim`, Qwen3's per-head query and key norms after them), the gated MLP; with
    `layer_scale`, the learnt scale after each half."""
    table = [("input_layernorm.weight", "attn_norm", (hidden,)),
             ("post_attention_layernorm.weight", "ffn_norm", (hidden,)),
             ("self_attn.q_proj.weight", "attn_q", (q_width, hidden)),
             ("self_attn.k_proj.weight", "attn_k", (kv_width, hidden)),
             ("self_attn.v_proj.weight", "attn_v", (kv_width, hidden)),
             ("self_attn.o_proj.weight", "attn_o", (hidden, q_width))]
    if head_dim:
        table += [("self_attn.q_norm.weight", "attn_q_norm", (head_dim,)),
                  ("self_attn.k_norm.weight", "attn_k_norm", (head_dim,))]
    if layer_scale:
        table.append(("self_attn_layer_scale.scale", "attn_scale", (hidden,)))
    table += [("mlp.gate_proj.weight", "ffn_gate", (inter, hidden)),
              ("mlp.up_proj.weight", "ffn_up", (inter, hidden)),
              ("mlp.down_proj.weight", "ffn_down", (hidden, inter))]
    if layer_scale:
        table.append(("mlp_layer_scale.scale", "ffn_scale", (hidden,)))
    return table


def check(tensors, name, shape, kinds=FLOATS):
    """Takes the tensor `name`, refused unless it has `shape` and is stored as one of `kinds`."""
    tensors.take(name, shape, kinds)


def same(tensors, name, shape, ours, kinds=FLOATS):
    """The tensor `name` of `shape` (PyTorch order), stored as it is under the layout's name `ours`:
    PyTorch's [out, in] is ggml's (in, out). An entry for write_gguf."""
    tensor = tensors.take(name, shape, kinds)
    return (ours, tuple(shape), tensor.numpy)


def halved(width, stages):
    """The width after `stages` convolutions of stride 2 and padding 1 with a kernel of 3."""
    for _ in range(stages):
        width = (width - 1) // 2 + 1
    return width


def size_label(parameters, units="BMK", billions_from=1e9, trimmed=False, active=None):
    """The size label of GGUF's naming convention for a parameter count: billions with one decimal
    from `billions_from` on, else whole millions, else whole thousands, among the `units` a
    family's names use. `trimmed` gives one decimal below ten of a unit and none from ten on, a
    trailing .0 dropped (4B, 1.5M, 35B), and a count below a thousand as it is; with the `active`
    count of a mixture of experts, the label is TOTAL-AACTIVE."""
    if active is not None:
        return "%s-A%s" % (size_label(parameters, units, billions_from, trimmed),
                           size_label(active, units, billions_from, trimmed))
    if trimmed:
        for unit, scale, low in (("B", 1e9, billions_from), ("M", 1e6, 1e6), ("K", 1e3, 1e3)):
            if unit in units and parameters >= low:
                v = parameters / scale
                return ("%d" % round(v) if v >= 10 else ("%.1f" % v).rstrip("0").rstrip(".")) + unit
        return str(parameters)
    if "B" in units and parameters >= billions_from:
        return "%.1fB" % (parameters / 1e9)
    if "M" in units and (parameters >= 1e6 or "K" not in units):
        return "%dM" % max(1, round(parameters / 1e6))
    return "%dK" % max(1, round(parameters / 1e3))


def read_merges(path):
    """The merges of a byte-level BPE merges.txt, in order: "A B" each, a #version line skipped."""
    merges = []
    for number, line in enumerate(read_text(path, "vocabulary").split("\n"), 1):
        if not line or (number == 1 and line.startswith("#version")):
            continue
        if len(line.split(" ")) != 2:
            raise Refusal("line %d of %s is not two symbols with one space between them" % (number, path))
        merges.append(line)
    return merges


def run(main, argv):
    """Runs a converter's main: a refusal becomes one `convert:` line on stderr and exit status 1."""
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
    except MemoryError:
        print("convert: out of memory while converting %s" % (argv[0] if argv else "the checkpoint"), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


_CACHE_FOLDER = re.compile(r"models--([^/]+?)--([^/]+)/snapshots/([^/]+)$")


def _cache_match(folder):
    for path in (os.path.abspath(folder), os.path.realpath(folder)):
        m = _CACHE_FOLDER.search(path)
        if m:
            return m
    return None


def repository_of(folder, given=None):
    """OWNER/NAME: the one given, else the Hugging Face cache folder's; None when neither says."""
    if given:
        return given
    m = _cache_match(folder)
    return m.group(1) + "/" + m.group(2) if m else None


def revision_of(folder, given=None):
    """The revision given, else the snapshot of the Hugging Face cache folder `folder` is, else the
    commit of the git clone it is (or, for a file, that tracks it); anything else is refused, since
    a branch name would not say which files were converted."""
    if given is not None:
        if not given.strip() or "/" in given:
            raise Refusal("the revision %r is not one name without a slash" % given)
        return given
    m = _cache_match(folder)
    if m:
        return m.group(3)
    commit = clone_commit(folder)
    if commit:
        return commit
    raise Refusal("%s is neither in a Hugging Face cache folder nor a git clone; name its revision with --revision"
                  % folder)


def source_of(folder, repo, revision):
    """(repository URL, revision) of a checkpoint folder: the arguments, else those its Hugging Face
    cache folder names, the revision else its git clone's commit."""
    repo = repository_of(folder, repo)
    if not repo:
        raise Refusal("%s is not in a Hugging Face cache folder; name its repository with --repo" % folder)
    revision = revision_of(folder, revision)
    if repo.startswith("https://"):
        return repo.rstrip("/"), revision
    if not re.fullmatch(r"[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", repo):
        raise Refusal("the repository %r is not OWNER/NAME" % repo)
    return "https://huggingface.co/" + repo, revision


def arguments(description, checkpoint_help, name_help, repo_help="the Hugging Face repository it came from"):
    """The arguments every converter takes: the checkpoint, the output, --repo, --revision, --name."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("checkpoint", help=checkpoint_help)
    ap.add_argument("output", help="the F32 GGUF file to write")
    ap.add_argument("--repo", help=repo_help)
    ap.add_argument("--revision", help="the repository revision (default: the Hugging Face cache snapshot's, "
                                       "else the git clone's commit)")
    ap.add_argument("--name", help=name_help)
    return ap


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

    def extend(self, pairs):
        """Keys given as (name, (kind, value)), as gguf_file.py's helpers make them."""
        self.items.extend((name, kind, value) for name, (kind, value) in pairs)




def general_keys(keys, architecture, layout, requires, name, organization, basename, size_label, license_name,
                 repo_url, revision, finetune=None, version=None):
    """The keys every model file carries, first and in this order."""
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


def _finite(name, data):
    if not np.all(np.isfinite(data)):
        raise Refusal("the tensor %s holds values that are not finite numbers" % name)


def write_gguf(path, keys, tensors):
    """tensors: list of (name, NumPy-order shape, function giving the float32 data). Each function is
    called once, in order, after the header is written; the file appears at `path` only when whole,
    and not at all when a tensor holds a value that is not a finite number."""
    try:
        gguf_file.write_gguf(path, [(name, (kind, value)) for name, kind, value in keys.items], tensors, check=_finite)
    except ValueError as e:
        raise AssertionError(str(e))
    except OSError as e:
        raise Refusal("cannot write %s: %s" % (e.filename or path, e.strerror))
