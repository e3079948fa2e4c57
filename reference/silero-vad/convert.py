#!/usr/bin/env python3
"""Converts Silero VAD's published 16 kHz weights into the F32 GGUF file of the silero-vad layout.

  python3 reference/silero-vad/convert.py silero_vad_16k.safetensors OUT.gguf [--revision COMMIT]
  python3 reference/silero-vad/convert.py silero_vad.onnx OUT.gguf

The safetensors file is the one in src/silero_vad/data/ of github.com/snakers4/silero-vad (or a
folder holding it). The ONNX file is the 16 kHz/8 kHz graph published as onnx-community/silero-vad
(and shipped by the npm package @livekit/agents-plugin-silero), read with python3-onnx. Every
shape is checked against the chain STFT -> four convolutions -> LSTM cell -> 1x1 decoder. The
last line printed is the pin entry of the written file.
"""
import argparse
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent))

from checkpoint import Keys, Refusal, Tensors, read_safetensors_header, revision_of, size_label  # noqa: E402
from converter import Converter, family, run_family  # noqa: E402
from files import regular_size  # noqa: E402
from gguf_file import ARRAY, FLOAT64, INT32, string, u32  # noqa: E402

GITHUB = "https://github.com/snakers4/silero-vad"
ONNX_REPO = "https://huggingface.co/onnx-community/silero-vad"
SAFETENSORS = "silero_vad_16k.safetensors"
# The authors' 16 kHz model: STFT hop 128 with 64 reflected samples after the window, four
# 3-wide convolutions with strides 1, 2, 2, 1 and padding 1.
HOP, REFLECT, STRIDES, PADDING = 128, 64, [1, 2, 2, 1], [1, 1, 1, 1]


def check_chain(weights, where, names):
    """The shapes of the mapped tensors agree with one another; returns n_fft."""
    basis = weights["stft.basis"]
    n_fft = basis.shape[-1]
    if basis.shape[0] != n_fft + 2:
        raise Refusal("%s holds the STFT basis %s of the shape %s, not (n_fft + 2, 1, n_fft)" %
                      (where, names["stft.basis"], list(basis.shape)))
    channels = n_fft // 2 + 1
    for n in range(4):
        w = weights["encoder.%d.weight" % n]
        if len(w.shape) != 3 or w.shape[1] != channels or w.shape[2] != 3:
            raise Refusal("%s holds %s of the shape %s, where the chain needs (out, %d, 3)" %
                          (where, names["encoder.%d.weight" % n], list(w.shape), channels))
        channels = w.shape[0]
        if tuple(weights["encoder.%d.bias" % n].shape) != (channels,):
            raise Refusal("%s holds %s of the shape %s, where the chain needs (%d,)" %
                          (where, names["encoder.%d.bias" % n], list(weights["encoder.%d.bias" % n].shape), channels))
    ih, hh = weights["lstm.ih.weight"], weights["lstm.hh.weight"]
    hidden = hh.shape[1] if len(hh.shape) == 2 else -1
    if tuple(ih.shape) != (4 * hidden, channels) or tuple(hh.shape) != (4 * hidden, hidden):
        raise Refusal("%s holds the LSTM cell weights of the shapes %s and %s, where (4H, %d) and (4H, H) are needed" %
                      (where, list(ih.shape), list(hh.shape), channels))
    for part in ("bias_ih", "bias_hh"):
        if tuple(weights["lstm." + part].shape) != (4 * hidden,):
            raise Refusal("%s holds %s of the shape %s, where (%d,) is needed" %
                          (where, names["lstm." + part], list(weights["lstm." + part].shape), 4 * hidden))
    dec = weights["decoder.weight"]
    if int(np.prod(dec.shape)) != hidden or dec.shape[0] != 1 or int(np.prod(weights["decoder.bias"].shape)) != 1:
        raise Refusal("%s holds the decoder %s of the shape %s, where (1, %d, 1) is needed" %
                      (where, names["decoder.weight"], list(dec.shape), hidden))
    return n_fft


