#!/usr/bin/env python3
"""Writes a tiny Qwen3-ASR checkpoint folder in the publisher's layout (thinker_config, the
thinker.* tensor names, vocab.json, merges.txt, tokenizer_config.json, preprocessor_config.json,
generation_config.json), with small non-square sizes, for the converter's tests.

  tiny_checkpoint.py FOLDER [--dtype BF16|F16|F32] [--shards N] [--rigged] [--fault KIND]

--rigged makes a decoder whose next token depends only on the current one, so that any audio is
heard as "hello world" in English (with --endless, "hello world hello world ..." without an end).
--tied ties the head to the embedding (by default a head of its own is stored, as published);
--max-new-tokens 0 leaves generation_config.json without a limit. --fault spoils the folder in one
way (see FAULTS). preprocessor_config.json and chat_template.json are the publisher's own files.
"""
import argparse
import json
import os
import pathlib
import struct
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
from synthetic import byte_symbols, published_folder, published_json, write_safetensors, write_sharded  # noqa: E402

PUBLISHER = "Qwen/Qwen3-ASR-0.6B"

FAULTS = ["missing_tensor", "extra_tensor", "transposed", "unknown_dtype", "layers_zero", "window_not_multiple",
          "truncated", "no_vocab", "no_audio_token", "language_unknown", "lm_head_transposed",
          # Hostile files: each would take memory or time without bound, or crash a careless reader.
          "vocab_id_huge", "config_dev_zero", "merges_dev_zero", "shard_fifo", "config_fifo", "deep_json",
          "dtype_list", "overlapping", "shape_wraps"]


def rewrite_header(path, change):
    """The safetensors file at `path` with its header changed by change(header), the data kept."""
    data = path.read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    change(header)
    text = json.dumps(header).encode("utf-8")
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + data[8 + length:])


def spoil_last(folder, fault):
    """The hostile faults, applied once the folder is whole."""
    weights = folder / "model.safetensors"
    bias = "thinker.audio_tower.layers.0.self_attn.%s_proj.bias"
    if fault == "vocab_id_huge":
        vocab = json.loads((folder / "vocab.json").read_text(encoding="utf-8"))
        vocab["Ġh"] = 10 ** 12
        (folder / "vocab.json").write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")
    elif fault in ("config_dev_zero", "merges_dev_zero"):
        name = "config.json" if fault == "config_dev_zero" else "merges.txt"
        (folder / name).unlink()
        os.symlink("/dev/zero", folder / name)
    elif fault in ("shard_fifo", "config_fifo"):
        name = "model.safetensors" if fault == "shard_fifo" else "config.json"
        (folder / name).unlink()
        os.mkfifo(folder / name)
    elif fault == "deep_json":
        (folder / "config.json").write_text("[" * 100000 + "]" * 100000)
    elif fault == "dtype_list":
        rewrite_header(weights, lambda h: h[bias % "q"].update(dtype=["F32"]))
    elif fault == "overlapping":
        rewrite_header(weights, lambda h: h[bias % "k"].update(data_offsets=h[bias % "q"]["data_offsets"]))
    elif fault == "shape_wraps":
        # 2^32 * 2^32 * 4 elements: zero in int64, so zero bytes would seem to fit.
        def wrap(h):
            begin = h[bias % "q"]["data_offsets"][0]
            h[bias % "q"].update(shape=[2 ** 32, 2 ** 32, 4], data_offsets=[begin, begin])
        rewrite_header(weights, wrap)

ADDED = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
         "<asr_text>"]
WORDS = ["Ġh", "Ġhe", "Ġhel", "Ġhell", "Ġhello", "Ġw", "Ġwo", "Ġwor", "Ġworl", "Ġworld", "language", "ĠEnglish",
         "ĠChinese", "ĠNone", "ĊĊ"]
MERGES = ["Ġ h", "Ġh e", "Ġhe l", "Ġhel l", "Ġhell o", "Ġ w", "Ġw o", "Ġwo r", "Ġwor l", "Ġworl d", "Ċ Ċ"]


