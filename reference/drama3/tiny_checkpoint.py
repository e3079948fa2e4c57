#!/usr/bin/env python3
"""Writes a tiny Drama 3 checkpoint in the release's layout, for the converter's tests.

  tiny_checkpoint.py FOLDER [--fault NAME] [--codec-format pth|safetensors]

FOLDER receives config.json, tokenizer.json, the model's safetensors (two shards with an index),
codec.pth (or codec.safetensors) and settings.json. The tensors keep the release's names and
dtypes (bf16, FP8 e4m3 experts with block scales in layer 0, fused bf16 experts in layer 1) at
small sizes that differ along every axis. --fault spoils one thing, for the refusal tests.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from safetensors import bf16_bits, write_safetensors  # noqa: E402
from synthetic import byte_symbols, deflated  # noqa: E402

H, V_TEXT = 16, 256
LAYERS = ["linear_attention", "full_attention"]
NH, NKV, HD = 4, 2, 8
KH, VH, KD, VD, K = 2, 4, 6, 6, 4
E, TOPK, M, S = 4, 2, 10, 12
BLOCK = [4, 4]
AQ, AKV, AD, AI = 2, 1, 8, 20
AV, NC, NB = 12, 3, 1
CE, LT, CD, DC = 4, 8, 16, 4
RESIDUAL_ENTRIES = 10
WORDS = ["Ġh", "Ġhe", "Ġhel", "Ġhell", "Ġhello", "Ġw", "Ġwo", "Ġwor", "Ġworl", "Ġworld"]
ADDED = ["<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|speaker:0|>", "<|speaker:1|>", "<|ref|>", "<|speech|>"]
PATTERN = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"


def ids():
    first_added = V_TEXT + len(WORDS)
    eos = first_added + ADDED.index("<|endoftext|>")
    start = first_added + len(ADDED)
    return first_added, eos, start, start + AV - 1, start + AV + 3


class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.t = {}

    def normal(self, name, shape, scale=0.3, centre=0.0):
        a = (centre + scale * self.rng.standard_normal(shape)).astype(np.float32)
        self.t[name] = ("BF16", shape, bf16_bits(a).tobytes())

    def fp8(self, name, shape):
        # Finite e4m3 codes of moderate size: exponents 4 to 8, any mantissa, either sign.
        e = self.rng.integers(4, 9, size=shape)
        m = self.rng.integers(0, 8, size=shape)
        sign = self.rng.integers(0, 2, size=shape)
        self.t[name] = ("F8_E4M3", shape, ((sign << 7) | (e << 3) | m).astype(np.uint8).tobytes())
        scale_shape = [-(-shape[0] // BLOCK[0]), -(-shape[1] // BLOCK[1])]
        s = self.rng.uniform(0.05, 0.2, size=scale_shape).astype(np.float32)
        self.t[name + "_scale_inv"] = ("F32", scale_shape, s.tobytes())


def backbone(fault):
    w = Weights(7)
    lm = "model.language_model."
    first_added, eos, start, end, vocab = ids()
    w.normal(lm + "embed_tokens.weight", [vocab, H], 0.5)
    w.normal("lm_head.weight", [vocab, H], 0.5)
    w.normal(lm + "norm.weight", [H], 0.1)
    qkv = 2 * KH * KD + VH * VD
    for i, kind in enumerate(LAYERS):
        s = "%slayers.%d." % (lm, i)
        w.normal(s + "input_layernorm.weight", [H], 0.1)
        w.normal(s + "post_attention_layernorm.weight", [H], 0.1)
        if kind == "full_attention":
            w.normal(s + "self_attn.q_proj.weight", [H, 2 * NH * HD] if fault == "transposed" else [2 * NH * HD, H])
            w.normal(s + "self_attn.k_proj.weight", [NKV * HD, H])
            w.normal(s + "self_attn.v_proj.weight", [NKV * HD, H])
            w.normal(s + "self_attn.o_proj.weight", [H, NH * HD])
            w.normal(s + "self_attn.q_norm.weight", [HD], 0.1)
            w.normal(s + "self_attn.k_norm.weight", [HD], 0.1)
        else:
            la = s + "linear_attn."
            w.normal(la + "in_proj_qkv.weight", [qkv, H])
            w.normal(la + "in_proj_z.weight", [VH * VD, H])
            w.normal(la + "in_proj_b.weight", [VH, H])
            w.normal(la + "in_proj_a.weight", [VH, H])
            w.normal(la + "conv1d.weight", [qkv, 1, K], 0.4)
            w.normal(la + "dt_bias", [VH], 0.2)
            w.normal(la + "A_log", [VH], 0.3)
            w.normal(la + "norm.weight", [VD], 0.1, 1.0)
            w.normal(la + "out_proj.weight", [H, VH * VD])
        mlp = s + "mlp."
        w.normal(mlp + "gate.weight", [E, H], 0.5)
        if i == 0:
            for e in range(E):
                for name, shape in (("gate_proj", [M, H]), ("up_proj", [M, H]), ("down_proj", [H, M])):
                    w.fp8("%sexperts.%d.%s.weight" % (mlp, e, name), shape)
        else:
            w.normal(mlp + "experts.gate_up_proj", [E, 2 * M, H])
            w.normal(mlp + "experts.down_proj", [E, H, M])
        w.normal(mlp + "shared_expert.gate_proj.weight", [S, H])
        w.normal(mlp + "shared_expert.up_proj.weight", [S, H])
        w.normal(mlp + "shared_expert.down_proj.weight", [H, S])
        w.normal(mlp + "shared_expert_gate.weight", [1, H])
    w.normal("audio_decoder.codebook_embeddings.weight", [AV * NC, H], 0.5)

    def block(src, embedding):
        w.normal(src + embedding + ".weight", [AV, H], 0.5)
        for n in ("enorm", "hnorm", "final_layernorm"):
            w.normal(src + n + ".weight", [H], 0.1)
        w.normal(src + "eh_proj.weight", [H, 2 * H])
        tl = src + "transformer_layer."
        w.normal(tl + "attention_norm.weight", [H], 0.1)
        w.normal(tl + "ffn_norm.weight", [H], 0.1)
        w.normal(tl + "attention.wqkv.weight", [2 * AQ * AD + 2 * AKV * AD, H])
        w.normal(tl + "attention.q_norm.weight", [AD], 0.1)
        w.normal(tl + "attention.k_norm.weight", [AD], 0.1)
        w.normal(tl + "attention.wo.weight", [H, AQ * AD])
        w.normal(tl + "feed_forward.w1.weight", [AI, H])
        w.normal(tl + "feed_forward.w3.weight", [AI, H])
        w.normal(tl + "feed_forward.w2.weight", [H, AI])
    for n in range(NB):
        block("audio_decoder_mtp_shared.layers.%d." % n, "semantic_embedding")
    for n in range(NC - 1):
        block("audio_decoder_mtp.layers.%d." % n, "codebook_embedding")
        w.normal("audio_decoder_mtp.heads.%d.weight" % n, [AV, H], 0.5)
    t = w.t
    if fault == "missing-tensor":
        del t[lm + "layers.1.mlp.shared_expert.up_proj.weight"]
    if fault == "extra-tensor":
        t[lm + "layers.1.self_attn.q_proj.bias"] = ("BF16", [2 * NH * HD], bf16_bits(np.zeros(2 * NH * HD)).tobytes())
    if fault == "unknown-dtype":
        dtype, shape, data = t[lm + "layers.0.linear_attn.dt_bias"]
        t[lm + "layers.0.linear_attn.dt_bias"] = ("F8_E5M2", shape, data[:len(data) // 2])
    if fault == "missing-scale":
        del t[lm + "layers.0.mlp.experts.2.up_proj.weight_scale_inv"]
    return t


class Codec:
    """The modified DAC's state dict; the convolutions alternate between the two weight-norm spellings."""

    def __init__(self):
        self.rng = np.random.default_rng(11)
        self.t = {}
        self.count = 0

    def put(self, name, shape, scale=0.3, centre=0.0):
        self.t[name] = (centre + scale * self.rng.standard_normal(shape)).astype(np.float32)

    def conv(self, base, cout, cin, taps, scale=0.4):
        v = self.rng.standard_normal([cout, cin, taps]).astype(np.float32)
        g = self.rng.uniform(0.2, 0.6, size=[cout, 1, 1]).astype(np.float32)
        self.count += 1
        if self.count % 2:
            self.t[base + ".weight_g"], self.t[base + ".weight_v"] = g, v
        else:
            self.t[base + ".conv.parametrizations.weight.original0"] = g
            self.t[base + ".conv.parametrizations.weight.original1"] = v
            base += ".conv"
        self.put(base + ".bias", [cout], 0.1)

    def tconv(self, base, cin, cout, taps):
        v = self.rng.standard_normal([cin, cout, taps]).astype(np.float32)
        self.t[base + ".parametrizations.weight.original0"] = self.rng.uniform(0.2, 0.6, [cin, 1, 1]).astype(np.float32)
        self.t[base + ".parametrizations.weight.original1"] = v
        self.put(base + ".bias", [cout], 0.1)

    def snake(self, base, width):
        self.t[base + ".alpha"] = self.rng.uniform(0.5, 1.5, [1, width, 1]).astype(np.float32)

    def units(self, base, width):
        for j in range(3):
            s = "%s.block.%d.block." % (base, j)
            self.snake(s + "0", width)
            self.conv(s + "1", width, width, 7)
            self.snake(s + "2", width)
            self.conv(s + "3", width, width, 1)

    def convnext(self, base, width):
        self.put(base + ".dwconv.conv.weight", [width, 1, 7])
        self.put(base + ".dwconv.conv.bias", [width], 0.1)
        self.put(base + ".norm.weight", [width], 0.1, 1.0)
        self.put(base + ".norm.bias", [width], 0.1)
        self.put(base + ".pwconv1.weight", [4 * width, width])
        self.put(base + ".pwconv1.bias", [4 * width], 0.1)
        self.put(base + ".pwconv2.weight", [width, 4 * width])
        self.put(base + ".pwconv2.bias", [width], 0.1)
        self.put(base + ".gamma", [width], 0.1, 0.5)

    def transformer(self, base, width):
        s = base + ".layers.0."
        self.put(s + "attention.wqkv.weight", [3 * width, width])
        self.put(s + "attention.wo.weight", [width, width])
        self.put(s + "attention_norm.weight", [width], 0.1, 1.0)
        self.put(s + "ffn_norm.weight", [width], 0.1, 1.0)
        self.put(s + "feed_forward.w1.weight", [3 * width, width])
        self.put(s + "feed_forward.w3.weight", [3 * width, width])
        self.put(s + "feed_forward.w2.weight", [width, 3 * width])
        self.put(s + "attention_layer_scale.gamma", [width], 0.1, 0.5)
        self.put(s + "ffn_layer_scale.gamma", [width], 0.1, 0.5)
        self.put(base + ".norm.weight", [width], 0.1, 1.0)

    def stage(self, base, entries):
        self.conv(base + ".in_proj", DC, LT, 1)
        self.conv(base + ".out_proj", LT, DC, 1)
        self.put(base + ".codebook.weight", [entries, DC], 1.0)


