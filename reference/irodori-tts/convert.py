#!/usr/bin/env python3
"""Would convert an Irodori-TTS checkpoint into the engine's irodori-tts model file (layout 3).

The layout holds a pretrained text backbone with its residual projection, a duration model and
mean-flow time conditioning: parts of the v3/v4 releases (Aratako/Irodori-TTS-v4.1-Small and its
siblings). The tensor names, shapes and config keys those checkpoints store have not been
identified from a public source of their authors (only the v2 code is), so no conversion can be
written that is known to read them right. This script says so and exits with status 2.
"""
import sys

MESSAGE = ("irodori-tts/convert.py: the tensor layout of the Irodori-TTS v3/v4 checkpoints (text backbone, "
           "duration model, mean-flow conditioning) is not publicly identified, so they cannot be converted "
           "here; download the model file from its Hugging Face repository instead")


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
    print(MESSAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
