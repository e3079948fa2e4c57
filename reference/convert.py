#!/usr/bin/env python3
"""Converts a published checkpoint with the converter of its family, found from the checkpoint
itself: a folder by its config.json's model_type (qwen3_asr, qwen3_tts, fish_omni), else by its
files (model_config.yaml of an unpacked .nemo, silero_vad_16k.safetensors); a file by its ending
(.nemo, .safetensors, .onnx).

  convert.py CHECKPOINT OUT [the family's options]

The rest is the family's own convert.py (`reference/<family>/convert.py --help` lists its options):
the same arguments, the same file and pin line. A checkpoint no converter is known to read is
refused with one `convert:` line and exit status 1.
"""
import importlib.util
import pathlib
import sys

# The helpers beside it are imported without leaving compiled copies in the source tree.
sys.dont_write_bytecode = True
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "common"))
sys.path.insert(0, str(HERE))

from checkpoint import run  # noqa: E402
from converter import FAMILIES, convert, pick  # noqa: E402


def load_families():
    """Imports every family's convert.py, each registering its converter; the registry."""
    for script in sorted(HERE.glob("*/convert.py")):
        name = script.parent.name.replace("-", "_") + "_convert"
        if name in sys.modules:
            continue
        found = importlib.util.spec_from_file_location(name, script)
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        found.loader.exec_module(module)
    return FAMILIES


def main(argv):
    load_families()
    if not argv or argv[0] in ("-h", "--help"):
        out = sys.stdout if argv else sys.stderr
        print(__doc__.strip(), file=out)
        print("\nfamilies: %s" % ", ".join(sorted(FAMILIES)), file=out)
        return 0 if argv else 2
    cls = pick(argv[0])
    print("convert: %s is a %s checkpoint" % (argv[0], cls.architecture), file=sys.stderr)
    return convert(cls, argv)


if __name__ == "__main__":
    sys.exit(run(main, sys.argv[1:]))