def from_safetensors(path):
    tensors = Tensors(read_safetensors_header(path), str(path))
    names = {"stft.basis": "stft_conv.weight", "lstm.ih.weight": "lstm_cell.weight_ih",
             "lstm.hh.weight": "lstm_cell.weight_hh", "lstm.bias_ih": "lstm_cell.bias_ih",
             "lstm.bias_hh": "lstm_cell.bias_hh", "decoder.weight": "final_conv.weight",
             "decoder.bias": "final_conv.bias"}
    for n in range(4):
        names["encoder.%d.weight" % n] = "conv%d.weight" % (n + 1)
        names["encoder.%d.bias" % n] = "conv%d.bias" % (n + 1)
    weights = {}
    for ours, theirs in names.items():
        if not tensors.has(theirs):
            raise Refusal("%s has no tensor %s" % (path, theirs))
        tensor = tensors.tensors[theirs]
        weights[ours] = tensors.take(theirs, tensor.shape).numpy()
    tensors.check_all_taken()
    n_fft = check_chain(weights, str(path), names)
    if weights["stft.basis"].shape != (n_fft + 2, 1, n_fft):
        raise Refusal("%s holds stft_conv.weight of the shape %s, not (n_fft + 2, 1, n_fft)" %
                      (path, list(weights["stft.basis"].shape)))
    return weights, n_fft, HOP, REFLECT, STRIDES, PADDING


def from_onnx(path):
    try:
        import onnx
        from onnx import numpy_helper
    except ImportError:
        raise Refusal("reading %s needs python3-onnx, which is not installed" % path)
    try:
        model = onnx.load(str(path))
    except Exception as e:  # onnx raises protobuf's and its own errors
        raise Refusal("%s is not a readable ONNX file: %s" % (path, e))
    graph = model.graph
    branch = next((n for n in graph.node if n.op_type == "If"), None)
    rate = next((n for n in graph.node if n.op_type == "Constant"), None)
    if branch is None or rate is None or int(numpy_helper.to_array(rate.attribute[0].t)) != 16000:
        raise Refusal("%s does not branch on a 16 kHz rate as Silero VAD's graph does" % path)
    then = next(a.g for a in branch.attribute if a.name == "then_branch")
    w, conv = {}, {}

    def walk(g):
        for node in g.node:
            if node.op_type == "Constant" and node.attribute[0].type == onnx.AttributeProto.TENSOR:
                w[node.output[0].split("Inline_0__")[-1]] = numpy_helper.to_array(node.attribute[0].t)
            if node.op_type == "Conv":
                conv[node.name.split("Inline_0__")[-1]] = {a.name: onnx.helper.get_attribute_value(a)
                                                           for a in node.attribute}
            for attribute in node.attribute:
                if attribute.type == onnx.AttributeProto.GRAPH:
                    walk(attribute.g)

    walk(then)
    names = {"stft.basis": "stft.forward_basis_buffer", "lstm.ih.weight": "decoder.rnn.weight_ih",
             "lstm.hh.weight": "decoder.rnn.weight_hh", "lstm.bias_ih": "decoder.rnn.bias_ih",
             "lstm.bias_hh": "decoder.rnn.bias_hh", "decoder.weight": "decoder.decoder.2.weight",
             "decoder.bias": "decoder.decoder.2.bias"}
    for n in range(4):
        names["encoder.%d.weight" % n] = "encoder.%d.reparam_conv.weight" % n
        names["encoder.%d.bias" % n] = "encoder.%d.reparam_conv.bias" % n
    weights = {}
    for ours, theirs in names.items():
        if theirs not in w:
            raise Refusal("%s has no constant %s in its 16 kHz branch" % (path, theirs))
        weights[ours] = np.asarray(w[theirs], dtype=np.float32)
    if "encoder.4.reparam_conv.weight" in w:
        raise Refusal("%s has a fifth encoder convolution, where the layout has four" % path)
    n_fft = check_chain(weights, str(path), names)
    try:
        strides = [conv["/encoder/%d/reparam_conv/Conv" % n]["strides"][0] for n in range(4)]
        pads = [conv["/encoder/%d/reparam_conv/Conv" % n]["pads"] for n in range(4)]
        hop = conv["/stft/Conv"]["strides"][0]
        reflect = [int(v) for v in w["/stft/padding/Constant_1_output_0"]]
    except (KeyError, IndexError, TypeError):
        raise Refusal("%s lacks the convolution and padding attributes of Silero VAD's graph" % path)
    if any(p[0] != p[1] for p in pads):
        raise Refusal("%s has an encoder convolution that pads its two sides differently" % path)
    if reflect[0] != 0:
        raise Refusal("%s pads the start of a window, where the layout pads only its end" % path)
    return weights, n_fft, hop, reflect[1], strides, [p[0] for p in pads]


