#!/usr/bin/env python3
"""Converts Fish Audio's Drama 3 checkpoint (fishaudio/drama-3) and its codec into the engine's
drama3 model file, F32; `speech quantize` makes the other types from it.

  convert.py MODEL_DIR OUT --codec FILE --settings FILE [--repo OWNER/NAME] [--revision REV]
             [--name NAME]

MODEL_DIR is the repository as downloaded: config.json, tokenizer.json and model.safetensors (or
shards with model.safetensors.index.json), in bf16 with FP8 e4m3 experts and their
weight_scale_inv block scales, or with fused unquantized expert tensors. --codec names the codec's
state dict (the modified DAC): a PyTorch .pth file, read with Debian's python3-torch and
weights_only, or a safetensors file; its weight-normalised convolutions may be spelled
weight_g/weight_v or parametrizations.weight.original0/original1, and are folded here.
--settings names a JSON object whose "prompt" holds the nine pieces of the reference-bracket-v1
prompt and its "reserved" texts, which the checkpoint does not carry; an optional "codec" object
overrides the codec numbers its tensors do not show (sample_rate, head_dim, encoder_window,
quantizer_window, rope_base, norm_eps), and "generation" the synthesis limits.
OUT is the file to write, or a folder, where it is named Drama-<size>-v3-F32.gguf. The repository
and revision default to those of a Hugging Face cache folder. The last line printed is the pin
entry of the written file.
"""
import hashlib
import math
import os
import re
import sys

# The helpers beside it are imported without leaving compiled copies in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, ".."))

import numpy as np  # noqa: E402

from checkpoint import (Keys, Refusal, Tensors, as_stored, check, config_value, general_keys,  # noqa: E402
                        read_json, size_label, source_of)
from converter import Converter, family, run_family  # noqa: E402
from archives import check_torch_zip  # noqa: E402
from files import open_regular  # noqa: E402

FLOATS = ("F32", "F16", "BF16", "F64")
PIECES = ("system", "instruction", "reference_instruction", "reference_open", "reference_text",
          "reference_speech", "end", "user", "assistant")
# The two splitting patterns the engine's byte-level BPE tokenizer runs.
PRETOKENIZERS = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|"
    r"\s+(?!\S)|\s+")