def codec(fault):
    c = Codec()
    c.conv("encoder.block.0", CE, 1, 7)
    c.units("encoder.block.1", CE)
    c.snake("encoder.block.1.block.3", CE)
    c.conv("encoder.block.1.block.4", 2 * CE, CE, 4)
    c.transformer("encoder.block.1.block.5", LT)
    c.snake("encoder.block.2", LT)
    c.conv("encoder.block.3", LT, LT, 3)
    c.conv("quantizer.downsample.0.0", LT, LT, 2)
    c.convnext("quantizer.downsample.0.1", LT)
    c.tconv("quantizer.upsample.0.0", LT, LT, 2)
    c.convnext("quantizer.upsample.0.1", LT)
    c.transformer("quantizer.pre_module", LT)
    c.transformer("quantizer.post_module", LT)
    c.stage("quantizer.semantic_quantizer.quantizers.0", AV)
    entries = AV + 2 if fault == "codebook-too-large" else RESIDUAL_ENTRIES
    for i in range(NC - 1 + (fault == "codebook-count")):
        c.stage("quantizer.quantizer.quantizers.%d" % i, entries)
    c.conv("decoder.model.0", CD, LT, 7)
    c.snake("decoder.model.1.block.0", CD)
    c.tconv("decoder.model.1.block.1", CD, CD // 2, 4)
    for j in range(3):
        s = "decoder.model.1.block.%d.block." % (2 + j)
        c.snake(s + "0", CD // 2)
        c.conv(s + "1", CD // 2, CD // 2, 7)
        c.snake(s + "2", CD // 2)
        c.conv(s + "3", CD // 2, CD // 2, 1)
    c.snake("decoder.model.2", CD // 2)
    c.conv("decoder.model.3", 1, CD // 2, 7)
    t = c.t
    if fault == "missing-codec-tensor":
        for n in [n for n in t if n.startswith("decoder.model.1.block.3.block.1.")]:
            del t[n]
    if fault == "extra-codec-tensor":
        t["quantizer.semantic_quantizer.extra.weight"] = np.zeros([2], np.float32)
    if fault == "weight-norm-half":
        g = [n for n in t if n.endswith(".weight_g")][3]
        del t[g]
    return t


def config(fault):
    first_added, eos, start, end, vocab = ids()
    text = {"model_type": "fish_omni_text", "vocab_size": vocab, "hidden_size": H, "num_hidden_layers": len(LAYERS),
            "layer_types": LAYERS, "num_attention_heads": NH, "num_key_value_heads": NKV, "head_dim": HD,
            "rope_parameters": {"rope_type": "default", "rope_theta": 5000.0}, "partial_rotary_factor": 0.5,
            "rms_norm_eps": 1e-6, "max_position_embeddings": 2048, "linear_conv_kernel_dim": K,
            "linear_key_head_dim": KD, "linear_value_head_dim": VD, "linear_num_key_heads": KH,
            "linear_num_value_heads": VH, "num_experts": E, "num_experts_per_tok": TOPK,
            "moe_intermediate_size": M, "shared_expert_intermediate_size": S, "norm_topk_prob": True,
            "use_qk_norm": True, "attn_output_gate": True, "layernorm_zero_centered_gamma": True,
            "shared_expert_gate": True, "tie_word_embeddings": False, "mlp_layer_types": ["moe"] * len(LAYERS),
            "hidden_act": "silu", "eos_token_id": eos}
    audio = {"decoder_type": "codebook_mtp_shared", "dim": H, "intermediate_size": AI, "n_head": AQ,
             "n_local_heads": AKV, "head_dim": AD, "norm_eps": 1e-5, "rope_base": 8000.0, "rotary_percent": 0.5,
             "rotary_interleaved": True, "attention_output_gate": True, "layernorm_zero_centered_gamma": True,
             "vocab_size": AV, "num_codebooks": NC, "n_layer": NB, "shared_enrichment_layers": NB,
             "vq_backbone_codebooks": 1, "vq_feature_placement": "backbone_partial"}
    c = {"model_type": "fish_omni", "speech_template_version": "reference-bracket-v1",
         "semantic_start_token_id": start, "semantic_end_token_id": end, "eos_token_id": eos,
         "pad_token_id": first_added + ADDED.index("<|im_end|>"),
         "quantization_config": {"quant_method": "bsgemm-moe", "weight_block_size": BLOCK},
         "text_config": text, "audio_decoder_config": audio}
    if fault == "experts-per-token":
        text["num_experts_per_tok"] = E + 1
    if fault == "template":
        c["speech_template_version"] = "reference-plain-v2"
    if fault == "semantic-ids":
        c["semantic_end_token_id"] = end + 1
    return c


def tokenizer(fault):
    symbols = byte_symbols()
    vocab = {s: i for i, s in enumerate(symbols)}
    for i, w in enumerate(WORDS):
        vocab[w] = V_TEXT + i
    merges = [[WORDS[0][0], WORDS[0][1:]]] + [[WORDS[i - 1], WORDS[i][-1]] for i in range(1, 5)] + \
        [["Ġ", "w"]] + [[WORDS[i - 1], WORDS[i][-1]] for i in range(6, 10)]
    first_added, eos, start, end, _ = ids()
    added = [{"id": first_added + i, "content": a, "special": True} for i, a in enumerate(ADDED)]
    added += [{"id": start + i, "content": "<|semantic:%d|>" % i, "special": True} for i in range(AV)]
    pattern = PATTERN.replace("\\p{N}", "\\d") if fault == "pre-tokenizer" else PATTERN
    return {"version": "1.0", "added_tokens": added,
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
            "model": {"type": "BPE", "vocab": vocab, "merges": merges}}


def settings(fault):
    prompt = {"system": "<|im_start|>system\nSpeak the text.<|im_end|>\n",
              "instruction": "<|im_start|>user\nSay it in any voice.<|im_end|>\n",
              "reference_instruction": "<|im_start|>user\nSay it in the voices below.<|im_end|>\n",
              "reference_open": "<|ref|>", "reference_text": ": ", "reference_speech": "<|speech|>",
              "end": "<|im_end|>\n", "user": "<|im_start|>user\n", "assistant": "<|im_start|>assistant\n",
              "reserved": ["<|im_start|>", "<|im_end|>", "<|ref|>", "<|speech|>"]}
    if fault == "missing-piece":
        del prompt["reference_speech"]
    return {"prompt": prompt,
            "codec": {"sample_rate": 16000, "head_dim": 4, "encoder_window": 6, "quantizer_window": 5},
            "generation": {"default_frames": 24, "max_frames": 40, "max_prompt_rows": 400}}


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--fault", default="")
    ap.add_argument("--codec-format", default="pth", choices=("pth", "safetensors"))
    a = ap.parse_args(argv)
    os.makedirs(a.folder, exist_ok=True)
    f = a.fault
    with open(os.path.join(a.folder, "config.json"), "w") as out:
        json.dump(config(f), out, indent=1)
        if f == "bad-config":
            out.write(",")
    with open(os.path.join(a.folder, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(tokenizer(f), out, ensure_ascii=False)
    with open(os.path.join(a.folder, "settings.json"), "w") as out:
        json.dump(settings(f), out)
    t = backbone(f)
    names = sorted(t)
    shards = {"model-00001-of-00002.safetensors": names[:len(names) // 2],
              "model-00002-of-00002.safetensors": names[len(names) // 2:]}
    weight_map = {}
    for shard, members in shards.items():
        write_safetensors(os.path.join(a.folder, shard), {n: t[n] for n in members})
        weight_map.update({n: shard for n in members})
    with open(os.path.join(a.folder, "model.safetensors.index.json"), "w") as out:
        json.dump({"metadata": {}, "weight_map": weight_map}, out)
    c = codec(f)
    if a.codec_format == "safetensors":
        write_safetensors(os.path.join(a.folder, "codec.safetensors"),
                          {n: ("F32", list(v.shape), np.ascontiguousarray(v).tobytes()) for n, v in c.items()})
    elif f == "unreadable-codec":
        with open(os.path.join(a.folder, "codec.pth"), "wb") as out:
            out.write(b"PK\x03\x04 this is not a whole archive")
    else:
        import io

        import torch
        state = {n: torch.from_numpy(v.copy()) for n, v in c.items()}
        if f == "codec-bomb":
            # 64 MiB of zeros, deflated into a file of a few hundred kB.
            state["padding"] = torch.zeros(16 << 20)
        buffer = io.BytesIO()
        torch.save(state, buffer)
        data = deflated(buffer.getvalue()) if f == "codec-bomb" else buffer.getvalue()
        with open(os.path.join(a.folder, "codec.pth"), "wb") as out:
            out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
