"""The base every family's converter builds on, and the registry of families.

A family is a subclass of Converter registered with @family under its architecture name. The
base runs the same steps for each: the arguments, then the hooks in order — read_config (the
checkpoint's config files, checked), read_tokenizer, plan_tensors (the tensors to write, each
as (the layout's name, NumPy-order shape, a function making the float32 array), usually from a
table of the checkpoint's names), keys (the file's metadata, once the tensors are known) — then
the one checked write (checkpoint.write_gguf: whole or nothing, no value that is not a finite
number) and the pin line. `run_family` turns a refusal into one `convert:` line and status 1.
"""
import os
import sys

import pin
from checkpoint import arguments, run, write_gguf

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


def convert(architecture, argv):
    """Converts with the registered family's converter."""
    cls = FAMILIES[architecture]
    return cls(cls.parser().parse_args(argv)).convert()


def run_family(architecture, argv):
    """A convert.py's entry: the family's conversion, a refusal one `convert:` line and status 1."""
    return run(lambda a: convert(architecture, a), argv)
