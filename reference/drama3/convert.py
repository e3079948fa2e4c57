#!/usr/bin/env python3
"""Would convert Fish Audio's Drama 3 checkpoint (fishaudio/drama-3) into the engine's drama3
model file.

The model file bundles the text backbone, the audio decoder and the codec. The backbone's
config keys and tensor names are public, but the file the release ships its codec in, and the
spelling of that codec's weight-normalised keys, are not identified from a public source of its
authors, and neither are the released config's numbers. A converter written without them could
not be known to read the release right, so this script says so and exits with status 2.
"""
import sys

MESSAGE = ("drama3/convert.py: the codec file of the Drama 3 release and the spelling of its keys are not "
           "publicly identified, so the checkpoint cannot be converted here; download the model file from its "
           "Hugging Face repository instead")


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
    print(MESSAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
