#!/usr/bin/env python3
"""Would convert an Irodori-TTS checkpoint into the engine's irodori-tts model file (layout 3).

The layout holds a pretrained text backbone with its residual projection, a duration model and
mean-flow time conditioning: parts of the v3/v4 releases (Aratako/Irodori-TTS-v4.1-Small and its
siblings). The tensor names, shapes and config keys those checkpoints store have not been
identified from a public source of their authors (only the v2 code is), so no conversion can be
written that is known to read them right. This script says so and exits with status 2.

The family is registered all the same, so that reference/convert.py knows its checkpoints (one
.safetensors file whose metadata holds the config as `config_json`) and says this too.
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent))

from converter import Converter, family  # noqa: E402

MESSAGE = ("irodori-tts/convert.py: the tensor layout of the Irodori-TTS v3/v4 checkpoints (text backbone, "
           "duration model, mean-flow conditioning) is not publicly identified, so they cannot be converted "
           "here; download the model file from its Hugging Face repository instead")


@family
class IrodoriTts(Converter):
    architecture = "irodori-tts"
    # The official export writes the flat config into the safetensors metadata under this key.
    metadata_keys = ("config_json",)
    description = "Says why Irodori-TTS checkpoints cannot be converted here."

    def convert(self):
        print(MESSAGE, file=sys.stderr)
        return 2


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
    print(MESSAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
