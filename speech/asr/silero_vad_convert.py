"""Converts Silero VAD's published ONNX file into the engine's silero-vad GGUF layout (16 kHz).

Usage: silero_vad_convert.py MODEL.onnx OUT.gguf
"""
import sys

import numpy as np
import onnx
from onnx import numpy_helper

from silero_vad_gguf import ARRAY, FLOAT64, INT32, STRING, UINT32, write_gguf

REPO = "https://huggingface.co/onnx-community/silero-vad"


def sixteen_khz_branch(model):
    """The constants of the graph's 16 kHz branch, by their names without the branch prefix, and
    the attributes of its convolutions by node name."""
    graph = model.graph
    branch = next(n for n in graph.node if n.op_type == "If")
    then = next(a.g for a in branch.attribute if a.name == "then_branch")
    rate = next(n for n in graph.node if n.op_type == "Constant")
    if int(numpy_helper.to_array(rate.attribute[0].t)) != 16000:
        raise SystemExit("the ONNX graph does not branch on a 16 kHz rate as expected")
    weights, convolutions = {}, {}

    def walk(g):
        for node in g.node:
            if node.op_type == "Constant" and node.attribute[0].type == onnx.AttributeProto.TENSOR:
                name = node.output[0].split("Inline_0__")[-1]
                weights[name] = numpy_helper.to_array(node.attribute[0].t)
            if node.op_type == "Conv":
                name = node.name.split("Inline_0__")[-1]
                convolutions[name] = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
            for attribute in node.attribute:
                if attribute.type == onnx.AttributeProto.GRAPH:
                    walk(attribute.g)

    walk(then)
    return weights, convolutions


def main(source, target):
    w, conv = sixteen_khz_branch(onnx.load(source))
    basis = w["stft.forward_basis_buffer"]
    n_fft = basis.shape[2]
    if basis.shape != (n_fft + 2, 1, n_fft):
        raise SystemExit("the STFT basis has the shape %s, not (n_fft + 2, 1, n_fft)" % (basis.shape,))
    tensors = [("stft.basis", basis.reshape(n_fft + 2, n_fft))]
    blocks = 0
    while "encoder.%d.reparam_conv.weight" % blocks in w:
        tensors.append(("encoder.%d.weight" % blocks, w["encoder.%d.reparam_conv.weight" % blocks]))
        tensors.append(("encoder.%d.bias" % blocks, w["encoder.%d.reparam_conv.bias" % blocks]))
        blocks += 1
    strides = [conv["/encoder/%d/reparam_conv/Conv" % n]["strides"][0] for n in range(blocks)]
    pads = [conv["/encoder/%d/reparam_conv/Conv" % n]["pads"] for n in range(blocks)]
    if any(p[0] != p[1] for p in pads):
        raise SystemExit("an encoder convolution pads its two sides differently")
    hop = conv["/stft/Conv"]["strides"][0]
    reflect = [int(v) for v in w["/stft/padding/Constant_1_output_0"]]
    if reflect[0] != 0:
        raise SystemExit("the STFT pads the start of a window, where the layout pads only its end")
    # The cell keeps PyTorch's gate order (input, forget, candidate, output) in these constants;
    # the graph reorders them only for its own LSTM operator.
    tensors.append(("lstm.ih.weight", w["decoder.rnn.weight_ih"]))
    tensors.append(("lstm.hh.weight", w["decoder.rnn.weight_hh"]))
    tensors.append(("lstm.bias", w["decoder.rnn.bias_ih"] + w["decoder.rnn.bias_hh"]))
    decoder = w["decoder.decoder.2.weight"]
    tensors.append(("decoder.weight", decoder.reshape(1, decoder.shape[1])))
    tensors.append(("decoder.bias", np.asarray(w["decoder.decoder.2.bias"], dtype=np.float32).reshape(1)))

    keys = [
        ("general.architecture", STRING, "silero-vad"),
        ("general.name", STRING, "Silero VAD"),
        ("general.organization", STRING, "Silero"),
        ("general.basename", STRING, "silero-vad"),
        ("general.size_label", STRING, "309K"),
        ("general.license", STRING, "mit"),
        ("general.source.repo_url", STRING, REPO),
        ("general.source.url", STRING, REPO + "/tree/main"),
        ("general.file_type", UINT32, 0),
        ("speech.layout", UINT32, 1),
        ("speech.requires", STRING, "0.8.0"),
        ("speech.task", STRING, "detection"),
        ("speech.sample_rate", UINT32, 16000),
        ("silero-vad.chunk_size", UINT32, 512),
        ("silero-vad.context_size", UINT32, 64),
        ("silero-vad.stft.n_fft", UINT32, n_fft),
        ("silero-vad.stft.hop_length", UINT32, hop),
        ("silero-vad.stft.reflect", UINT32, reflect[1]),
        ("silero-vad.encoder.strides", ARRAY, (INT32, strides)),
        ("silero-vad.encoder.padding", ARRAY, (INT32, [p[0] for p in pads])),
        ("silero-vad.threshold", FLOAT64, 0.5),
        ("silero-vad.neg_threshold_offset", FLOAT64, 0.15),
        ("silero-vad.neg_threshold_floor", FLOAT64, 0.01),
        ("silero-vad.min_speech_duration_ms", UINT32, 250),
        ("silero-vad.min_silence_duration_ms", UINT32, 100),
        ("silero-vad.speech_pad_ms", UINT32, 30),
        ("silero-vad.min_silence_at_max_speech_ms", UINT32, 98),
    ]
    write_gguf(target, keys, tensors)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
