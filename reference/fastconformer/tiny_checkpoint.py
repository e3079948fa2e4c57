#!/usr/bin/env python3
"""Writes a tiny NeMo FastConformer TDT archive (.nemo: a TAR of model_config.yaml,
model_weights.ckpt and a SentencePiece tokenizer model) with the publisher's module names, small
non-square sizes and random weights, for the converter's tests.

  tiny_checkpoint.py OUT.nemo [--dtype float32|bfloat16|float16] [--rnnt] [--fault KIND]

--rnnt makes an RNN-T model (no duration outputs) whose joint has no dropout, so that its output
layer is joint.joint_net.1.
"""
import argparse
import importlib.util
import io
import pathlib
import tarfile

import numpy as np
import torch
import yaml

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("fastconformer_convert", HERE / "convert.py")
convert = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(convert)
from synthetic import deflated  # noqa: E402  (on the path convert.py sets)

FAULTS = ["missing_tensor", "extra_tensor", "transposed", "unknown_dtype", "kernel_even", "features_mismatch",
          "not_a_tar", "no_tokenizer", "pieces_mismatch", "negative_variance", "weights_not_a_state_dict",
          "gzip_bomb", "long_name_bomb", "pax_bomb", "deflated_weights"]
PIECES = ["<unk>", "\u2581hello", "\u2581world", "s", "\u2581", ",", ".", "\u2581the", "ing", "\u2581a", "?",
          "\u2581to", "o"]
SIZES = dict(mels=20, d=32, heads=4, kernel=5, ff_factor=4, layers=2, factor=4, channels=6, P=12, J=10,
             durations=[0, 1, 2, 3, 4], n_fft=512, win=400, hop=160)


def tokenizer_bytes(pieces):
    cls = convert.sentencepiece_class()
    message = cls()
    for i, text in enumerate(pieces):
        p = message.pieces.add()
        p.piece, p.score, p.type = text, -float(i), 2 if text == "<unk>" else 1
    return message.SerializeToString()


