"""The base every family's converter builds on, and the registry of families.

A family is a subclass of Converter registered with @family under its architecture name. The
base runs the same steps for each: the arguments, then the hooks in order — read_config (the
checkpoint's config files, checked), read_tokenizer, plan_tensors (the tensors to write, each
as (the layout's name, NumPy-order shape, a function making the float32 array), usually from a
table of the checkpoint's names), keys (the file's metadata, once the tensors are known) — then
the one checked write (checkpoint.write_gguf: whole or nothing, no value that is not a finite
number) and the pin line. `run_family` turns a refusal into one `convert:` line and status 1.

A family also says how its checkpoints are known (`model_types`, `layout_files`, `file_suffixes`,
`metadata_keys`), so that `pick` finds the converter of a checkpoint from the checkpoint alone, as
reference/convert.py does.
"""
import os
import pathlib
import sys

import pin
from checkpoint import arguments, run, write_gguf
from files import Refusal, read_json
from safetensors import read_safetensors

FAMILIES = {}


def family(cls):
    """Registers a Converter subclass under its architecture name."""
    if cls.architecture in FAMILIES:
        raise ValueError("two converters for %s" % cls.architecture)
    FAMILIES[cls.architecture] = cls
    return cls


class Converter:
    # The layout's architecture name, the registry's key.
    architecture = ""
    # How pick knows the family's checkpoints: the model_type values of a folder's config.json;
    # for a folder without one, the files only the family's folders hold; for a single file, the
    # endings of its name.
    model_types = ()
    layout_files = ()
    file_suffixes = ()
    # The __metadata__ keys that only the family's safetensors files hold: such a file, or a folder
    # without a config.json holding one, is the family's whatever its name.
    metadata_keys = ()
    # argparse's texts: what the converter does, its checkpoint argument, --name, --repo.
    description = ""
    checkpoint_help = "the checkpoint as published"
    name_help = "the catalogue name for the pin line"
    repo_help = "the Hugging Face repository it came from"

    def __init__(self, args):
        self.args = args
        # Set by the hooks: the revision for the pin line, and what the line before it says of the
        # file written (nothing when empty).
        self.revision = None
        self.wrote = ""

    @classmethod
    def parser(cls):
        ap = arguments(cls.description, cls.checkpoint_help, cls.name_help, cls.repo_help)
        cls.add_arguments(ap)
        return ap

    @classmethod
    def add_arguments(cls, ap):
        """Arguments of the family beyond the ones every converter takes."""

    def read_config(self):
        """Reads and checks the checkpoint's config files."""

    def read_tokenizer(self):
        """Reads and checks the tokenizer, after the config."""

    def plan_tensors(self):
        """The tensors to write, in order, as (name, shape, make)."""
        raise NotImplementedError

    def keys(self, tensors):
        """The file's keys (a checkpoint.Keys), in order, once the tensors are planned."""
        raise NotImplementedError

    def output_file(self):
        """The file's name when the output argument is a folder; empty when the output is the file."""
        return ""

    def default_name(self):
        """The catalogue name of the pin line when --name is not given."""
        raise NotImplementedError

    def output_path(self):
        target = self.args.output
        if self.output_file() and os.path.isdir(target):
            target = os.path.join(target, self.output_file())
        return target

    def pin_name(self):
        """The pin line's id, NAME:f32."""
        return "%s:f32" % (self.args.name or self.default_name())

    def convert(self):
        self.read_config()
        self.read_tokenizer()
        tensors = self.plan_tensors()
        keys = self.keys(tensors)
        path = self.output_path()
        write_gguf(path, keys, tensors)
        if self.wrote:
            print("convert: wrote %s (%s)" % (path, self.wrote), file=sys.stderr)
        pin.print_pin(path, self.pin_name(), revision=self.revision)
        return 0


def convert(cls, argv):
    """Converts with the family's converter."""
    return cls(cls.parser().parse_args(argv)).convert()


def run_family(cls, argv):
    """A convert.py's entry: the family's conversion, a refusal one `convert:` line and status 1."""
    return run(lambda a: convert(cls, a), argv)


def _families():
    return [FAMILIES[name] for name in sorted(FAMILIES)]


def _marked(files, families):
    """The families whose metadata keys one of the safetensors files holds. A file whose header
    cannot be read marks nothing: the converter its name picks then says what is wrong with it."""
    marking = [cls for cls in families if cls.metadata_keys]
    found = []
    for file in files:
        if not marking or not file.name.endswith(".safetensors") or not file.is_file():
            continue
        try:
            metadata = read_safetensors(file)[1]
        except Refusal:
            continue
        found += [cls for cls in marking if cls not in found and all(key in metadata for key in cls.metadata_keys)]
    return found


def pick(checkpoint):
    """The registered family whose converter reads the checkpoint: a folder by its config.json's
    model_type, else by the metadata keys of its safetensors files, else by the files only one
    family's folders hold; a file by its metadata keys, else by its name's ending. A Refusal
    saying what was found and what the converters read otherwise."""
    path = pathlib.Path(checkpoint)
    families = _families()
    if path.is_dir() and (path / "config.json").exists():
        config_path = path / "config.json"
        config = read_json(config_path)
        kind = config.get("model_type") if isinstance(config, dict) else None
        for cls in families:
            if isinstance(kind, str) and kind in cls.model_types:
                return cls
        known = ", ".join("%s (%s)" % (t, cls.architecture) for cls in families for t in cls.model_types)
        if not isinstance(kind, str):
            raise Refusal("%s names no model_type, so no converter is known to read it; they read %s"
                          % (config_path, known))
        raise Refusal("%s names model_type %r, which no converter reads; they read %s" % (config_path, kind, known))
    if path.is_dir():
        found = _marked(sorted(path.iterdir()), families)
        if not found:
            found = [cls for cls in families if any((path / name).is_file() for name in cls.layout_files)]
        known = ", ".join("%s (%s)" % (name, cls.architecture) for cls in families for name in cls.layout_files)
        what = "holds no config.json and none of %s" % known
    elif path.exists():
        found = _marked([path], families)
        if not found:
            found = [cls for cls in families if path.name.endswith(cls.file_suffixes)]
        known = ", ".join("%s (%s)" % ("/".join(cls.file_suffixes), cls.architecture)
                          for cls in families if cls.file_suffixes)
        what = "is a file whose name ends in none of %s" % known
    else:
        raise Refusal("%s does not exist" % path)
    if not found:
        raise Refusal("%s %s, so no converter is known to read it" % (path, what))
    if len(found) > 1:
        raise Refusal("%s may be a checkpoint of %s; convert it with that family's convert.py"
                      % (path, " or ".join(cls.architecture for cls in found)))
    return found[0]
