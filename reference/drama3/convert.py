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
from files import open_regular  # noqa: E402
# The tokenizer, the codec reader and the FP8 experts are modules of their own beside it.
from drama3.codec import Codec, codec_tensors  # noqa: E402
from drama3.experts import Expert  # noqa: E402
from drama3.tokenizer import read_tokenizer  # noqa: E402

PIECES = ("system", "instruction", "reference_instruction", "reference_open", "reference_text",
          "reference_speech", "end", "user", "assistant")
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