def state_dict(s, rng, dtype, rnnt=False):
    d, h, K, C, P, J = s["d"], s["heads"], s["kernel"], s["channels"], s["P"], s["J"]
    ff = d * s["ff_factor"]
    V = len(PIECES)
    stages = int(np.log2(s["factor"]))
    freq = s["mels"]
    for _ in range(stages):
        freq = (freq - 1) // 2 + 1

    def m(*shape, scale=None):
        fan = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        return rng.standard_normal(shape).astype(np.float32) * (scale or 0.6 / np.sqrt(fan))

    def v(n, centre=0.0, spread=0.1):
        return (centre + spread * rng.standard_normal(n)).astype(np.float32)

    t = {}
    t["preprocessor.featurizer.window"] = np.hanning(s["win"]).astype(np.float32)
    bank = np.zeros((1, s["mels"], s["n_fft"] // 2 + 1), np.float32)
    for k in range(s["mels"]):
        lo = 2 + k * 11
        bank[0, k, lo:lo + 16] = rng.uniform(0.2, 1.0, 16) * 0.01
    t["preprocessor.featurizer.fb"] = bank
    e = "encoder.pre_encode."
    t[e + "conv.0.weight"], t[e + "conv.0.bias"] = m(C, 1, 3, 3, scale=0.4), v(C)
    for st in range(1, stages):
        t[e + "conv.%d.weight" % (3 * st - 1)], t[e + "conv.%d.bias" % (3 * st - 1)] = m(C, 1, 3, 3, scale=0.4), v(C)
        t[e + "conv.%d.weight" % (3 * st)], t[e + "conv.%d.bias" % (3 * st)] = m(C, C, 1, 1), v(C)
    t[e + "out.weight"], t[e + "out.bias"] = m(d, C * freq), v(d)
    for i in range(s["layers"]):
        L = "encoder.layers.%d." % i
        for norm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            t[L + norm + ".weight"], t[L + norm + ".bias"] = v(d, 1.0), v(d)
        for n in (1, 2):
            t[L + "feed_forward%d.linear1.weight" % n], t[L + "feed_forward%d.linear1.bias" % n] = m(ff, d), v(ff)
            t[L + "feed_forward%d.linear2.weight" % n], t[L + "feed_forward%d.linear2.bias" % n] = m(d, ff), v(d)
        for part in ("linear_q", "linear_k", "linear_v", "linear_out"):
            t[L + "self_attn.%s.weight" % part], t[L + "self_attn.%s.bias" % part] = m(d, d), v(d)
        t[L + "self_attn.linear_pos.weight"] = m(d, d)
        t[L + "self_attn.pos_bias_u"] = v(h * (d // h), 0.0, 0.2).reshape(h, d // h)
        t[L + "self_attn.pos_bias_v"] = v(h * (d // h), 0.0, 0.2).reshape(h, d // h)
        t[L + "conv.pointwise_conv1.weight"], t[L + "conv.pointwise_conv1.bias"] = m(2 * d, d, 1), v(2 * d)
        t[L + "conv.depthwise_conv.weight"], t[L + "conv.depthwise_conv.bias"] = m(d, 1, K, scale=0.3), v(d)
        bn = L + "conv.batch_norm."
        t[bn + "weight"], t[bn + "bias"] = v(d, 1.0), v(d)
        t[bn + "running_mean"], t[bn + "running_var"] = v(d, 0.0, 0.3), rng.uniform(0.5, 2.0, d).astype(np.float32)
        t[bn + "num_batches_tracked"] = np.array(1000, dtype=np.int64)
        t[L + "conv.pointwise_conv2.weight"], t[L + "conv.pointwise_conv2.bias"] = m(d, d, 1), v(d)
    # The blank is the embedding's padding row, zeros as training leaves it.
    t["decoder.prediction.embed.weight"] = m(V + 1, P, scale=0.5)
    t["decoder.prediction.embed.weight"][V] = 0.0
    for k in range(2):
        r = "decoder.prediction.dec_rnn.lstm."
        t[r + "weight_ih_l%d" % k], t[r + "weight_hh_l%d" % k] = m(4 * P, P), m(4 * P, P)
        t[r + "bias_ih_l%d" % k], t[r + "bias_hh_l%d" % k] = v(4 * P), v(4 * P)
    t["joint.enc.weight"], t["joint.enc.bias"] = m(J, d), v(J)
    t["joint.pred.weight"], t["joint.pred.bias"] = m(J, P), v(J)
    outputs = V + 1 + (0 if rnnt else len(s["durations"]))
    last = "joint.joint_net.1." if rnnt else "joint.joint_net.2."
    t[last + "weight"], t[last + "bias"] = m(outputs, J, scale=0.5), v(outputs, 0.0, 0.2)
    held = {}
    for name, value in t.items():
        tensor = torch.from_numpy(np.ascontiguousarray(value))
        if tensor.is_floating_point():
            tensor = tensor.to(dtype)
        held[name] = tensor
    return held


def config_of(s):
    return {
        "sample_rate": 16000,
        "labels": [],
        "tokenizer": {"dir": None, "type": "bpe", "model_path": "nemo:1a2b3c_tokenizer.model",
                      "vocab_path": "nemo:1a2b3c_vocab.txt"},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": s["win"] / 16000,
                         "window_stride": s["hop"] / 16000, "window": "hann", "features": s["mels"],
                         "n_fft": s["n_fft"], "log": True, "frame_splicing": 1, "dither": 1e-5, "pad_to": 0,
                         "pad_value": 0.0},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": s["mels"], "feat_out": -1,
                    "n_layers": s["layers"], "d_model": s["d"], "use_bias": True, "subsampling": "dw_striding",
                    "subsampling_factor": s["factor"], "subsampling_conv_channels": s["channels"],
                    "causal_downsampling": False, "ff_expansion_factor": s["ff_factor"],
                    "self_attention_model": "rel_pos", "n_heads": s["heads"], "att_context_size": [-1, -1],
                    "xscaling": True, "untie_biases": True, "pos_emb_max_len": 5000,
                    "conv_kernel_size": s["kernel"], "conv_norm_type": "batch_norm", "conv_context_size": None,
                    "dropout": 0.1},
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                    "random_state_sampling": False, "blank_as_pad": True,
                    "prednet": {"pred_hidden": s["P"], "pred_rnn_layers": 2, "t_max": None, "dropout": 0.2},
                    "vocab_size": len(PIECES)},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                  "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
                  "jointnet": {"joint_hidden": s["J"], "activation": "relu", "dropout": 0.2,
                               "encoder_hidden": s["d"], "pred_hidden": s["P"]},
                  "num_classes": len(PIECES), "vocabulary": PIECES, "num_extra_outputs": len(s["durations"])},
        "model_defaults": {"enc_hidden": s["d"], "pred_hidden": s["P"], "joint_hidden": s["J"],
                           "tdt_durations": s["durations"], "num_tdt_durations": len(s["durations"])},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": s["durations"],
                     "greedy": {"max_symbols": 10}},
        "loss": {"loss_name": "tdt"},
    }


def long_header(kind, size):
    """A GNU long-name header declaring `size` bytes of name, and the name: all "a"."""
    info = tarfile.TarInfo("././@LongLink")
    info.type, info.size = kind, size
    name = b"a" * (size - 1) + b"\0"
    return info.tobuf(tarfile.GNU_FORMAT) + name + bytes(-size % tarfile.BLOCKSIZE)


def make(path, dtype="float32", fault=None, seed=5, rnnt=False):
    s = dict(SIZES)
    rng = np.random.default_rng(seed)
    state = state_dict(s, rng, getattr(torch, dtype), rnnt)
    config = config_of(s)
    if rnnt:
        config["joint"]["num_extra_outputs"] = 0
        config["joint"]["jointnet"]["dropout"] = 0.0
        for key in ("tdt_durations", "num_tdt_durations"):
            del config["model_defaults"][key]
        config["decoding"] = {"strategy": "beam", "greedy": {"max_symbols": 10},
                              "beam": {"beam_size": 4, "score_norm": True}}
        config["loss"] = {"loss_name": "default"}
    pieces = list(PIECES)
    if fault == "missing_tensor":
        del state["encoder.layers.1.conv.batch_norm.running_var"]
    elif fault == "extra_tensor":
        state["encoder.layers.0.self_attn.linear_pos.bias"] = torch.zeros(s["d"])
    elif fault == "transposed":
        name = "encoder.layers.0.feed_forward1.linear1.weight"
        state[name] = state[name].t().contiguous()
    elif fault == "unknown_dtype":
        state["joint.enc.bias"] = torch.zeros(s["J"], dtype=torch.int32)
    elif fault == "kernel_even":
        config["encoder"]["conv_kernel_size"] = 4
    elif fault == "features_mismatch":
        config["encoder"]["feat_in"] = s["mels"] + 1
    elif fault == "pieces_mismatch":
        pieces.append("\u2581extra")
    elif fault == "negative_variance":
        state["encoder.layers.0.conv.batch_norm.running_var"][3] = -1.0
    path = pathlib.Path(path)
    if fault == "not_a_tar":
        path.write_bytes(b"not an archive at all" * 40)
        return state
    members = {"model_config.yaml": yaml.safe_dump(config, allow_unicode=True).encode("utf-8")}
    buffer = io.BytesIO()
    torch.save(state, buffer)
    members["model_weights.ckpt"] = buffer.getvalue()
    if fault == "deflated_weights":
        # 64 MiB of zeros deflated into a plain archive of a few hundred kB.
        state["padding"] = torch.zeros(16 << 20)
        buffer = io.BytesIO()
        torch.save(state, buffer)
        members["model_weights.ckpt"] = deflated(buffer.getvalue())
        del state["padding"]
    if fault == "weights_not_a_state_dict":
        members["model_weights.ckpt"] = members["model_weights.ckpt"][:200]
    if fault != "no_tokenizer":
        members["1a2b3c_tokenizer.model"] = tokenizer_bytes(pieces)
    members["1a2b3c_vocab.txt"] = ("\n".join(pieces[1:]) + "\n").encode("utf-8")
    if fault == "gzip_bomb":
        # Zeros squeeze to almost nothing: a small archive that would unpack to 64 MiB.
        members["padding.bin"] = bytes(64 << 20)
    compressed = fault in ("gzip_bomb", "long_name_bomb", "pax_bomb")
    with tarfile.open(path, "w:gz" if compressed else "w:", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo("./" + name)
            info.size = len(data)
            if fault == "long_name_bomb" and name == "model_config.yaml":
                # A GNU long name of 64 MiB, which tarfile would read whole.
                tar.fileobj.write(long_header(tarfile.GNUTYPE_LONGNAME, 64 << 20))
                tar.offset += tarfile.BLOCKSIZE + (64 << 20)
            if fault == "pax_bomb" and name == "model_config.yaml":
                info.pax_headers = {"comment": "x" * (64 << 20)}
            tar.addfile(info, io.BytesIO(data))
    return state


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16", "float16"])
    ap.add_argument("--fault", choices=FAULTS)
    ap.add_argument("--rnnt", action="store_true")
    a = ap.parse_args()
    make(a.output, a.dtype, a.fault, rnnt=a.rnnt)


if __name__ == "__main__":
    main()