SIZES = dict(mels=20, d=24, heads=3, ffn=40, layers=2, channels=6, hidden=64, inter=32, dec_layers=2, nh=4, nkv=2,
             head_dim=12, n_window=10, n_window_infer=40, extra_vocab=3)


def tokens():
    return byte_symbols() + WORDS + ADDED


def make(folder, dtype="F32", shards=1, rigged=False, fault=None, seed=3, hf=False, tied=False, max_new=48,
         endless=False):
    s = dict(SIZES)
    if rigged:
        s["head_dim"] = 16
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    toks = tokens()
    vocab = len(toks) + s["extra_vocab"]
    first_added = len(toks) - len(ADDED)
    ids = {t: i for i, t in enumerate(toks)}

    def m(out, inp, scale=None):
        return rng.standard_normal((out, inp)).astype(np.float32) * (scale or 1.0 / np.sqrt(inp))

    def v(n, centre=0.0):
        return (centre + 0.1 * rng.standard_normal(n)).astype(np.float32)

    d, ch, mels = s["d"], s["channels"], s["mels"]
    freq = mels
    for _ in range(3):
        freq = (freq - 1) // 2 + 1
    H, I = s["hidden"], s["inter"]
    qw, kvw, hd = s["nh"] * s["head_dim"], s["nkv"] * s["head_dim"], s["head_dim"]
    t = {}
    a = "thinker.audio_tower."
    t[a + "conv2d1.weight"] = rng.standard_normal((ch, 1, 3, 3)).astype(np.float32) / 3.0
    t[a + "conv2d1.bias"] = v(ch)
    for k in (2, 3):
        t[a + "conv2d%d.weight" % k] = rng.standard_normal((ch, ch, 3, 3)).astype(np.float32) / np.sqrt(9 * ch)
        t[a + "conv2d%d.bias" % k] = v(ch)
    t[a + "conv_out.weight"] = m(d, ch * freq)
    for i in range(s["layers"]):
        p = a + "layers.%d." % i
        for part in ("q", "k", "v", "out"):
            t[p + "self_attn.%s_proj.weight" % part] = m(d, d)
            t[p + "self_attn.%s_proj.bias" % part] = v(d)
        t[p + "self_attn_layer_norm.weight"] = v(d, 1.0)
        t[p + "self_attn_layer_norm.bias"] = v(d)
        t[p + "fc1.weight"] = m(s["ffn"], d)
        t[p + "fc1.bias"] = v(s["ffn"])
        t[p + "fc2.weight"] = m(d, s["ffn"])
        t[p + "fc2.bias"] = v(d)
        t[p + "final_layer_norm.weight"] = v(d, 1.0)
        t[p + "final_layer_norm.bias"] = v(d)
    t[a + "ln_post.weight"] = v(d, 1.0)
    t[a + "ln_post.bias"] = v(d)
    t[a + "proj1.weight"] = m(d, d)
    t[a + "proj1.bias"] = v(d)
    t[a + "proj2.weight"] = m(H, d)
    t[a + "proj2.bias"] = v(H)

    mo = "thinker.model."
    slots, nxt = {}, {}
    if rigged:
        # Endless, "world" is followed by "hello" again and the end never comes.
        chain = [byte_symbols()[10], "language", "ĠEnglish", "<asr_text>", "Ġhello", "Ġworld",
                 "Ġhello" if endless else "<|im_end|>"]
        for i, text in enumerate(chain):
            slots.setdefault(ids[text], len(slots))
            if i + 1 < len(chain):
                nxt[ids[text]] = ids[chain[i + 1]]
        table = np.zeros((vocab, H), np.float32)
        for token, slot in slots.items():
            table[token, slot] = table[token, 32 + slot] = table[token, 63] = 1.0
        t[mo + "embed_tokens.weight"] = table
    else:
        t[mo + "embed_tokens.weight"] = (0.05 * rng.standard_normal((vocab, H))).astype(np.float32)
    for i in range(s["dec_layers"]):
        p = mo + "layers.%d." % i
        t[p + "input_layernorm.weight"] = np.ones(H, np.float32) if rigged else v(H, 1.0)
        t[p + "post_attention_layernorm.weight"] = np.ones(H, np.float32) if rigged else v(H, 1.0)
        t[p + "self_attn.q_proj.weight"] = m(qw, H)
        t[p + "self_attn.k_proj.weight"] = m(kvw, H)
        t[p + "self_attn.v_proj.weight"] = m(kvw, H)
        t[p + "self_attn.o_proj.weight"] = np.zeros((H, qw), np.float32) if rigged else m(H, qw)
        t[p + "self_attn.q_norm.weight"] = v(hd, 1.0)
        t[p + "self_attn.k_norm.weight"] = v(hd, 1.0)
        if rigged:
            gate, up, down = np.zeros((I, H), np.float32), np.zeros((I, H), np.float32), np.zeros((H, I), np.float32)
            if i == 0:
                gate[:, 63] = 3.0
                for r in range(min(I, 31)):
                    up[r, r] = 1.0
                for frm, to in nxt.items():
                    down[32 + slots[to], slots[frm]] = 1.0
            t[p + "mlp.gate_proj.weight"], t[p + "mlp.up_proj.weight"], t[p + "mlp.down_proj.weight"] = gate, up, down
        else:
            t[p + "mlp.gate_proj.weight"] = m(I, H)
            t[p + "mlp.up_proj.weight"] = m(I, H)
            t[p + "mlp.down_proj.weight"] = m(H, I)
    t[mo + "norm.weight"] = np.ones(H, np.float32) if rigged else v(H, 1.0)
    if not tied:
        # As published: a head trained apart from the embedding. The rigged one scores each
        # token twice as high, which picks the same tokens through a table of its own.
        t["thinker.lm_head.weight"] = 2.0 * table if rigged else \
            t[mo + "embed_tokens.weight"] + (0.05 * rng.standard_normal((vocab, H))).astype(np.float32)

    audio_config = {"num_mel_bins": mels, "encoder_layers": s["layers"], "encoder_attention_heads": s["heads"],
                    "encoder_ffn_dim": s["ffn"], "d_model": d, "activation_function": "gelu", "scale_embedding": False,
                    "max_source_positions": 1500, "n_window": s["n_window"], "output_dim": H,
                    "n_window_infer": s["n_window_infer"], "conv_chunksize": 500, "downsample_hidden_size": ch}
    text_config = {"vocab_size": vocab, "hidden_size": H, "intermediate_size": I, "num_hidden_layers": s["dec_layers"],
                   "num_attention_heads": s["nh"], "num_key_value_heads": s["nkv"], "head_dim": hd,
                   "hidden_act": "silu", "max_position_embeddings": 1024, "rms_norm_eps": 1e-6,
                   "tie_word_embeddings": tied, "rope_theta": 1000000.0,
                   "rope_scaling": {"mrope_section": [2, 2, 2], "interleaved": True}, "attention_bias": False}
    config = {"architectures": ["Qwen3ASRForConditionalGeneration"], "model_type": "qwen3_asr",
              "support_languages": ["Chinese", "English"],
              "thinker_config": {"audio_config": audio_config, "text_config": text_config,
                                 "audio_token_id": ids["<|audio_pad|>"], "audio_start_token_id": ids["<|audio_start|>"],
                                 "user_token_id": 0, "initializer_range": 0.02}}

    if fault == "missing_tensor":
        del t[a + "layers.1.fc2.bias"]
    elif fault == "extra_tensor":
        t[a + "layers.0.self_attn.rotary.weight"] = v(d)
    elif fault == "transposed":
        t[a + "layers.0.fc1.weight"] = np.ascontiguousarray(t[a + "layers.0.fc1.weight"].T)
    elif fault == "layers_zero":
        audio_config["encoder_layers"] = 0
    elif fault == "window_not_multiple":
        audio_config["n_window_infer"] = 30
    elif fault == "language_unknown":
        config["support_languages"].append("Klingon")
    elif fault == "lm_head_transposed":
        t["thinker.lm_head.weight"] = m(H, vocab)
    if hf:
        # The -hf repositories: no thinker prefix, its config keys at the top level.
        t = {name[len("thinker."):]: value for name, value in t.items()}
        thinker = config.pop("thinker_config")
        config.update(thinker)
    if shards > 1:
        held = write_sharded(folder, t, shards, dtype)
    else:
        held = write_safetensors(folder / "model.safetensors", t, dtype)
    if fault == "unknown_dtype":
        # Integers of the same width: the sizes still agree, only the type is foreign.
        path = folder / ("model-00001-of-%05d.safetensors" % shards if shards > 1 else "model.safetensors")
        data = path.read_bytes()
        old = b'"dtype": "%s"' % dtype.encode()
        new = {"F32": b'"dtype": "I32"', "F16": b'"dtype": "I16"', "BF16": b'"dtype": "U16"'}[dtype]
        new += b" " * (len(old) - len(new))
        path.write_bytes(data.replace(old, new, 1) if len(new) == len(old) else data)
    if fault == "truncated":
        path = folder / "model.safetensors"
        path.write_bytes(path.read_bytes()[:-100])

    (folder / "config.json").write_text(json.dumps(config, indent=2))
    vocab_json = {tok: i for i, tok in enumerate(toks) if i < first_added}
    if fault != "no_vocab":
        (folder / "vocab.json").write_text(json.dumps(vocab_json, ensure_ascii=False))
    (folder / "merges.txt").write_text("#version: 0.2\n" + "\n".join(MERGES) + "\n", encoding="utf-8")
    decoder = {str(first_added + i): {"content": text, "special": text != "<asr_text>"}
               for i, text in enumerate(ADDED) if not (fault == "no_audio_token" and text == "<|audio_pad|>")}
    if fault == "no_audio_token":
        # The placeholder becomes an ordinary vocabulary entry, which is not enough.
        vocab_json["<|audio_pad|>"] = ids["<|audio_pad|>"]
        (folder / "vocab.json").write_text(json.dumps(vocab_json, ensure_ascii=False))
    (folder / "tokenizer_config.json").write_text(json.dumps({"added_tokens_decoder": decoder,
                                                              "tokenizer_class": "Qwen2Tokenizer"}, ensure_ascii=False))
    # The publisher's own files, the mel count scaled down to the tiny encoder's.
    features = published_json(PUBLISHER, "preprocessor_config.json")
    features["feature_size"] = mels
    (folder / "preprocessor_config.json").write_text(json.dumps(features, indent=2))
    template = next((published_folder() / PUBLISHER).iterdir()) / "chat_template.json"
    (folder / "chat_template.json").write_bytes(template.read_bytes())
    generation = {"do_sample": False, "eos_token_id": [ids["<|im_end|>"], ids["<|endoftext|>"]]}
    if max_new:
        generation["max_new_tokens"] = max_new
    (folder / "generation_config.json").write_text(json.dumps(generation))
    spoil_last(folder, fault)
    return held


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--dtype", default="F32")
    ap.add_argument("--shards", type=int, default=1)
    ap.add_argument("--rigged", action="store_true")
    ap.add_argument("--fault", choices=FAULTS)
    ap.add_argument("--hf", action="store_true", help="the layout of the -hf repositories")
    ap.add_argument("--tied", action="store_true", help="tie the head to the embedding and store none")
    ap.add_argument("--endless", action="store_true", help="a rigged decoder that never ends")
    ap.add_argument("--max-new-tokens", type=int, default=48, help="generation_config.json's limit; 0 leaves it out")
    a = ap.parse_args()
    make(a.folder, a.dtype, a.shards, a.rigged, a.fault, hf=a.hf, tied=a.tied, max_new=a.max_new_tokens,
         endless=a.endless)


if __name__ == "__main__":
    main()
