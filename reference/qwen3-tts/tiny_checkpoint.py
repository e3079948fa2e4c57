#!/usr/bin/env python3
"""Writes a tiny Qwen3-TTS CustomVoice checkpoint in the publisher's layout (the real file names,
config keys, tensor names and stored types; small, non-square sizes; random weights) for the
converter's tests, optionally with one fault.

  tiny_checkpoint.py FOLDER [--fault NAME]

The talker is stored in bfloat16 over two shards with an index; the speech tokenizer in
speech_tokenizer/ is one float32 file with a few float16 tensors.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import safetensors  # noqa: E402
from synthetic import byte_symbols, published_json, to_stored  # noqa: E402

TALKER = dict(hidden_size=32, intermediate_size=40, num_hidden_layers=2, num_attention_heads=4,
              num_key_value_heads=2, head_dim=6, rms_norm_eps=1e-6, rope_theta=10000.0, vocab_size=1088,
              num_code_groups=3, text_hidden_size=12, text_vocab_size=288, max_position_embeddings=256,
              hidden_act="silu", attention_bias=False)
PREDICTOR = dict(hidden_size=8, intermediate_size=20, num_hidden_layers=2, num_attention_heads=4,
                 num_key_value_heads=2, head_dim=4, rms_norm_eps=1e-6, rope_theta=10000.0, vocab_size=48,
                 num_code_groups=3, attention_bias=False)
CODEC = dict(codebook_size=64, codebook_dim=6, hidden_size=12, latent_dim=10, num_attention_heads=2,
             num_key_value_heads=2, head_dim=4, sliding_window=4, intermediate_size=20, rms_norm_eps=1e-5,
             num_hidden_layers=2, num_quantizers=3, upsample_rates=[2, 2], upsampling_ratios=[2],
             decoder_dim=16, rope_theta=10000.0, layer_scale_initial_scale=0.01)
WORDS = ["\u0120h", "\u0120he", "\u0120hel", "\u0120hell", "\u0120hello", "assistant"]
MERGES = ["\u0120 h", "\u0120h e", "\u0120he l", "\u0120hel l", "\u0120hell o"]
ADDED = {270: "<|endoftext|>", 271: "<|im_start|>", 272: "<|im_end|>", 273: "<|tts_pad|>", 274: "<|tts_bos|>",
         275: "<|tts_eos|>"}


def write_safetensors(path, tensors, types):
    """tensors: {name: float array}; types: {name: 'BF16' | 'F16' | 'F32' | other dtype text}, a type
    the reader does not know stored sized like F32."""
    entries = {}
    for name, array in tensors.items():
        kind = types.get(name, "F32")
        data, _ = to_stored(array, kind if kind in ("BF16", "F16", "F32") else "F32")
        entries[name] = (kind, array.shape, data)
    safetensors.write_safetensors(path, entries)


def talker_tensors(rng):
    t = {}

    def w(name, *shape, scale=1.0):
        t[name] = (rng.standard_normal(shape) * scale / np.sqrt(shape[-1])).astype(np.float32)

    def norm(name, n):
        t[name] = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)

    ht, hc, e = TALKER["hidden_size"], PREDICTOR["hidden_size"], TALKER["text_hidden_size"]
    w("talker.model.text_embedding.weight", TALKER["text_vocab_size"], e, scale=3.0)
    w("talker.text_projection.linear_fc1.weight", e, e)
    t["talker.text_projection.linear_fc1.bias"] = (0.1 * rng.standard_normal(e)).astype(np.float32)
    w("talker.text_projection.linear_fc2.weight", ht, e)
    t["talker.text_projection.linear_fc2.bias"] = (0.1 * rng.standard_normal(ht)).astype(np.float32)
    w("talker.model.codec_embedding.weight", TALKER["vocab_size"], ht, scale=3.0)
    w("talker.codec_head.weight", TALKER["vocab_size"], ht, scale=3.0)
    for prefix, c, h in (("talker.model.", TALKER, ht), ("talker.code_predictor.model.", PREDICTOR, hc)):
        nh, nkv, hd, inter = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["intermediate_size"]
        for i in range(c["num_hidden_layers"]):
            p = "%slayers.%d." % (prefix, i)
            norm(p + "input_layernorm.weight", h)
            norm(p + "post_attention_layernorm.weight", h)
            w(p + "self_attn.q_proj.weight", nh * hd, h)
            w(p + "self_attn.k_proj.weight", nkv * hd, h)
            w(p + "self_attn.v_proj.weight", nkv * hd, h)
            w(p + "self_attn.o_proj.weight", h, nh * hd)
            norm(p + "self_attn.q_norm.weight", hd)
            norm(p + "self_attn.k_norm.weight", hd)
            w(p + "mlp.gate_proj.weight", inter, h)
            w(p + "mlp.up_proj.weight", inter, h)
            w(p + "mlp.down_proj.weight", h, inter)
        norm(prefix + "norm.weight", h)
    for g in range(TALKER["num_code_groups"] - 1):
        w("talker.code_predictor.model.codec_embedding.%d.weight" % g, PREDICTOR["vocab_size"], ht, scale=3.0)
        w("talker.code_predictor.lm_head.%d.weight" % g, PREDICTOR["vocab_size"], hc, scale=3.0)
    w("talker.code_predictor.small_to_mtp_projection.weight", hc, ht)
    t["talker.code_predictor.small_to_mtp_projection.bias"] = (0.1 * rng.standard_normal(hc)).astype(np.float32)
    return t


def codec_tensors(rng):
    t = {}
    c = CODEC
    k, d, half, lat, hx = c["codebook_size"], c["codebook_dim"], c["codebook_dim"] // 2, c["latent_dim"], c["hidden_size"]
    att, ff = c["num_attention_heads"] * c["head_dim"], c["intermediate_size"]

    def w(name, *shape, scale=1.0):
        fan = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        t[name] = (rng.standard_normal(shape) * scale / np.sqrt(fan)).astype(np.float32)

    def vec(name, n, scale=0.1, offset=0.0):
        t[name] = (offset + scale * rng.standard_normal(n)).astype(np.float32)

    def codebook(prefix):
        usage = rng.uniform(0.5, 4.0, k).astype(np.float32)
        usage[3] = 0.0  # an entry never used: the divisor's floor applies
        t[prefix + "embedding_sum"] = (rng.standard_normal((k, half)) * np.maximum(usage, 1e-5)[:, None]).astype(np.float32)
        t[prefix + "cluster_usage"] = usage

    q = "decoder.quantizer."
    codebook(q + "rvq_first.vq.layers.0._codebook.")
    for j in range(c["num_quantizers"] - 1):
        codebook(q + "rvq_rest.vq.layers.%d._codebook." % j)
    for part in ("first", "rest"):
        w(q + "rvq_%s.output_proj.weight" % part, d, half, 1, scale=0.7)
        w(q + "rvq_%s.input_proj.weight" % part, half, d, 1)
    w("decoder.pre_conv.conv.weight", lat, d, 3, scale=0.8)
    vec("decoder.pre_conv.conv.bias", lat)
    p = "decoder.pre_transformer."
    w(p + "input_proj.weight", hx, lat)
    vec(p + "input_proj.bias", hx)
    w(p + "output_proj.weight", lat, hx)
    vec(p + "output_proj.bias", lat)
    vec(p + "norm.weight", hx, offset=1.0)
    for b in range(c["num_hidden_layers"]):
        s = p + "layers.%d." % b
        vec(s + "input_layernorm.weight", hx, offset=1.0)
        vec(s + "post_attention_layernorm.weight", hx, offset=1.0)
        w(s + "self_attn.q_proj.weight", att, hx)
        w(s + "self_attn.k_proj.weight", att, hx)
        w(s + "self_attn.v_proj.weight", att, hx)
        w(s + "self_attn.o_proj.weight", hx, att)
        vec(s + "self_attn_layer_scale.scale", hx, offset=0.5)
        w(s + "mlp.gate_proj.weight", ff, hx)
        w(s + "mlp.up_proj.weight", ff, hx)
        w(s + "mlp.down_proj.weight", hx, ff)
        vec(s + "mlp_layer_scale.scale", hx, offset=0.5)
    for j, r in enumerate(c["upsampling_ratios"]):
        s = "decoder.upsample.%d." % j
        w(s + "0.conv.weight", lat, lat, r, scale=0.8)
        vec(s + "0.conv.bias", lat)
        w(s + "1.dwconv.conv.weight", lat, 1, 7, scale=0.8)
        vec(s + "1.dwconv.conv.bias", lat)
        vec(s + "1.norm.weight", lat, offset=1.0)
        vec(s + "1.norm.bias", lat)
        w(s + "1.pwconv1.weight", 4 * lat, lat)
        vec(s + "1.pwconv1.bias", 4 * lat)
        w(s + "1.pwconv2.weight", lat, 4 * lat)
        vec(s + "1.pwconv2.bias", lat)
        vec(s + "1.gamma", lat, offset=0.5)
    widths = [c["decoder_dim"]]
    for _ in c["upsample_rates"]:
        widths.append(widths[-1] // 2)
    w("decoder.decoder.0.conv.weight", widths[0], lat, 7, scale=0.5)
    vec("decoder.decoder.0.conv.bias", widths[0])
    for j, u in enumerate(c["upsample_rates"]):
        s = "decoder.decoder.%d.block." % (1 + j)
        cin, cout = widths[j], widths[j + 1]
        vec(s + "0.alpha", cin, 0.2)
        vec(s + "0.beta", cin, 0.2, 0.5)
        w(s + "1.conv.weight", cin, cout, 2 * u, scale=0.8)
        vec(s + "1.conv.bias", cout)
        for r in range(3):
            su = s + "%d." % (2 + r)
            vec(su + "act1.alpha", cout, 0.2)
            vec(su + "act1.beta", cout, 0.2, 0.5)
            w(su + "conv1.conv.weight", cout, cout, 7, scale=0.5)
            vec(su + "conv1.conv.bias", cout)
            vec(su + "act2.alpha", cout, 0.2)
            vec(su + "act2.beta", cout, 0.2, 0.5)
            w(su + "conv2.conv.weight", cout, cout, 1, scale=0.5)
            vec(su + "conv2.conv.bias", cout)
    n = len(c["upsample_rates"])
    vec("decoder.decoder.%d.alpha" % (n + 1), widths[-1], 0.2)
    vec("decoder.decoder.%d.beta" % (n + 1), widths[-1], 0.2, 0.5)
    w("decoder.decoder.%d.conv.weight" % (n + 2), 1, widths[-1], 7, scale=0.5)
    vec("decoder.decoder.%d.conv.bias" % (n + 2), 1, 0.05)
    # The encoder side, which synthesis never reads.
    w("encoder.encoder.layers.0.conv.weight", 8, 1, 7)
    return t


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--fault", default="")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--generation", default="{}", help="a JSON object of generation_config.json values to change")
    a = ap.parse_args(argv)
    fault = a.fault
    rng = np.random.default_rng(a.seed)
    folder = a.folder
    codec_folder = os.path.join(folder, "speech_tokenizer")
    os.makedirs(codec_folder, exist_ok=True)

    talker_config = dict(TALKER)
    talker_config.update(codec_eos_token_id=1032, codec_think_id=1033, codec_nothink_id=1034,
                         codec_think_bos_id=1035, codec_think_eos_id=1036, codec_pad_id=1030, codec_bos_id=1031,
                         spk_id={"Aiden": 1060, "Vivian": 1061, "Eric": 1062},
                         spk_is_dialect={"Aiden": False, "Vivian": False, "Eric": "sichuan_dialect"},
                         codec_language_id={"english": 1050, "chinese": 1051, "sichuan_dialect": 1053},
                         code_predictor_config=dict(PREDICTOR))
    config = {"architectures": ["Qwen3TTSForConditionalGeneration"], "model_type": "qwen3_tts",
              "tts_model_type": "custom_voice", "tts_model_size": "0b6", "tokenizer_type": "qwen3_tts_tokenizer_12hz",
              "im_start_token_id": 271, "im_end_token_id": 272, "tts_pad_token_id": 273, "tts_bos_token_id": 274,
              "tts_eos_token_id": 275, "talker_config": talker_config}
    codec_config = {"model_type": "qwen3_tts_tokenizer_12hz", "encoder_valid_num_quantizers": 3,
                    "input_sample_rate": 24000, "output_sample_rate": 24000, "decode_upsample_rate": 8,
                    "encode_downsample_rate": 8, "decoder_config": dict(CODEC), "encoder_config": {}}
    # The publisher's own file, its frame limit scaled to the tiny talker's positions; --generation
    # changes values of it for a test.
    generation = published_json("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice", "generation_config.json")
    generation["max_new_tokens"] = 64
    generation.update(json.loads(a.generation))
    if fault == "base-model":
        config["tts_model_type"] = "base"
    if fault == "kv-heads":
        talker_config["num_key_value_heads"] = 3
    if fault == "quantizers":
        codec_config["decoder_config"]["num_quantizers"] = 4
    if fault == "unknown-language":
        talker_config["codec_language_id"]["klingon"] = 1054
    if fault == "activation":
        talker_config["code_predictor_config"]["hidden_act"] = "gelu"
    if fault == "unknown-speaker":
        talker_config["spk_id"]["Zed"] = 1063
    if fault == "speaker-id":
        talker_config["spk_id"]["Aiden"] = 5000
    if fault == "far-id":
        # A vocabulary of 2^24 ids, one far token, and a tokenizer that the prompt cannot use:
        # the embedding's shape must be refused before the tokenizer is read at all.
        talker_config["text_vocab_size"] = 1 << 24

    talker = talker_tensors(rng)
    codec = codec_tensors(rng)
    types = {name: "BF16" for name in talker}
    ctypes = {"decoder.pre_conv.conv.weight": "F16", "decoder.decoder.0.conv.weight": "F16"}
    if fault == "missing-tensor":
        del talker["talker.model.layers.1.mlp.up_proj.weight"]
    if fault == "extra-tensor":
        talker["talker.model.layers.0.self_attn.q_proj.bias"] = np.zeros(24, np.float32)
        types["talker.model.layers.0.self_attn.q_proj.bias"] = "BF16"
    if fault == "transposed":
        name = "talker.model.layers.0.self_attn.q_proj.weight"
        talker[name] = np.ascontiguousarray(talker[name].T)
    if fault == "unknown-dtype":
        ctypes["decoder.pre_conv.conv.bias"] = "F8_E5M2"
    if fault == "missing-codec-tensor":
        del codec["decoder.decoder.2.block.3.conv1.conv.weight"]

    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump(generation, f, indent=2)
    with open(os.path.join(codec_folder, "config.json"), "w") as f:
        json.dump(codec_config, f, indent=2)
    vocab = {s: i for i, s in enumerate(byte_symbols())}
    for word in WORDS:
        vocab[word] = len(vocab)
    if fault == "far-id":
        del vocab["assistant"]
        vocab["far"] = (1 << 24) - 1
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    if fault != "missing-merges":
        with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
            f.write("#version: 0.2\n" + "\n".join(MERGES) + "\n")
    added = {str(i): {"content": s, "special": True} for i, s in ADDED.items()}
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": added, "tokenizer_class": "Qwen2Tokenizer"}, f)

    names = sorted(talker)
    shards = {"model-00001-of-00002.safetensors": names[:len(names) // 2],
              "model-00002-of-00002.safetensors": names[len(names) // 2:]}
    weight_map = {}
    for shard, members in shards.items():
        write_safetensors(os.path.join(folder, shard), {n: talker[n] for n in members}, types)
        weight_map.update({n: shard for n in members})
    if fault == "index-names-absent":
        weight_map["talker.model.norm.bias"] = "model-00001-of-00002.safetensors"
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)
    codec_path = os.path.join(codec_folder, "model.safetensors")
    write_safetensors(codec_path, codec, ctypes)
    if fault == "truncated":
        size = os.path.getsize(codec_path)
        with open(codec_path, "r+b") as f:
            f.truncate(size - 100)
    if fault == "not-safetensors":
        with open(codec_path, "wb") as f:
            f.write(b"PK\x03\x04 this is a zip archive, not a safetensors file")
    if fault in ("overlapping", "dtype-list", "shape-wraps"):
        with open(codec_path, "rb") as f:
            data = f.read()
        (length,) = struct.unpack("<Q", data[:8])
        header = json.loads(data[8:8 + length])
        bias, other = "decoder.pre_conv.conv.bias", "decoder.decoder.0.conv.bias"
        if fault == "overlapping":
            header[other]["data_offsets"] = header[bias]["data_offsets"]
            header[other]["shape"], header[other]["dtype"] = header[bias]["shape"], header[bias]["dtype"]
        elif fault == "dtype-list":
            header[bias]["dtype"] = [header[bias]["dtype"]]
        else:
            # 2^32 * 2^32 * 4 elements: zero in int64, so zero bytes would seem to fit.
            begin = header[bias]["data_offsets"][0]
            header[bias].update(shape=[2 ** 32, 2 ** 32, 4], data_offsets=[begin, begin])
        text = json.dumps(header).encode("utf-8")
        text += b" " * (-len(text) % 8)
        with open(codec_path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text + data[8 + length:])
    if fault in ("merges-fifo", "config-dev-zero"):
        name = "merges.txt" if fault == "merges-fifo" else "config.json"
        os.unlink(os.path.join(folder, name))
        if fault == "merges-fifo":
            os.mkfifo(os.path.join(folder, name))
        else:
            os.symlink("/dev/zero", os.path.join(folder, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