# The languages of the release's model card, as the catalogue lists them.
LANGUAGES = ["af", "am", "ar", "as", "az", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de", "el", "en",
             "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it",
             "ja", "jv", "ka", "kk", "km", "kn", "ko", "la", "lt", "lv", "mi", "ml", "mn", "mr", "ms", "my", "ne", "nl",
             "nn", "no", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "sq", "sr", "sv", "sw",
             "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "yi", "yo", "zh"]
# The authors' sampling: top-k 30, top-p 0.95 at temperature 1, and the same over a window of
# 16 frames when a code repeats.
SAMPLING = {"temperature": 1.0, "top_k": 30, "top_p": 0.95}
REPEAT = {"window": 16, "temperature": 1.0, "top_k": 30, "top_p": 0.95}
# The codec's numbers that its tensors do not show, from the modified DAC's configuration.
CODEC_DEFAULTS = {"sample_rate": 44100, "head_dim": 64, "encoder_window": 128, "quantizer_window": 128,
                  "rope_base": 10000.0, "norm_eps": 1e-5}


# ---------------------------------------------------------------- the checkpoint's tensors

def centred(t, name, width, ours):
    """A zero-centred RMS norm stores weight; the scale it applies is 1 + weight."""
    check(t, name, [width])
    return (ours, (width,), lambda: 1.0 + t.get(name))


# A table row's fourth column: the tensor is a zero-centred norm's weight, written as its scale.
CENTRED = "centred"


def kept(t, table, source_prefix="", layout_prefix=""):
    """Entries for a table of (the checkpoint's name, the layout's, the shape[, CENTRED]): each
    tensor as stored, or, marked CENTRED, as the scale its norm applies."""
    out = []
    for source, name, shape, *how in table:
        if how:
            out.append(centred(t, source_prefix + source, shape[0], layout_prefix + name))
        else:
            out += as_stored(t, [(source, name, shape)], source_prefix, layout_prefix)
    return out


def tensor_tables(c):
    """The backbone's and the audio decoder's tensors the layout keeps (as stored, or a norm's
    scale), as (the checkpoint's name, the layout's, the shape[, CENTRED]), between the ones it
    splits or reshapes: a full attention layer's before and after its query, a linear attention
    layer's before and after its convolution, the experts' router and the shared expert, and one
    audio decoder block's before and after its fused attention."""
    text, audio, H = c.text, c.audio, c.H
    nh, nkv, hd = text["num_attention_heads"], text["num_key_value_heads"], text["head_dim"]
    kh, vh, kd, vd = (text["linear_num_key_heads"], text["linear_num_value_heads"], text["linear_key_head_dim"],
                      text["linear_value_head_dim"])
    E, S = text["num_experts"], text["shared_expert_intermediate_size"]
    qkv = 2 * kh * kd + vh * vd
    D, AV, aq, ad, ai = audio["dim"], audio["vocab_size"], audio["n_head"], audio["head_dim"], audio["intermediate_size"]
    norms = [("input_layernorm.weight", "attn_norm", (H,), CENTRED),
             ("post_attention_layernorm.weight", "post_attn_norm", (H,), CENTRED)]
    attention = [("self_attn.k_proj.weight", "attn_k", (nkv * hd, H)),
                 ("self_attn.v_proj.weight", "attn_v", (nkv * hd, H)),
                 ("self_attn.o_proj.weight", "attn_output", (H, nh * hd)),
                 ("self_attn.q_norm.weight", "attn_q_norm", (hd,), CENTRED),
                 ("self_attn.k_norm.weight", "attn_k_norm", (hd,), CENTRED)]
    linear_in = norms + [("linear_attn.in_proj_qkv.weight", "ssm_in_qkv", (qkv, H)),
                         ("linear_attn.in_proj_z.weight", "ssm_in_z", (vh * vd, H)),
                         ("linear_attn.in_proj_b.weight", "ssm_in_b", (vh, H)),
                         ("linear_attn.in_proj_a.weight", "ssm_in_a", (vh, H))]
    linear_out = [("linear_attn.dt_bias", "ssm_dt_bias", (vh,)),
                  ("linear_attn.A_log", "ssm_a_log", (vh,)),
                  ("linear_attn.norm.weight", "ssm_norm", (vd,)),
                  ("linear_attn.out_proj.weight", "ssm_out", (H, vh * vd))]
    router = [("mlp.gate.weight", "ffn_gate_inp", (E, H))]
    shared = [("mlp.shared_expert.gate_proj.weight", "ffn_gate_shexp", (S, H)),
              ("mlp.shared_expert.up_proj.weight", "ffn_up_shexp", (S, H)),
              ("mlp.shared_expert.down_proj.weight", "ffn_down_shexp", (H, S)),
              ("mlp.shared_expert_gate.weight", "ffn_gate_inp_shexp", (1, H))]
    tl = "transformer_layer."
    block_in = [("enorm.weight", "enorm", (D,), CENTRED),
                ("hnorm.weight", "hnorm", (D,), CENTRED),
                ("eh_proj.weight", "eh_proj", (D, 2 * D)),
                ("final_layernorm.weight", "final_norm", (D,), CENTRED),
                (tl + "attention_norm.weight", "attn_norm", (D,), CENTRED),
                (tl + "ffn_norm.weight", "ffn_norm", (D,), CENTRED)]
    block_out = [(tl + "attention.q_norm.weight", "attn_q_norm", (ad,), CENTRED),
                 (tl + "attention.k_norm.weight", "attn_k_norm", (ad,), CENTRED),
                 (tl + "attention.wo.weight", "attn_output", (D, aq * ad)),
                 (tl + "feed_forward.w1.weight", "ffn_gate", (ai, D)),
                 (tl + "feed_forward.w3.weight", "ffn_up", (ai, D)),
                 (tl + "feed_forward.w2.weight", "ffn_down", (D, ai))]
    heads = [("audio_decoder_mtp.heads.%d.weight" % n, "ad.head.%d" % n, (AV, D)) for n in range(audio["num_codebooks"] - 1)]
    return norms, attention, linear_in, linear_out, router, shared, block_in, block_out, heads


def _e4m3_table():
    table = np.zeros(256, np.float32)
    for b in range(256):
        sign = -1.0 if b & 0x80 else 1.0
        e, m = (b >> 3) & 15, b & 7
        if e == 15 and m == 7:
            table[b] = np.nan
        elif e == 0:
            table[b] = sign * (m / 8.0) * 2.0 ** -6
        else:
            table[b] = sign * (1 + m / 8.0) * 2.0 ** (e - 7)
    return table


# FP8 e4m3 (the finite variant, bias 7) by byte; 0x7f and 0xff are NaN, which the writer refuses.
E4M3 = _e4m3_table()


class Expert:
    """One expert matrix of the checkpoint: bf16 as it is, or FP8 with block scales."""

    def __init__(self, t, name, shape, block):
        self.t, self.name, self.shape = t, name, tuple(shape)
        if name not in t:
            raise Refusal("%s has no tensor %s" % (t.where, name))
        self.fp8 = t.dtype(name) == "F8_E4M3"
        if self.fp8:
            if block is None:
                raise Refusal("%s: the tensor %s is FP8 but config.json has no quantization_config.weight_block_size" %
                              (t.where_of(name), name))
            check(t, name, shape, ("F8_E4M3",))
            self.block = block
            self.scale = name + "_scale_inv"
            check(t, self.scale, [-(-shape[0] // block[0]), -(-shape[1] // block[1])], ("F32", "BF16", "F16"))
        else:
            check(t, name, shape)

    def values(self):
        if not self.fp8:
            return self.t.get(self.name)
        w = E4M3[self.t.get(self.name, raw=True)]
        s = self.t.get(self.scale)
        s = np.repeat(np.repeat(s, self.block[0], axis=0), self.block[1], axis=1)[:self.shape[0], :self.shape[1]]
        return (w * s).astype(np.float32)


# ---------------------------------------------------------------- config

def text_keys(tc, where):
    c = {}
    kind = tc.get("model_type")
    if kind not in ("fish_omni_text", "qwen3_5_moe_text"):
        raise Refusal("%s: model_type is %r, not fish_omni_text or qwen3_5_moe_text" % (where, kind))
    c["hidden_size"] = config_value(tc, where, "hidden_size", "int", 1, 1 << 20)
    c["vocab_size"] = config_value(tc, where, "vocab_size", "int", 2, 1 << 24)
    c["num_hidden_layers"] = config_value(tc, where, "num_hidden_layers", "int", 1, 4096)
    layers = c["num_hidden_layers"]
    if tc.get("layer_types") is not None:
        kinds = config_value(tc, where, "layer_types", "list")
    else:
        every = config_value(tc, where, "full_attention_interval", "int", 1, layers)
        kinds = ["full_attention" if (i + 1) % every == 0 else "linear_attention" for i in range(layers)]
    if len(kinds) != layers:
        raise Refusal("%s: layer_types names %d layers, where num_hidden_layers is %d" % (where, len(kinds), layers))
    for k in kinds:
        if k not in ("full_attention", "linear_attention"):
            raise Refusal("%s: layer_types names %r, neither full_attention nor linear_attention" % (where, k))
    c["layer_types"] = kinds
    for key in ("num_attention_heads", "num_key_value_heads", "head_dim", "linear_conv_kernel_dim",
                "linear_key_head_dim", "linear_value_head_dim", "linear_num_key_heads", "linear_num_value_heads",
                "num_experts", "num_experts_per_tok", "moe_intermediate_size", "shared_expert_intermediate_size"):
        c[key] = config_value(tc, where, key, "int", 1, 1 << 20)
    c["max_position_embeddings"] = config_value(tc, where, "max_position_embeddings", "int", 16, 2147483647)
    if c["num_attention_heads"] % c["num_key_value_heads"]:
        raise Refusal("%s: num_attention_heads %d is not a multiple of num_key_value_heads %d" %
                      (where, c["num_attention_heads"], c["num_key_value_heads"]))
    if c["linear_num_value_heads"] % c["linear_num_key_heads"]:
        raise Refusal("%s: linear_num_value_heads %d is not a multiple of linear_num_key_heads %d" %
                      (where, c["linear_num_value_heads"], c["linear_num_key_heads"]))
    if c["linear_key_head_dim"] != c["linear_value_head_dim"]:
        raise Refusal("%s: linear_key_head_dim %d differs from linear_value_head_dim %d, which the layout does not run" %
                      (where, c["linear_key_head_dim"], c["linear_value_head_dim"]))
    if c["num_experts_per_tok"] > c["num_experts"]:
        raise Refusal("%s: num_experts_per_tok %d is more than num_experts %d" %
                      (where, c["num_experts_per_tok"], c["num_experts"]))
    factor = config_value(tc, where, "partial_rotary_factor", "float", 0.0, 1.0, default=0.25)
    rotary = int(round(c["head_dim"] * factor))
    if rotary < 2 or rotary % 2 or abs(rotary - c["head_dim"] * factor) > 1e-6:
        raise Refusal("%s: partial_rotary_factor %r of head_dim %d does not turn a whole, even number of channels" %
                      (where, factor, c["head_dim"]))
    c["rotary_dim"] = rotary
    c["rms_norm_eps"] = config_value(tc, where, "rms_norm_eps", "float", 0.0, 1.0)
    rope = tc.get("rope_parameters") if isinstance(tc.get("rope_parameters"), dict) else {}
    theta = tc.get("rope_theta", rope.get("rope_theta"))
    c["rope_theta"] = config_value({"rope_theta": theta}, where, "rope_theta", "float", 1.0)
    rope_type = rope.get("rope_type", rope.get("type", "default"))
    if rope_type != "default":
        raise Refusal("%s: rope_type is %r, where the layout turns default RoPE" % (where, rope_type))
    c["norm_topk_prob"] = config_value(tc, where, "norm_topk_prob", "bool", default=True)
    for key in ("use_qk_norm", "attn_output_gate", "layernorm_zero_centered_gamma", "shared_expert_gate"):
        if tc.get(key, True) is not True:
            raise Refusal("%s: %s is %r, where the layout runs it set" % (where, key, tc[key]))
    if tc.get("tie_word_embeddings", False):
        raise Refusal("%s: tie_word_embeddings is set, where the checkpoint keeps a separate lm_head" % where)
    for k in tc.get("mlp_layer_types") or []:
        if k != "moe":
            raise Refusal("%s: mlp_layer_types names %r, where every layer runs experts" % (where, k))
    if tc.get("hidden_act", "silu") != "silu":
        raise Refusal("%s: hidden_act is %r, where the layout runs silu" % (where, tc["hidden_act"]))
    return c


def audio_keys(ac, where, hidden):
    c = {}
    if ac.get("decoder_type", "codebook_mtp_shared") != "codebook_mtp_shared":
        raise Refusal("%s: decoder_type is %r, not codebook_mtp_shared" % (where, ac["decoder_type"]))
    for key in ("dim", "intermediate_size", "n_head", "n_local_heads", "head_dim", "vocab_size"):
        c[key] = config_value(ac, where, key, "int", 1, 1 << 24)
    c["num_codebooks"] = config_value(ac, where, "num_codebooks", "int", 2, 1024)
    c["shared_enrichment_layers"] = config_value(ac, where, "shared_enrichment_layers", "int", 1, 1024)
    c["vq_backbone_codebooks"] = config_value(ac, where, "vq_backbone_codebooks", "int", 0, c["num_codebooks"] - 1)
    if c["dim"] != hidden:
        raise Refusal("%s: dim %d differs from the text model's hidden_size %d, whose states it takes" %
                      (where, c["dim"], hidden))
    if c["n_head"] % c["n_local_heads"]:
        raise Refusal("%s: n_head %d is not a multiple of n_local_heads %d" % (where, c["n_head"], c["n_local_heads"]))
    percent = config_value(ac, where, "rotary_percent", "float", 0.0, 1.0, default=1.0)
    rotary = int(round(c["head_dim"] * percent))
    if rotary < 2 or rotary % 2 or abs(rotary - c["head_dim"] * percent) > 1e-6:
        raise Refusal("%s: rotary_percent %r of head_dim %d does not turn a whole, even number of channels" %
                      (where, percent, c["head_dim"]))
    c["rotary_dim"] = rotary
    c["norm_eps"] = config_value(ac, where, "norm_eps", "float", 0.0, 1.0)
    c["rope_base"] = config_value(ac, where, "rope_base", "float", 1.0)
    placement = ac.get("vq_feature_placement", "backbone_partial")
    if placement != "backbone_partial":
        raise Refusal("%s: vq_feature_placement is %r, where the drama3 layout adds the codebooks to the backbone's "
                      "input (backbone_partial)" % (where, placement))
    for key in ("rotary_interleaved", "attention_output_gate", "layernorm_zero_centered_gamma"):
        if ac.get(key, True) is not True:
            raise Refusal("%s: %s is %r, where the layout runs it set" % (where, key, ac[key]))
    if ac.get("use_moe") or ac.get("num_experts"):
        raise Refusal("%s: the audio decoder has experts, which the layout does not hold" % where)
    return c


# ---------------------------------------------------------------- tokenizer

def read_tokenizer(path, vocab_size):
    tj = read_json(path, "tokenizer")
    model = tj.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        raise Refusal("%s: the model is not a BPE tokenizer" % path)
    vocab = model.get("vocab")
    merges = model.get("merges")
    if not isinstance(vocab, dict) or not vocab:
        raise Refusal("%s: model.vocab is not a JSON object of tokens" % path)
    if not isinstance(merges, list):
        raise Refusal("%s: model.merges is not a list" % path)
    by_id = {}
    for token, i in vocab.items():
        if not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < vocab_size:
            raise Refusal("%s: the token %r has the id %r, outside the text vocabulary of %d" % (path, token, i, vocab_size))
        if i in by_id:
            raise Refusal("%s: the tokens %r and %r share the id %d" % (path, by_id[i], token, i))
        by_id[i] = token
    out_merges = []
    for n, m in enumerate(merges):
        if isinstance(m, list) and len(m) == 2 and all(isinstance(x, str) for x in m):
            m = m[0] + " " + m[1]
        if not isinstance(m, str) or len(m.split(" ")) != 2:
            raise Refusal("%s: merge %d is not two symbols" % (path, n))
        out_merges.append(m)
    added = []
    for entry in tj.get("added_tokens") or []:
        try:
            i, content = entry["id"], entry["content"]
        except (TypeError, KeyError):
            raise Refusal("%s: an added token is malformed" % path)
        if not isinstance(i, int) or not isinstance(content, str) or not content or not 0 <= i < vocab_size:
            raise Refusal("%s: the added token %r has the id %r, outside the text vocabulary of %d" %
                          (path, content, i, vocab_size))
        if i in by_id and by_id[i] != content:
            raise Refusal("%s: the added token %r takes the id %d of %r" % (path, content, i, by_id[i]))
        by_id[i] = content
        added.append(i)
    pattern = None
    stack = [tj.get("pre_tokenizer")]
    while stack:
        p = stack.pop()
        if isinstance(p, dict):
            if p.get("type") == "Split" and isinstance(p.get("pattern"), dict) and "Regex" in p["pattern"]:
                pattern = p["pattern"]["Regex"]
            stack.extend(reversed(p.get("pretokenizers") or []))
    if pattern not in PRETOKENIZERS:
        raise Refusal("%s: the pre-tokenizer's splitting pattern %r is not one the engine's tokenizer runs" %
                      (path, pattern))
    tokens = [by_id.get(i, "<|unused-id-%d|>" % i) for i in range(max(by_id) + 1)]
    return tokens, out_merges, sorted(added), pattern, {v: k for k, v in by_id.items()}


# ---------------------------------------------------------------- the codec

def read_codec(path):
    """The codec's state dict as {name: float32 array}."""
    f, _ = open_regular(path)
    with f:
        head = f.read(8)
    if path.endswith(".safetensors"):
        t = Tensors.from_file(path)
        for name in t.names():
            if t.dtype(name) not in FLOATS:
                raise Refusal("%s: the tensor %s has the type %s, where a float type is expected" %
                              (path, name, t.dtype(name)))
        return {name: (lambda name=name: t.get(name)) for name in t.names()}, {n: t.shape(n) for n in t.names()}
    if not head.startswith(b"PK") and not head[:1] == b"\x80":
        raise Refusal("%s is neither a PyTorch checkpoint nor a safetensors file" % path)
    try:
        import torch
    except ImportError:
        raise Refusal("reading %s needs Debian's python3-torch" % path)
    try:
        f, size = open_regular(path)
        with f:
            check_torch_zip(f, size, path)
            state = torch.load(f, map_location="cpu", weights_only=True)
    except Refusal:
        raise
    except Exception as e:  # noqa: BLE001 - any failure of the unpickler is a fault of the file
        raise Refusal("cannot read %s: %s" % (path, str(e).splitlines()[0] if str(e) else type(e).__name__))
    if isinstance(state, dict) and "state_dict" in state and isinstance(state["state_dict"], dict):
        state = state["state_dict"]
    if not isinstance(state, dict) or not state:
        raise Refusal("%s does not hold a state dict of tensors" % path)
    arrays, shapes = {}, {}
    for name, value in state.items():
        if not isinstance(value, torch.Tensor):
            raise Refusal("%s: the entry %s is not a tensor" % (path, name))
        if not value.is_floating_point() or value.dtype not in (torch.float32, torch.float16, torch.bfloat16,
                                                                 torch.float64):
            raise Refusal("%s: the tensor %s has the type %s, where a float type is expected" % (path, name, value.dtype))
        arrays[name] = (lambda v=value: v.detach().to(torch.float32).numpy())
        shapes[name] = tuple(value.shape)
    return arrays, shapes


class Codec:
    def __init__(self, path):
        self.path = path
        self.arrays, self.shapes = read_codec(path)
        self.taken = set()

    def has(self, name):
        return name in self.shapes

    def shape(self, name):
        return self.shapes[name]

    def take(self, name, shape=None):
        if name not in self.shapes:
            raise Refusal("%s lacks the tensor %s" % (self.path, name))
        if shape is not None and tuple(self.shapes[name]) != tuple(shape):
            raise Refusal("%s: the tensor %s has the shape %s, where %s is expected" %
                          (self.path, name, list(self.shapes[name]), list(shape)))
        self.taken.add(name)
        return self.arrays[name]

    def stored(self, table, source_prefix="", layout_prefix=""):
        """Entries for a table of (the codec's name, the layout's, the shape), each as stored."""
        return [(layout_prefix + name, tuple(shape), self.take(source_prefix + source, shape))
                for source, name, shape in table]

    def conv_base(self, base):
        """The module that holds a convolution's weight, with or without a .conv wrapper."""
        for b in (base, base + ".conv"):
            for w in (".weight", ".weight_v", ".parametrizations.weight.original1"):
                if self.has(b + w):
                    return b
        raise Refusal("%s lacks the convolution %s (neither weight, weight_g/weight_v nor "
                      "parametrizations.weight.original0/original1)" % (self.path, base))

    def conv_weight(self, base, shape):
        """A convolution's weight, folded as g * v / |v| when weight-normalised."""
        b = self.conv_base(base)
        if self.has(b + ".weight"):
            for other in (".weight_g", ".weight_v", ".parametrizations.weight.original0",
                          ".parametrizations.weight.original1"):
                if self.has(b + other):
                    raise Refusal("%s holds both %s.weight and %s%s" % (self.path, b, b, other))
            return self.take(b + ".weight", shape)
        g, v = (b + ".weight_g", b + ".weight_v") if self.has(b + ".weight_v") else \
            (b + ".parametrizations.weight.original0", b + ".parametrizations.weight.original1")
        vv = self.take(v, shape)
        if g not in self.shapes:
            raise Refusal("%s lacks the tensor %s beside %s" % (self.path, g, v))
        gshape = tuple(self.shapes[g])
        # weight_norm over the first axis: one g per output (or, transposed, input) channel.
        if gshape != (shape[0],) + (1,) * (len(shape) - 1) and gshape != (shape[0],):
            raise Refusal("%s: the tensor %s has the shape %s, which does not scale %s %s by its first axis" %
                          (self.path, g, list(gshape), v, list(shape)))
        axes = tuple(range(1, len(shape)))
        gg = self.take(g)

        def fold():
            a = vv().astype(np.float64)
            norm = np.sqrt((a * a).sum(axis=axes, keepdims=True))
            gv = gg().astype(np.float64).reshape((shape[0],) + (1,) * (len(shape) - 1))
            return (gv * a / np.maximum(norm, 1e-30)).astype(np.float32)
        return fold

    def conv_bias(self, base, width):
        return self.take(self.conv_base(base) + ".bias", [width])

    def refuse_untaken(self):
        extra = [n for n in sorted(self.shapes) if n not in self.taken and not
                 re.search(r"(^|\.)(freqs_cis|causal_mask)$", n)]
        if extra:
            more = " and %d more" % (len(extra) - 1) if len(extra) > 1 else ""
            raise Refusal("%s holds the tensor %s%s, which this converter does not expect" % (self.path, extra[0], more))


def codec_tables(width):
    """The codec's tensors kept as they are for a part `width` channels wide, as (the codec's name,
    the layout's, the shape): a ConvNeXt block's after its depthwise convolution, and a
    transformer layer's norm before its fused attention and the rest after it."""
    convnext = [("norm.weight", "norm.weight", (width,)), ("norm.bias", "norm.bias", (width,)),
                ("pwconv1.weight", "pw1.weight", (4 * width, width)), ("pwconv1.bias", "pw1.bias", (4 * width,)),
                ("pwconv2.weight", "pw2.weight", (width, 4 * width)), ("pwconv2.bias", "pw2.bias", (width,)),
                ("gamma", "gamma", (width,))]
    attention_norm = [("attention_norm.weight", "attn_norm", (width,))]
    layer = [("attention.wo.weight", "attn_o", (width, width)),
             ("attention_layer_scale.gamma", "attn_scale", (width,)),
             ("ffn_norm.weight", "ffn_norm", (width,)),
             ("feed_forward.w1.weight", "ffn_gate", (3 * width, width)),
             ("feed_forward.w3.weight", "ffn_up", (3 * width, width)),
             ("feed_forward.w2.weight", "ffn_down", (width, 3 * width)),
             ("ffn_layer_scale.gamma", "ffn_scale", (width,))]
    return convnext, attention_norm, layer


def codec_tensors(k, conf, out):
    """The codec's tensors in the layout's order; returns the codec's keys."""
    def conv(base, cout, cin, taps, ours):
        w = k.conv_weight(base, [cout, cin, taps])
        out.append((ours + ".weight", (taps, cout, cin), lambda: np.transpose(w(), (2, 0, 1))))
        b = k.conv_bias(base, cout)
        out.append((ours + ".bias", (cout,), b))

    def snake(base, width, ours):
        name = base + ".alpha"
        if name not in k.shapes:
            raise Refusal("%s lacks the tensor %s" % (k.path, name))
        if int(np.prod(k.shape(name))) != width or max(k.shape(name)) != width:
            raise Refusal("%s: the tensor %s has the shape %s, where %d channels are expected" %
                          (k.path, name, list(k.shape(name)), width))
        a = k.take(name)
        out.append((ours + ".alpha", (width,), lambda: a().reshape(width)))
        out.append((ours + ".inv_alpha", (width,),
                    lambda: (1.0 / (a().reshape(width).astype(np.float64) + 1e-9)).astype(np.float32)))

    def residual_units(base, width, ours):
        for j in range(3):
            s, p = "%s.block.%d.block." % (base, j), "%s.res.%d." % (ours, j)
            snake(s + "0", width, p + "snake1")
            conv(s + "1", width, width, 7, p + "conv1")
            snake(s + "2", width, p + "snake2")
            conv(s + "3", width, width, 1, p + "conv2")

    def convnext(base, width, ours):
        dw = k.conv_weight(base + ".dwconv", [width, 1, 7])
        out.append((ours + ".dwconv.weight", (7, width), lambda: np.ascontiguousarray(dw()[:, 0, :].T)))
        out.append((ours + ".dwconv.bias", (width,), k.conv_bias(base + ".dwconv", width)))
        out.extend(k.stored(codec_tables(width)[0], base + ".", ours + "."))

    def transformer(base, width, ours):
        layers = 0
        while k.has("%s.layers.%d.attention.wqkv.weight" % (base, layers)):
            layers += 1
        if layers == 0:
            raise Refusal("%s lacks the tensor %s.layers.0.attention.wqkv.weight" % (k.path, base))
        _, attention_norm, layer = codec_tables(width)
        for i in range(layers):
            s, p = "%s.layers.%d." % (base, i), "%s.blk.%d." % (ours, i)
            qkv = k.take(s + "attention.wqkv.weight", [3 * width, width])
            out.extend(k.stored(attention_norm, s, p))
            for j, name in enumerate(("attn_q", "attn_k", "attn_v")):
                out.append((p + name, (width, width), lambda j=j, qkv=qkv: qkv()[j * width:(j + 1) * width]))
            out.extend(k.stored(layer, s, p))
        out.extend(k.stored([("norm.weight", "norm", (width,))], base + ".", ours + "."))
        return layers

    def stage(base, latent, entries, dim, ours):
        w = k.conv_weight(base + ".in_proj", [dim, latent, 1])
        out.append((ours + "in_proj.weight", (dim, latent), lambda: w()[:, :, 0]))
        out.append((ours + "in_proj.bias", (dim,), k.conv_bias(base + ".in_proj", dim)))
        o = k.conv_weight(base + ".out_proj", [latent, dim, 1])
        out.append((ours + "out_proj.weight", (latent, dim), lambda: o()[:, :, 0]))
        out.append((ours + "out_proj.bias", (latent,), k.conv_bias(base + ".out_proj", latent)))
        book = k.take(base + ".codebook.weight")
        stored = k.shape(base + ".codebook.weight")[0]
        # Codes past a codebook's end decode as its last entry, as the engine clamps them.
        out.append((ours + "codebook", (entries, dim),
                    lambda: np.concatenate([book(), np.repeat(book()[-1:], entries - stored, axis=0)])))

    def blocks(prefix):
        found = set()
        pat = re.compile(re.escape(prefix) + r"(\d+)\.")
        for name in k.shapes:
            m = pat.match(name)
            if m:
                found.add(int(m.group(1)))
        return found

    # The encoder: in conv, blocks (residual units, snake, strided conv, a transformer after the last), snake, conv.
    base0 = k.conv_base("encoder.block.0")
    wname = base0 + (".weight" if k.has(base0 + ".weight") else ".weight_v" if k.has(base0 + ".weight_v")
                     else ".parametrizations.weight.original1")
    ce = k.shape(wname)[0]
    enc = sorted(blocks("encoder.block."))
    n = len(enc) - 3
    if n < 1 or enc != list(range(n + 3)):
        raise Refusal("%s: the encoder's blocks encoder.block.N are not numbered 0 to N in a row" % k.path)
    conv("encoder.block.0", ce, 1, 7, "codec.enc.in_conv")
    encoder_rates = []
    te = 0
    for b in range(n):
        cb = ce << b
        base = "encoder.block.%d" % (b + 1)
        residual_units(base, cb, "codec.enc.blk.%d" % b)
        snake(base + ".block.3", cb, "codec.enc.blk.%d.snake" % b)
        db = k.conv_base(base + ".block.4")
        dname = db + (".weight" if k.has(db + ".weight") else ".weight_v" if k.has(db + ".weight_v")
                      else ".parametrizations.weight.original1")
        taps = k.shape(dname)[2] if len(k.shape(dname)) == 3 else 0
        if taps < 2 or taps % 2:
            raise Refusal("%s: the strided convolution %s has %d taps, not twice a stride" % (k.path, dname, taps))
        s = taps // 2
        encoder_rates.append(s)
        w = k.conv_weight(base + ".block.4", [2 * cb, cb, taps])
        p = "codec.enc.blk.%d.down." % b
        out.append((p + "first", (2 * cb, s * cb),
                    lambda w=w, s=s, cb=cb: np.ascontiguousarray(np.transpose(w()[:, :, :s], (0, 2, 1)).reshape(2 * cb, s * cb))))
        out.append((p + "second", (2 * cb, s * cb),
                    lambda w=w, s=s, cb=cb: np.ascontiguousarray(np.transpose(w()[:, :, s:], (0, 2, 1)).reshape(2 * cb, s * cb))))
        out.append((p + "bias", (2 * cb,), k.conv_bias(base + ".block.4", 2 * cb)))
        if b + 1 == n:
            te = transformer(base + ".block.5", 2 * cb, "codec.enc.blk.%d.tf" % b)
        elif blocks(base + ".block.5."):
            raise Refusal("%s: encoder block %d holds a transformer, where only the last block has one" % (k.path, b + 1))
    latent = ce << n
    snake("encoder.block.%d" % (n + 1), latent, "codec.enc.out_snake")
    conv("encoder.block.%d" % (n + 2), latent, latent, 3, "codec.enc.out_conv")

    # The quantizer's down- and up-sampling, its transformers and codebooks.
    q = "quantizer."
    stages = sorted(blocks(q + "downsample."))
    if not stages or stages != list(range(len(stages))) or sorted(blocks(q + "upsample.")) != stages:
        raise Refusal("%s: the quantizer's downsample.N and upsample.N stages are not numbered 0 to N alike" % k.path)
    factors = []
    for st in stages:
        db = k.conv_base(q + "downsample.%d.0" % st)
        dname = db + (".weight" if k.has(db + ".weight") else ".weight_v" if k.has(db + ".weight_v")
                      else ".parametrizations.weight.original1")
        factors.append(k.shape(dname)[2] if len(k.shape(dname)) == 3 else 0)
    if min(factors) < 1:
        raise Refusal("%s: a quantizer down-sampling convolution is not a 1-d convolution" % k.path)
    for st, f in enumerate(factors):
        w = k.conv_weight(q + "downsample.%d.0" % st, [latent, latent, f])
        p = "codec.q.down.%d." % st
        out.append((p + "conv.weight", (latent, f * latent),
                    lambda w=w, f=f: np.ascontiguousarray(np.transpose(w(), (0, 2, 1)).reshape(latent, f * latent))))
        out.append((p + "conv.bias", (latent,), k.conv_bias(q + "downsample.%d.0" % st, latent)))
        convnext(q + "downsample.%d.1" % st, latent, p + "convnext")
        f_up = factors[len(factors) - 1 - st]
        u = k.conv_weight(q + "upsample.%d.0" % st, [latent, latent, f_up])
        p = "codec.q.up.%d." % st
        out.append((p + "conv.weight", (f_up, latent, latent), lambda u=u: np.transpose(u(), (2, 1, 0))))
        out.append((p + "conv.bias", (latent,), k.conv_bias(q + "upsample.%d.0" % st, latent)))
        convnext(q + "upsample.%d.1" % st, latent, p + "convnext")
    tq = transformer(q + "pre_module", latent, "codec.q.pre")
    if transformer(q + "post_module", latent, "codec.q.post") != tq:
        raise Refusal("%s: quantizer.pre_module and quantizer.post_module have different numbers of layers" % k.path)
    sem = q + "semantic_quantizer.quantizers.0"
    if q + "semantic_quantizer.quantizers.1.codebook.weight" in k.shapes:
        raise Refusal("%s: the semantic quantizer has more than one codebook" % k.path)
    sshape = k.shape(sem + ".codebook.weight") if k.has(sem + ".codebook.weight") else None
    if sshape is None or len(sshape) != 2:
        raise Refusal("%s lacks the tensor %s.codebook.weight" % (k.path, sem))
    semantic_entries, dim = sshape
    residual = 0
    while k.has(q + "quantizer.quantizers.%d.codebook.weight" % residual):
        residual += 1
    if residual == 0:
        raise Refusal("%s lacks the tensor %squantizer.quantizers.0.codebook.weight" % (k.path, q))
    rshape = k.shape(q + "quantizer.quantizers.0.codebook.weight")
    for i in range(residual):
        name = q + "quantizer.quantizers.%d.codebook.weight" % i
        if tuple(k.shape(name)) != tuple(rshape) or len(rshape) != 2 or rshape[1] != dim:
            raise Refusal("%s: the tensor %s has the shape %s, where %s is expected" %
                          (k.path, name, list(k.shape(name)), [rshape[0], dim]))
    entries = conf["codes"]
    if semantic_entries != entries:
        raise Refusal("%s: the semantic codebook has %d entries, where the audio decoder draws %d codes (%s)" %
                      (k.path, semantic_entries, entries, conf["config"]))
    if rshape[0] > entries:
        raise Refusal("%s: the residual codebooks have %d entries, more than the %d codes the audio decoder draws (%s)"
                      % (k.path, rshape[0], entries, conf["config"]))
    stage(sem, latent, entries, dim, "codec.q.semantic.")
    for i in range(residual):
        stage(q + "quantizer.quantizers.%d" % i, latent, entries, dim, "codec.q.residual.%d." % i)

    # The decoder: in conv, blocks (snake, transposed conv, residual units), snake, conv.
    dec = sorted(blocks("decoder.model."))
    m = len(dec) - 3
    if m < 1 or dec != list(range(m + 3)):
        raise Refusal("%s: the decoder's blocks decoder.model.N are not numbered 0 to N in a row" % k.path)
    db = k.conv_base("decoder.model.0")
    dname = db + (".weight" if k.has(db + ".weight") else ".weight_v" if k.has(db + ".weight_v")
                  else ".parametrizations.weight.original1")
    cd = k.shape(dname)[0]
    if cd % (1 << m):
        raise Refusal("%s: the decoder's width %d cannot be halved by each of its %d blocks" % (k.path, cd, m))
    conv("decoder.model.0", cd, latent, 7, "codec.dec.in_conv")
    decoder_rates = []
    for b in range(m):
        cin, cout = cd >> b, cd >> (b + 1)
        base = "decoder.model.%d" % (b + 1)
        snake(base + ".block.0", cin, "codec.dec.blk.%d.snake" % b)
        tb = k.conv_base(base + ".block.1")
        tname = tb + (".weight" if k.has(tb + ".weight") else ".weight_v" if k.has(tb + ".weight_v")
                      else ".parametrizations.weight.original1")
        taps = k.shape(tname)[2] if len(k.shape(tname)) == 3 else 0
        if taps < 2 or taps % 2:
            raise Refusal("%s: the transposed convolution %s has %d taps, not twice a stride" % (k.path, tname, taps))
        decoder_rates.append(taps // 2)
        w = k.conv_weight(base + ".block.1", [cin, cout, taps])
        p = "codec.dec.blk.%d.up." % b
        out.append((p + "weight", (taps, cout, cin), lambda w=w: np.transpose(w(), (2, 1, 0))))
        out.append((p + "bias", (cout,), k.conv_bias(base + ".block.1", cout)))
        # The block's residual units are its modules 2 to 4.
        for j in range(3):
            s, pu = "%s.block.%d.block." % (base, 2 + j), "codec.dec.blk.%d.res.%d." % (b, j)
            snake(s + "0", cout, pu + "snake1")
            conv(s + "1", cout, cout, 7, pu + "conv1")
            snake(s + "2", cout, pu + "snake2")
            conv(s + "3", cout, cout, 1, pu + "conv2")
    cf = cd >> m
    snake("decoder.model.%d" % (m + 1), cf, "codec.dec.out_snake")
    conv("decoder.model.%d" % (m + 2), 1, cf, 7, "codec.dec.out_conv")
    k.refuse_untaken()

    hop = math.prod(encoder_rates) * math.prod(factors)
    if math.prod(decoder_rates) * math.prod(factors) != hop:
        raise Refusal("%s: the decoder's strides %s do not undo the encoder's %s" % (k.path, decoder_rates, encoder_rates))
    return {"encoder_dim": ce, "latent_dim": latent, "decoder_dim": cd, "encoder_rates": encoder_rates,
            "decoder_rates": decoder_rates, "downsample_factors": factors, "hop_length": hop,
            "codebook_dim": dim, "codebook_size": entries, "semantic_codebook_size": entries,
            "residual_codebooks": residual, "encoder_layers": te, "quantizer_layers": tq}


def sha256_of(path):
    digest = hashlib.sha256()
    f, _ = open_regular(path)
    with f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# ---------------------------------------------------------------- main

@family
class Drama3(Converter):
    architecture = "drama3"
    model_types = ("fish_omni",)
    description = "Convert a Drama 3 checkpoint and its codec into a drama3 F32 model file."
    checkpoint_help = "the repository's folder as downloaded"
    name_help = "the catalogue name for the pin entry (default: drama-3)"
    repo_help = "the Hugging Face repository, OWNER/NAME"

    @classmethod
    def add_arguments(cls, ap):
        ap.add_argument("--codec", required=True, help="the codec's state dict (.pth or .safetensors)")
        ap.add_argument("--settings", required=True, help="JSON file of the prompt pieces and optional codec and "
                                                          "generation numbers")

    def read_config(self):
        a = self.args
        model = a.checkpoint
        if not os.path.isdir(model):
            raise Refusal("%s is not a folder" % model)
        repo_url, revision = source_of(model, a.repo, a.revision)

        cpath = os.path.join(model, "config.json")
        config = read_json(cpath)
        if config.get("model_type") != "fish_omni":
            raise Refusal("%s: model_type is %r, not fish_omni" % (cpath, config.get("model_type")))
        template = config_value(config, cpath, "speech_template_version", "str")
        if template != "reference-bracket-v1":
            raise Refusal("%s: speech_template_version is %r, where the drama3 layout writes reference-bracket-v1" %
                          (cpath, template))
        if config.get("audio_encoder_config") is not None:
            raise Refusal("%s has an audio_encoder_config, which the drama3 layout does not hold" % cpath)
        tpath = cpath + " text_config"
        tc = config_value(config, cpath, "text_config", "dict")
        text = text_keys(tc, tpath)
        apath = cpath + " audio_decoder_config"
        audio = audio_keys(config_value(config, cpath, "audio_decoder_config", "dict"), apath, text["hidden_size"])
        V, H = text["vocab_size"], text["hidden_size"]

        def top_id(key, default=None):
            value = config.get(key, tc.get(key))
            if value is None and default is not None:
                return default
            where = cpath if key in config else tpath
            return config_value({key: value}, where, key, "int", 0, V - 1)
        start, end, eos = top_id("semantic_start_token_id"), top_id("semantic_end_token_id"), top_id("eos_token_id")
        pad = top_id("pad_token_id", default=eos)
        if end < start or end - start + 1 != audio["vocab_size"]:
            raise Refusal("%s: the semantic ids %d to %d are not the audio decoder's vocab_size %d codes" %
                          (cpath, start, end, audio["vocab_size"]))
        if start <= eos <= end:
            raise Refusal("%s: eos_token_id %d lies among the semantic ids %d to %d" % (cpath, eos, start, end))
        block = None
        qc = config.get("quantization_config")
        if qc is not None:
            qpath = cpath + " quantization_config"
            qc = config_value(config, cpath, "quantization_config", "dict")
            method = config_value(qc, qpath, "quant_method", "str")
            if method != "bsgemm-moe":
                raise Refusal("%s: quant_method is %r, where this converter reads bsgemm-moe" % (qpath, method))
            block = config_value(qc, qpath, "weight_block_size", "list")
            if len(block) != 2:
                raise Refusal("%s: weight_block_size is %r, not two block sizes" % (qpath, block))
            for b in block:
                config_value({"weight_block_size": b}, qpath, "weight_block_size", "int", 1, 1 << 16)

        settings_path = a.settings
        settings = read_json(settings_path)
        prompt = config_value(settings, settings_path, "prompt", "dict")
        pieces = {}
        for piece in PIECES:
            pieces[piece] = config_value(prompt, settings_path + " prompt", piece, "str")
        reserved = config_value(prompt, settings_path + " prompt", "reserved", "list")
        for r in reserved:
            if not isinstance(r, str) or not r:
                raise Refusal("%s: prompt.reserved holds %r, not a text" % (settings_path, r))
        cs = dict(CODEC_DEFAULTS)
        cconf = config_value(settings, settings_path, "codec", "dict", default={})
        for key in cconf:
            if key not in CODEC_DEFAULTS:
                raise Refusal("%s: codec.%s is not a codec number this converter takes" % (settings_path, key))
        cs["sample_rate"] = config_value(cconf, settings_path + " codec", "sample_rate", "int", 1, 2147483647,
                                         default=cs["sample_rate"])
        cs["head_dim"] = config_value(cconf, settings_path + " codec", "head_dim", "int", 2, 1 << 16, default=cs["head_dim"])
        for key in ("encoder_window", "quantizer_window"):
            cs[key] = config_value(cconf, settings_path + " codec", key, "int", 1, 1 << 24, default=cs[key])
        cs["rope_base"] = config_value(cconf, settings_path + " codec", "rope_base", "float", 1.0, default=cs["rope_base"])
        cs["norm_eps"] = config_value(cconf, settings_path + " codec", "norm_eps", "float", 0.0, 1.0,
                                      default=cs["norm_eps"])
        self.model, self.repo_url, self.revision, self.template = model, repo_url, revision, template
        self.text, self.apath, self.audio, self.V, self.H, self.start = text, apath, audio, V, H, start
        self.end, self.eos, self.pad, self.block, self.settings_path = end, eos, pad, block, settings_path
        self.settings, self.pieces, self.reserved, self.cs = settings, pieces, reserved, cs

    def read_tokenizer(self):
        model, V, settings_path, pieces = self.model, self.V, self.settings_path, self.pieces
        # The tokenizer.
        kpath = os.path.join(model, "tokenizer.json")
        tokens, merges, added, pattern, ids = read_tokenizer(kpath, V)
        for piece in PIECES:
            if not pieces[piece] and piece not in ("reference_text",):
                raise Refusal("%s: the prompt piece %s is empty" % (settings_path, piece))
        speakers = 0
        while "<|speaker:%d|>" % speakers in ids:
            speakers += 1
        if speakers == 0:
            raise Refusal("%s has no speaker tag <|speaker:0|>, which every prompt names" % kpath)
        self.tokens, self.merges, self.added, self.pattern, self.speakers = tokens, merges, added, pattern, speakers

    def plan_tensors(self):
        a = self.args
        model, text, apath, audio, V, H = self.model, self.text, self.apath, self.audio, self.V, self.H
        start, end, eos, block, settings_path = self.start, self.end, self.eos, self.block, self.settings_path
        cs = self.cs
        # The backbone.
        t = Tensors.from_folder(model)
        out = []
        lm = "model.language_model."
        nh, hd, E, M, K = (text["num_attention_heads"], text["head_dim"], text["num_experts"],
                           text["moe_intermediate_size"], text["linear_conv_kernel_dim"])
        qkv = 2 * text["linear_num_key_heads"] * text["linear_key_head_dim"] + \
            text["linear_num_value_heads"] * text["linear_value_head_dim"]
        norms, attention, linear_in, linear_out, router, shared, block_in, block_out, heads = tensor_tables(self)
        output_ids = sorted([eos] + list(range(start, end + 1)))
        out += kept(t, [("embed_tokens.weight", "token_embd", (V, H))], lm)
        check(t, "lm_head.weight", [V, H])
        out.append(("output", (len(output_ids), H), lambda: t.get("lm_head.weight")[output_ids]))
        out += kept(t, [("norm.weight", "output_norm", (H,), CENTRED)], lm)
        expert_params = 0
        for i, kind in enumerate(text["layer_types"]):
            s, p = "%slayers.%d." % (lm, i), "blk.%d." % i
            if kind == "full_attention":
                out += kept(t, norms, s, p)
                qn = s + "self_attn.q_proj.weight"
                check(t, qn, [2 * nh * hd, H])
                # Each head's rows are its query, then its gate.
                out.append((p + "attn_q", (nh * hd, H), lambda qn=qn: t.get(qn).reshape(nh, 2, hd, H)[:, 0].reshape(nh * hd, H)))
                out.append((p + "attn_gate", (nh * hd, H),
                            lambda qn=qn: t.get(qn).reshape(nh, 2, hd, H)[:, 1].reshape(nh * hd, H)))
                out += kept(t, attention, s, p)
            else:
                out += kept(t, linear_in, s, p)
                cn = s + "linear_attn.conv1d.weight"
                check(t, cn, [qkv, 1, K])
                out.append((p + "ssm_conv1d", (qkv, K), lambda cn=cn: t.get(cn)[:, 0, :]))
                out += kept(t, linear_out, s, p)
            out += kept(t, router, s, p)
            mlp = s + "mlp."
            fused = mlp + "experts.gate_up_proj"
            if fused in t:
                check(t, fused, [E, 2 * M, H])
                out.append((p + "ffn_gate_exps", (E, M, H), lambda fused=fused: t.get(fused)[:, :M]))
                out.append((p + "ffn_up_exps", (E, M, H), lambda fused=fused: t.get(fused)[:, M:]))
                out += kept(t, [("experts.down_proj", "ffn_down_exps", (E, H, M))], mlp, p)
            else:
                for ours, theirs, shape in (("ffn_gate_exps", "gate_proj", [M, H]), ("ffn_up_exps", "up_proj", [M, H]),
                                            ("ffn_down_exps", "down_proj", [H, M])):
                    parts = [Expert(t, "%sexperts.%d.%s.weight" % (mlp, e, theirs), shape, block) for e in range(E)]
                    out.append((p + ours, tuple([E] + shape), lambda parts=parts: np.stack([x.values() for x in parts])))
            expert_params += 3 * E * M * H
            out += kept(t, shared, s, p)

        # The audio decoder.
        D, AV, NC, NB = audio["dim"], audio["vocab_size"], audio["num_codebooks"], audio["shared_enrichment_layers"]
        aq, akv, ad = audio["n_head"], audio["n_local_heads"], audio["head_dim"]
        ce = "audio_decoder.codebook_embeddings.weight"
        check(t, ce, [AV * NC, D])
        # Codebook 0 is the main token's; the rows of codebooks 1 .. NC-1 follow it.
        out.append(("ad.codebook_embd", ((NC - 1) * AV, D), lambda: t.get(ce)[AV:]))

        def block_tensors(src, ours, embedding):
            out.extend(kept(t, [(embedding + ".weight", "embd", (AV, D))] + block_in, src, ours))
            wqkv = src + "transformer_layer.attention.wqkv.weight"
            check(t, wqkv, [2 * aq * ad + 2 * akv * ad, D])
            cuts = np.cumsum([0, aq * ad, aq * ad, akv * ad, akv * ad])
            for j, name in enumerate(("attn_q", "attn_gate", "attn_k", "attn_v")):
                out.append((ours + name, (int(cuts[j + 1] - cuts[j]), D),
                            lambda j=j: t.get(wqkv)[cuts[j]:cuts[j + 1]]))
            out.extend(kept(t, block_out, src, ours))

        for n in range(NB):
            block_tensors("audio_decoder_mtp_shared.layers.%d." % n, "ad.shared.%d." % n, "semantic_embedding")
        for n in range(NC - 1):
            block_tensors("audio_decoder_mtp.layers.%d." % n, "ad.layer.%d." % n, "codebook_embedding")
        out += kept(t, heads)
        t.refuse_untaken()
        total = sum(int(np.prod(s)) for _, s, _ in out)
        active = total - expert_params + expert_params * text["num_experts_per_tok"] // E

        # The codec.
        k = Codec(a.codec)
        codec = codec_tensors(k, {"codes": AV, "config": apath}, out)
        latent = codec["latent_dim"]
        if latent % cs["head_dim"]:
            raise Refusal("%s: the codec's width %d is not a whole number of heads of %d (codec.head_dim in %s)" %
                          (a.codec, latent, cs["head_dim"], settings_path))
        if codec["residual_codebooks"] + 1 != NC:
            raise Refusal("%s: the codec has %d residual codebooks, where %s num_codebooks %d asks for %d" %
                          (a.codec, codec["residual_codebooks"], apath, NC, NC - 1))
        rate, hop = cs["sample_rate"], codec["hop_length"]
        self.output_ids, self.total, self.active, self.codec, self.latent = output_ids, total, active, codec, latent
        self.rate, self.hop = rate, hop
        return out

    def keys(self, tensors):
        a = self.args
        repo_url, revision, template, text = self.repo_url, self.revision, self.template, self.text
        audio, start, end, eos, pad = self.audio, self.start, self.end, self.eos, self.pad
        settings_path, settings, pieces, reserved = self.settings_path, self.settings, self.pieces, self.reserved
        cs, tokens, merges, added, pattern = self.cs, self.tokens, self.merges, self.added, self.pattern
        speakers, output_ids, total, active = self.speakers, self.output_ids, self.total, self.active
        codec, latent, rate, hop = self.codec, self.latent, self.rate, self.hop
        # Synthesis limits: two minutes of speech at most, half a minute unless asked, within the positions.
        positions = text["max_position_embeddings"]
        gen = {"max_frames": min(math.ceil(120 * rate / hop), positions // 2)}
        gen["default_frames"] = min(math.ceil(30 * rate / hop), gen["max_frames"])
        gen["max_prompt_rows"] = max(1, min(8192, positions - gen["max_frames"]))
        gen.update({"chunk_bytes": 300, "chunk_speakers": 2, "recent_turns": 2})
        gconf = config_value(settings, settings_path, "generation", "dict", default={})
        for key in gconf:
            if key not in gen:
                raise Refusal("%s: generation.%s is not a synthesis limit this converter takes" % (settings_path, key))
            low = 0 if key == "recent_turns" else 1
            gen[key] = config_value(gconf, settings_path + " generation", key, "int", low, 2147483647)
        if gen["default_frames"] > gen["max_frames"]:
            raise Refusal("%s: generation.default_frames %d is more than max_frames %d" %
                          (settings_path, gen["default_frames"], gen["max_frames"]))

        # Keys.
        keys = Keys()
        label = size_label(total, trimmed=True, active=active)
        general_keys(keys, "drama3", 1, "0.8.8", repo_url.rsplit("/", 1)[-1], "Fish Audio", "Drama", label,
                     "fish-audio-research-license", repo_url, revision, version="v3")
        keys.string("speech.task", "synthesis")
        keys.string("speech.language_use", "checked")
        keys.u32("speech.sample_rate", rate)
        keys.strings("general.languages", LANGUAGES)
        x = "drama3.text."
        for key in ("hidden_size", "vocab_size", "num_hidden_layers"):
            keys.u32(x + key, text[key])
        keys.strings(x + "layer_types", text["layer_types"])
        for key in ("num_attention_heads", "num_key_value_heads", "head_dim", "rotary_dim", "linear_num_key_heads",
                    "linear_num_value_heads", "linear_key_head_dim", "linear_value_head_dim", "linear_conv_kernel_dim",
                    "num_experts", "num_experts_per_tok", "moe_intermediate_size", "shared_expert_intermediate_size",
                    "max_position_embeddings"):
            keys.u32(x + key, text[key])
        keys.boolean(x + "norm_topk_prob", text["norm_topk_prob"])
        keys.f32(x + "rms_norm_eps", text["rms_norm_eps"])
        keys.f32(x + "rope_theta", text["rope_theta"])
        x = "drama3.audio_decoder."
        for key in ("dim", "n_head", "n_local_heads", "head_dim", "intermediate_size", "vocab_size", "num_codebooks",
                    "shared_enrichment_layers", "vq_backbone_codebooks", "rotary_dim"):
            keys.u32(x + key, audio[key])
        keys.f32(x + "norm_eps", audio["norm_eps"])
        keys.f32(x + "rope_base", audio["rope_base"])
        keys.u32("drama3.eos_token_id", eos)
        keys.u32("drama3.semantic_start_token_id", start)
        keys.u32("drama3.semantic_end_token_id", end)
        keys.u32("drama3.pad_token_id", pad)
        keys.i32s("drama3.output.token_ids", output_ids)
        keys.f32("drama3.sampling.temperature", SAMPLING["temperature"])
        keys.f32("drama3.sampling.top_p", SAMPLING["top_p"])
        keys.u32("drama3.sampling.top_k", SAMPLING["top_k"])
        keys.u32("drama3.repeat.window", REPEAT["window"])
        keys.f32("drama3.repeat.temperature", REPEAT["temperature"])
        keys.u32("drama3.repeat.top_k", REPEAT["top_k"])
        keys.f32("drama3.repeat.top_p", REPEAT["top_p"])
        for key in ("default_frames", "max_frames", "max_prompt_rows", "chunk_bytes", "chunk_speakers", "recent_turns"):
            keys.u32("drama3.generation." + key, gen[key])
        keys.u32("drama3.generation.speakers", speakers)
        keys.string("drama3.prompt.template", template)
        for piece in PIECES:
            keys.string("drama3.prompt." + piece, pieces[piece])
        keys.strings("drama3.prompt.reserved", reserved)
        keys.strings("drama3.tokenizer.tokens", tokens)
        keys.strings("drama3.tokenizer.merges", merges)
        keys.i32s("drama3.tokenizer.added_ids", added)
        keys.string("drama3.tokenizer.pre_tokenizer", pattern)
        x = "drama3.codec."
        for key in ("encoder_dim", "latent_dim", "decoder_dim"):
            keys.u32(x + key, codec[key])
        for key in ("encoder_rates", "decoder_rates", "downsample_factors"):
            keys.i32s(x + key, codec[key])
        for key in ("hop_length", "codebook_dim", "codebook_size", "semantic_codebook_size", "residual_codebooks"):
            keys.u32(x + key, codec[key])
        keys.string(x + "sha256", sha256_of(a.codec))
        for name, layers, window in (("encoder_transformer", codec["encoder_layers"], cs["encoder_window"]),
                                     ("quantizer_transformer", codec["quantizer_layers"], cs["quantizer_window"])):
            keys.u32(x + name + ".layers", layers)
            keys.u32(x + name + ".heads", latent // cs["head_dim"])
            keys.u32(x + name + ".head_dim", cs["head_dim"])
            keys.u32(x + name + ".window", window)
            keys.f32(x + name + ".rope_base", cs["rope_base"])
            keys.f32(x + name + ".norm_eps", cs["norm_eps"])
        self.label = label
        return keys

    def output_file(self):
        return "Drama-%s-v3-F32.gguf" % self.label

    def default_name(self):
        return "drama-3"


if __name__ == "__main__":
    sys.exit(run_family(Drama3, sys.argv[1:]))