@family
class SileroVad(Converter):
    architecture = "silero-vad"
    layout_files = (SAFETENSORS,)
    file_suffixes = (".safetensors", ".onnx")

    @classmethod
    def parser(cls):
        ap = argparse.ArgumentParser(description="Convert Silero VAD's weights to the silero-vad GGUF layout.")
        ap.add_argument("weights", help="silero_vad_16k.safetensors (or its folder), or silero_vad.onnx")
        ap.add_argument("output", help="the F32 GGUF file to write")
        ap.add_argument("--revision", help="the repository revision (default: the Hugging Face cache snapshot's, "
                                           "else the git clone's commit)")
        ap.add_argument("--name", default="silero-vad", help="catalogue name for the pin line")
        return ap

    def read_config(self):
        # The weights are the whole checkpoint: the chain's sizes come from their shapes.
        source = pathlib.Path(self.args.weights)
        if source.is_dir():
            source = source / SAFETENSORS
        regular_size(source)
        if source.suffix == ".onnx":
            self.weights, self.n_fft, self.hop, self.reflect, self.strides, self.padding = from_onnx(source)
            self.repo, self.revision = ONNX_REPO, revision_of(source.parent, self.args.revision)
        else:
            self.weights, self.n_fft, self.hop, self.reflect, self.strides, self.padding = from_safetensors(source)
            self.repo, self.revision = GITHUB, revision_of(source, self.args.revision)
        self.wrote = "%s, revision %s" % (self.repo, self.revision)

    def plan_tensors(self):
        weights, n_fft = self.weights, self.n_fft
        hidden = weights["lstm.hh.weight"].shape[1]
        tensors = [("stft.basis", (n_fft + 2, n_fft), weights["stft.basis"].reshape(n_fft + 2, n_fft))]
        for n in range(4):
            tensors.append(("encoder.%d.weight" % n, weights["encoder.%d.weight" % n].shape,
                            weights["encoder.%d.weight" % n]))
            tensors.append(("encoder.%d.bias" % n, weights["encoder.%d.bias" % n].shape,
                            weights["encoder.%d.bias" % n]))
        # PyTorch's gate order (input, forget, candidate, output) is the layout's.
        tensors.append(("lstm.ih.weight", weights["lstm.ih.weight"].shape, weights["lstm.ih.weight"]))
        tensors.append(("lstm.hh.weight", weights["lstm.hh.weight"].shape, weights["lstm.hh.weight"]))
        tensors.append(("lstm.bias", (4 * hidden,), weights["lstm.bias_ih"] + weights["lstm.bias_hh"]))
        tensors.append(("decoder.weight", (1, hidden), weights["decoder.weight"].reshape(1, hidden)))
        tensors.append(("decoder.bias", (1,), weights["decoder.bias"].reshape(1)))
        return [(name, shape, (lambda v=v: v)) for name, shape, v in tensors]

    def keys(self, tensors):
        repo, revision = self.repo, self.revision
        size = size_label(sum(int(np.prod(shape)) for _, shape, _ in tensors), "K")
        keys = Keys()
        keys.extend([
            ("general.architecture", string("silero-vad")),
            ("general.name", string("Silero VAD")),
            ("general.organization", string("Silero")),
            ("general.basename", string("silero-vad")),
            ("general.size_label", string(size)),
            ("general.license", string("mit")),
            ("general.source.repo_url", string(repo)),
            ("general.source.url", string(repo + "/tree/" + revision)),
            ("general.file_type", u32(0)),
            ("speech.layout", u32(1)),
            ("speech.requires", string("0.8.0")),
            ("speech.task", string("detection")),
            ("speech.sample_rate", u32(16000)),
            ("silero-vad.chunk_size", u32(512)),
            ("silero-vad.context_size", u32(64)),
            ("silero-vad.stft.n_fft", u32(self.n_fft)),
            ("silero-vad.stft.hop_length", u32(self.hop)),
            ("silero-vad.stft.reflect", u32(self.reflect)),
            ("silero-vad.encoder.strides", (ARRAY, (INT32, [int(s) for s in self.strides]))),
            ("silero-vad.encoder.padding", (ARRAY, (INT32, [int(p) for p in self.padding]))),
            # The authors' detection defaults.
            ("silero-vad.threshold", (FLOAT64, 0.5)),
            ("silero-vad.neg_threshold_offset", (FLOAT64, 0.15)),
            ("silero-vad.neg_threshold_floor", (FLOAT64, 0.01)),
            ("silero-vad.min_speech_duration_ms", u32(250)),
            ("silero-vad.min_silence_duration_ms", u32(100)),
            ("silero-vad.speech_pad_ms", u32(30)),
            ("silero-vad.min_silence_at_max_speech_ms", u32(98)),
        ])
        return keys

    def pin_name(self):
        return "%s:f32" % self.args.name


if __name__ == "__main__":
    sys.exit(run_family(SileroVad, sys.argv[1:]))
