#!/usr/bin/env python3
"""Converts a Qwen3-TTS 12 Hz CustomVoice checkpoint (for example Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice)
into the engine's qwen3-tts model file, F32; `speech quantize` makes the other types from it.

  convert.py MODEL_DIR OUT [--codec DIR] [--repo OWNER/NAME] [--revision REV] [--name NAME]
             [--voices FILE]

MODEL_DIR is the repository as downloaded: config.json, generation_config.json, model.safetensors
(or shards with model.safetensors.index.json), vocab.json, merges.txt, tokenizer_config.json, and
the speech tokenizer (the codec) in speech_tokenizer/ unless --codec names its folder. OUT is the
file to write, or a folder, where it is named Qwen3-TTS-12Hz-<size>-CustomVoice-F32.gguf. The
repository and revision default to those of a Hugging Face cache folder. --voices names a JSON
object {"voice": {"language": "en", "gender": "male", "description": "..."}} for voices the table
below does not know, or to change it. The last line printed is the pin entry of the written file.
"""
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

from checkpoint import (Keys, Refusal, Tensors, as_stored, check, config_value, decoder_layer,  # noqa: E402
                        general_keys, read_json, read_merges, same, source_of)
from converter import Converter, family, run_family  # noqa: E402

# Language names of codec_language_id and their ISO 639 codes.
LANGUAGE_CODES = {"chinese": "zh", "english": "en", "japanese": "ja", "korean": "ko", "german": "de",
                  "french": "fr", "russian": "ru", "portuguese": "pt", "spanish": "es", "italian": "it"}

# The built-in voices of the CustomVoice releases. The config names them (spk_id) but holds neither
# their language nor a description; these follow the model card's table of speakers.
VOICES = {
    "vivian": ("zh", "female", "Chinese"),
    "serena": ("zh", "female", "Chinese"),
    "uncle_fu": ("zh", "male", "Chinese"),
    "dylan": ("zh", "male", "Chinese, Beijing dialect"),
    "eric": ("zh", "male", "Chinese, Sichuan dialect"),
    "ryan": ("en", "male", "English"),
    "aiden": ("en", "male", "English"),
    "ono_anna": ("ja", "female", "Japanese"),
    "sohee": ("ko", "female", "Korean"),
}

# Codes at the top of the talker's vocabulary that are control codes, never sampled (but the end code).
SUPPRESSED_TOP = 1024
MIN_NEW_TOKENS = 2
# Generation defaults the authors' code applies when generation_config.json is silent.
TALKER_DEFAULTS = {"do_sample": True, "top_k": 50, "top_p": 1.0, "temperature": 0.9, "repetition_penalty": 1.05}
PREDICTOR_DEFAULTS = {"do_sample": True, "top_k": 50, "top_p": 1.0, "temperature": 0.9}
MAX_NEW_TOKENS = 2048


def size_label_of(value, where):
    m = re.fullmatch(r"(\d+)b(\d+)", value or "")
    if not m:
        raise Refusal("%s: tts_model_size is %r, not a size such as 0b6" % (where, value))
    return "%s.%sB" % (m.group(1), m.group(2))


def decoder_keys(config, where, label):
    """The eight decoder keys of a Qwen3 decoder config, checked."""
    c = dict(config)
    d = {}
    d["hidden_size"] = config_value(c, where, "hidden_size", "int", 1, 1 << 20)
    d["intermediate_size"] = config_value(c, where, "intermediate_size", "int", 1, 1 << 22)
    d["num_hidden_layers"] = config_value(c, where, "num_hidden_layers", "int", 1, 4096)
    d["num_attention_heads"] = config_value(c, where, "num_attention_heads", "int", 1, 4096)
    d["num_key_value_heads"] = config_value(c, where, "num_key_value_heads", "int", 1, d["num_attention_heads"])
    if d["num_attention_heads"] % d["num_key_value_heads"]:
        raise Refusal("%s: %s num_attention_heads %d is not a multiple of num_key_value_heads %d" %
                      (where, label, d["num_attention_heads"], d["num_key_value_heads"]))
    head = c.get("head_dim")
    if head is None:
        if d["hidden_size"] % d["num_attention_heads"]:
            raise Refusal("%s: %s has no head_dim and hidden_size is not a multiple of num_attention_heads" % (where, label))
        head = d["hidden_size"] // d["num_attention_heads"]
    d["head_dim"] = config_value({"head_dim": head}, where, "head_dim", "int", 2, 1 << 16)
    if d["head_dim"] % 2:
        raise Refusal("%s: %s head_dim %d is odd, where RoPE turns pairs of channels" % (where, label, d["head_dim"]))
    d["rms_norm_eps"] = config_value(c, where, "rms_norm_eps", "float", 0.0, 1.0)
    theta = c.get("rope_theta")
    if theta is None and isinstance(c.get("rope_parameters"), dict):
        theta = c["rope_parameters"].get("rope_theta")
    d["rope_theta"] = config_value({"rope_theta": theta}, where, "rope_theta", "float", 1.0)
    if c.get("hidden_act", "silu") != "silu":
        raise Refusal("%s: %s hidden_act is %r, where the qwen3-tts layout runs silu" % (where, label, c["hidden_act"]))
    if c.get("attention_bias"):
        raise Refusal("%s: %s has attention_bias set, which the qwen3-tts layout does not hold" % (where, label))
    return d


def decoder_block(d, hidden):
    """One Qwen3 decoder layer's tensors under layers.N., as (the checkpoint's name, the layout's
    under blk.N., the shape)."""
    hd = d["head_dim"]
    return decoder_layer(hidden, d["num_attention_heads"] * hd, d["num_key_value_heads"] * hd, d["intermediate_size"],
                         head_dim=hd)


def tensor_tables(c):
    """The checkpoint's and the codec's tensors the layout keeps as they are, as (their name, the
    layout's, the shape): the talker's text side, codec embedding and head; one talker and one code
    predictor layer's; the code predictor's embeddings, heads and input projection; the codec's
    pre-convolution bias and transformer projections, one codec transformer layer's, and one
    upsampling stage's ConvNeXt block after its depthwise weight."""
    ht, hc, vt, vc, text_vocab, text_hidden = c.ht, c.hc, c.vt, c.vc, c.text_vocab, c.text_hidden
    hx, latent, cinter, att = c.hx, c.latent, c.cinter, c.cheads * c.chead
    cp = "talker.code_predictor."
    talker_front = [
        ("talker.model.text_embedding.weight", "talker.text_embd", (text_vocab, text_hidden)),
        ("talker.text_projection.linear_fc1.weight", "talker.text_proj.fc1.weight", (text_hidden, text_hidden)),
        ("talker.text_projection.linear_fc1.bias", "talker.text_proj.fc1.bias", (text_hidden,)),
        ("talker.text_projection.linear_fc2.weight", "talker.text_proj.fc2.weight", (ht, text_hidden)),
        ("talker.text_projection.linear_fc2.bias", "talker.text_proj.fc2.bias", (ht,)),
        ("talker.model.codec_embedding.weight", "talker.codec_embd", (vt, ht)),
        ("talker.codec_head.weight", "talker.codec_head", (vt, ht))]
    predictor_codes = [(cp + "model.codec_embedding.%d.weight" % g, "cp.codec_embd.%d" % g, (vc, ht))
                       for g in range(c.groups - 1)]
    predictor_codes += [(cp + "lm_head.%d.weight" % g, "cp.head.%d" % g, (vc, hc)) for g in range(c.groups - 1)]
    if ht != hc:
        predictor_codes += [(cp + "small_to_mtp_projection.weight", "cp.in_proj.weight", (hc, ht)),
                            (cp + "small_to_mtp_projection.bias", "cp.in_proj.bias", (hc,))]
    codec_front = [("pre_conv.conv.bias", "codec.pre_conv.bias", (latent,)),
                   ("pre_transformer.input_proj.weight", "codec.tf.in_proj.weight", (hx, latent)),
                   ("pre_transformer.input_proj.bias", "codec.tf.in_proj.bias", (hx,)),
                   ("pre_transformer.output_proj.weight", "codec.tf.out_proj.weight", (latent, hx)),
                   ("pre_transformer.output_proj.bias", "codec.tf.out_proj.bias", (latent,)),
                   ("pre_transformer.norm.weight", "codec.tf.norm", (hx,))]
    codec_block = decoder_layer(hx, att, att, cinter, layer_scale=True)
    convnext = [("1.dwconv.conv.bias", "dwconv.bias", (latent,)),
                ("1.norm.weight", "norm.weight", (latent,)),
                ("1.norm.bias", "norm.bias", (latent,)),
                ("1.pwconv1.weight", "pw1.weight", (4 * latent, latent)),
                ("1.pwconv1.bias", "pw1.bias", (4 * latent,)),
                ("1.pwconv2.weight", "pw2.weight", (latent, 4 * latent)),
                ("1.pwconv2.bias", "pw2.bias", (latent,)),
                ("1.gamma", "gamma", (latent,))]
    return (talker_front, decoder_block(c.talker, ht), decoder_block(c.predictor, hc), predictor_codes, codec_front,
            codec_block, convnext)


def derived(t, names_shapes, ours, shape, make):
    for name, s in names_shapes:
        check(t, name, s)
    return (ours, tuple(shape), make)


def conv(t, name, out_ch, in_ch, k, ours):
    """Conv1d [out, in, k] as the layout's taps of (in, out) matrices: numpy [k, out, in]."""
    return derived(t, [(name, [out_ch, in_ch, k])], ours, [k, out_ch, in_ch],
                   lambda: np.transpose(t.get(name), (2, 0, 1)))


def tconv(t, name, in_ch, out_ch, k, ours):
    """ConvTranspose1d [in, out, k] as numpy [k, out, in]."""
    return derived(t, [(name, [in_ch, out_ch, k])], ours, [k, out_ch, in_ch],
                   lambda: np.transpose(t.get(name), (2, 1, 0)))


def snake(t, source, width, ours, out):
    """SnakeBeta stores log alpha and log beta; the layout holds alpha and 1 / beta."""
    a, b = source + "alpha", source + "beta"
    # Both in double precision, so that every value is the nearest float to the true one.
    out.append(derived(t, [(a, [width])], ours + ".alpha", [width],
                       lambda: np.exp(t.get(a).astype(np.float64)).astype(np.float32)))
    out.append(derived(t, [(b, [width])], ours + ".inv_beta", [width],
                       lambda: (1.0 / (np.exp(t.get(b).astype(np.float64)) + 1e-9)).astype(np.float32)))


def codebook(t, source, entries, width, ours):
    """A codebook kept as running sums and usage counts: entry = sum / max(usage, 1e-5)."""
    s, u = source + "embedding_sum", source + "cluster_usage"

    def make():
        usage = np.maximum(t.get(u).astype(np.float64), 1e-5)
        return (t.get(s).astype(np.float64) / usage[:, None]).astype(np.float32)
    return derived(t, [(s, [entries, width]), (u, [entries])], ours, [entries, width], make)


def read_tokenizer(folder, text_vocab):
    vocab_path = os.path.join(folder, "vocab.json")
    vocab = read_json(vocab_path, "vocabulary")
    merges_path = os.path.join(folder, "merges.txt")
    merges = read_merges(merges_path)
    by_id = {}
    for token, i in vocab.items():
        if not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < text_vocab:
            raise Refusal("%s: the token %r has the id %r, outside the text vocabulary of %d" %
                          (vocab_path, token, i, text_vocab))
        if i in by_id:
            raise Refusal("%s: the tokens %r and %r share the id %d" % (vocab_path, by_id[i], token, i))
        by_id[i] = token
    config_path = os.path.join(folder, "tokenizer_config.json")
    if os.path.exists(config_path):
        added = read_json(config_path).get("added_tokens_decoder") or {}
        if not isinstance(added, dict):
            raise Refusal("%s: added_tokens_decoder is not a JSON object" % config_path)
        for key, entry in added.items():
            try:
                i, content = int(key), entry["content"]
            except (ValueError, TypeError, KeyError):
                raise Refusal("%s: the added token %r is malformed" % (config_path, key))
            if not 0 <= i < text_vocab:
                raise Refusal("%s: the added token %r has the id %d, outside the text vocabulary of %d" %
                              (config_path, content, i, text_vocab))
            if i in by_id and by_id[i] != content:
                raise Refusal("%s: the added token %r takes the id %d of %r" % (config_path, content, i, by_id[i]))
            by_id[i] = content
    if not by_id:
        raise Refusal("%s holds no tokens" % vocab_path)
    # Ids no token has get texts that no text encodes to, so the list stays indexed by id.
    tokens = [by_id.get(i, "<|unused-id-%d|>" % i) for i in range(max(by_id) + 1)]
    return tokens, merges, {v: k for k, v in by_id.items()}


def token_id(ids, text, where):
    if text not in ids:
        raise Refusal("%s has no token %r, which the prompt uses" % (where, text))
    return ids[text]


def read_voices(path):
    if not path:
        return {}
    table = read_json(path)
    voices = {}
    for name, v in table.items():
        if not isinstance(v, dict) or not all(isinstance(v.get(k), str) for k in ("language", "gender", "description")):
            raise Refusal("%s: the voice %s needs text values language, gender and description" % (path, name))
        if v["gender"] not in ("female", "male"):
            raise Refusal("%s: the gender of the voice %s is neither female nor male" % (path, name))
        voices[name.lower()] = (v["language"], v["gender"], v["description"])
    return voices


@family
class Qwen3Tts(Converter):
    architecture = "qwen3-tts"
    model_types = ("qwen3_tts",)
    description = "Convert a Qwen3-TTS CustomVoice checkpoint into a qwen3-tts F32 model file."
    checkpoint_help = "the repository's folder as downloaded"
    name_help = "the catalogue name for the pin entry (default: qwen3-tts-<size>)"
    repo_help = "the Hugging Face repository, OWNER/NAME"

    @classmethod
    def add_arguments(cls, ap):
        ap.add_argument("--codec", help="the speech tokenizer's folder (default: MODEL/speech_tokenizer)")
        ap.add_argument("--voices", help="JSON file of voice languages, genders and descriptions")

    def read_config(self):
        a = self.args
        model = a.checkpoint
        if not os.path.isdir(model):
            raise Refusal("%s is not a folder" % model)
        codec_dir = a.codec or os.path.join(model, "speech_tokenizer")
        if not os.path.isdir(codec_dir):
            raise Refusal("%s is not a folder; name the speech tokenizer's folder with --codec" % codec_dir)
        repo_url, revision = source_of(model, a.repo, a.revision)

        cpath = os.path.join(model, "config.json")
        config = read_json(cpath)
        kind = config_value(config, cpath, "tts_model_type", "str")
        if kind != "custom_voice":
            raise Refusal("%s: tts_model_type is %r; the qwen3-tts family speaks with the built-in voices of a "
                          "custom_voice checkpoint" % (cpath, kind))
        size_label = size_label_of(config_value(config, cpath, "tts_model_size", "str"), cpath)
        tc = config_value(config, cpath, "talker_config", "dict")
        tpath = cpath + " talker_config"
        pc = config_value(tc, tpath, "code_predictor_config", "dict")
        ppath = tpath + ".code_predictor_config"
        talker = decoder_keys(tc, tpath, "the talker")
        predictor = decoder_keys(pc, ppath, "the code predictor")
        ht, hc = talker["hidden_size"], predictor["hidden_size"]
        vt = config_value(tc, tpath, "vocab_size", "int", SUPPRESSED_TOP + 1, 1 << 24)
        vc = config_value(pc, ppath, "vocab_size", "int", 1, 1 << 24)
        groups = config_value(tc, tpath, "num_code_groups", "int", 2, 1024)
        if pc.get("num_code_groups", groups) != groups:
            raise Refusal("%s: num_code_groups %r differs from the talker's %d" % (ppath, pc.get("num_code_groups"), groups))
        text_vocab = config_value(tc, tpath, "text_vocab_size", "int", 1, 1 << 24)
        text_hidden = config_value(tc, tpath, "text_hidden_size", "int", 1, 1 << 20)
        positions = config_value(tc, tpath, "max_position_embeddings", "int", 16, 2147483647)
        codec_ids = {}
        for key in ("codec_bos_id", "codec_eos_token_id", "codec_pad_id", "codec_think_id", "codec_nothink_id",
                    "codec_think_bos_id", "codec_think_eos_id"):
            codec_ids[key] = config_value(tc, tpath, key, "int", 0, vt - 1)
        text_ids = {}
        for key in ("tts_bos_token_id", "tts_eos_token_id", "tts_pad_token_id", "im_start_token_id", "im_end_token_id"):
            text_ids[key] = config_value(config, cpath, key, "int", 0, text_vocab - 1)

        # Languages and dialects.
        language_table = config_value(tc, tpath, "codec_language_id", "dict")
        languages, dialects = {}, {}
        for name, i in language_table.items():
            i = config_value({name: i}, tpath + ".codec_language_id", name, "int", 0, vt - 1)
            if "dialect" in name.lower():
                dialects[name] = i
                continue
            code = LANGUAGE_CODES.get(name.lower())
            if code is None:
                raise Refusal("%s: codec_language_id names the language %r, which has no known ISO 639 code" % (tpath, name))
            languages[code] = i
        if not languages:
            raise Refusal("%s: codec_language_id names no language" % tpath)
        codes = sorted(languages)

        # Voices.
        table = dict(VOICES)
        table.update(read_voices(a.voices))
        speakers = config_value(tc, tpath, "spk_id", "dict")
        dialect_of = tc.get("spk_is_dialect") or {}
        if not isinstance(dialect_of, dict):
            raise Refusal("%s: spk_is_dialect is not a JSON object" % tpath)
        if not speakers:
            raise Refusal("%s: spk_id names no speaker" % tpath)
        voices = []
        for name, sid in speakers.items():
            if isinstance(sid, list) and len(sid) == 1:
                sid = sid[0]
            sid = config_value({name: sid}, tpath + ".spk_id", name, "int", 0, vt - 1)
            key = name.lower()
            if key not in table:
                raise Refusal("%s: the speaker %s is not one this converter knows; describe it in a --voices file" % (tpath, name))
            language, gender, description = table[key]
            if language not in languages:
                raise Refusal("the voice %s speaks %s, which %s codec_language_id does not name" % (name, language, tpath))
            dialect = dialect_of.get(name, False)
            if dialect in (False, None):
                did = -1
            elif isinstance(dialect, str) and dialect in dialects:
                did = dialects[dialect]
            else:
                raise Refusal("%s: spk_is_dialect gives %s the dialect %r, which codec_language_id does not name" %
                              (tpath, name, dialect))
            voices.append((key, language, gender, description, sid, did))
        voices.sort()
        dialect_languages = sorted({v[1] for v in voices if v[5] >= 0})
        if len(dialect_languages) > 1:
            raise Refusal("%s: voices of the languages %s speak dialects, where the layout has one dialect language" %
                          (tpath, ", ".join(dialect_languages)))
        dialect_language = dialect_languages[0] if dialect_languages else ("zh" if "zh" in languages else codes[0])

        # Generation defaults.
        gpath = os.path.join(model, "generation_config.json")
        gen = read_json(gpath) if os.path.exists(gpath) else {}
        max_frames = config_value(gen, gpath, "max_new_tokens", "int", 1, positions - 12, default=min(MAX_NEW_TOKENS, positions - 12))
        sampling = {}
        for prefix, defaults, keys in (("", TALKER_DEFAULTS, "talker"), ("subtalker_", PREDICTOR_DEFAULTS, "code_predictor")):
            s = {}
            # The publisher spells the code predictor's switch subtalker_dosample.
            s["do_sample"] = config_value(gen, gpath, prefix + ("dosample" if prefix else "do_sample"), "bool",
                                          default=defaults["do_sample"])
            s["top_k"] = config_value(gen, gpath, prefix + "top_k", "int", 0, 1 << 24, default=defaults["top_k"])
            s["top_p"] = config_value(gen, gpath, prefix + "top_p", "float", 0.0, 1.0, default=defaults["top_p"])
            s["temperature"] = config_value(gen, gpath, prefix + "temperature", "float", 1e-6, 100.0,
                                            default=defaults["temperature"])
            s["repetition_penalty"] = config_value(gen, gpath, prefix + "repetition_penalty", "float", 1e-6, 100.0,
                                                   default=defaults.get("repetition_penalty", 1.0))
            sampling[keys] = s

        # Codec config.
        kpath = os.path.join(codec_dir, "config.json")
        kconf = read_json(kpath)
        dc = config_value(kconf, kpath, "decoder_config", "dict")
        dpath = kpath + " decoder_config"
        rate = config_value(kconf, kpath, "output_sample_rate", "int", 1, 2147483647)
        entries = config_value(dc, dpath, "codebook_size", "int", 1, 1 << 24)
        hx = config_value(dc, dpath, "hidden_size", "int", 1, 1 << 20)
        latent = config_value(dc, dpath, "latent_dim", "int", 1, 1 << 20)
        cheads = config_value(dc, dpath, "num_attention_heads", "int", 1, 4096)
        ckv = config_value(dc, dpath, "num_key_value_heads", "int", 1, 4096)
        if ckv != cheads:
            raise Refusal("%s: num_key_value_heads %d differs from num_attention_heads %d, which the layout does not run" %
                          (dpath, ckv, cheads))
        chead = dc.get("head_dim") if dc.get("head_dim") is not None else hx // cheads
        chead = config_value({"head_dim": chead}, dpath, "head_dim", "int", 2, 1 << 16)
        if chead % 2:
            raise Refusal("%s: head_dim %d is odd, where RoPE turns pairs of channels" % (dpath, chead))
        window = config_value(dc, dpath, "sliding_window", "int", 1, 1 << 24)
        cinter = config_value(dc, dpath, "intermediate_size", "int", 1, 1 << 22)
        ceps = config_value(dc, dpath, "rms_norm_eps", "float", 0.0, 1.0)
        clayers = config_value(dc, dpath, "num_hidden_layers", "int", 1, 4096)
        quantizers = config_value(dc, dpath, "num_quantizers", "int", 1, 1024)
        if quantizers != groups:
            raise Refusal("%s: num_quantizers %d differs from the talker's num_code_groups %d (%s)" %
                          (dpath, quantizers, groups, cpath))
        rates = config_value(dc, dpath, "upsample_rates", "list")
        ratios = config_value(dc, dpath, "upsampling_ratios", "list")
        for key, values in (("upsample_rates", rates), ("upsampling_ratios", ratios)):
            for v in values:
                config_value({key: v}, dpath, key, "int", 1, 1 << 16)
        c0 = config_value(dc, dpath, "decoder_dim", "int", 2, 1 << 20)
        ctheta = config_value(dc, dpath, "rope_theta", "float", 1.0)
        hop = math.prod(rates) * math.prod(ratios)
        if "decode_upsample_rate" in kconf and kconf["decode_upsample_rate"] != hop:
            raise Refusal("%s: decode_upsample_rate is %r, where the decoder's strides give %d" %
                          (kpath, kconf["decode_upsample_rate"], hop))
        if hop > 2147483647:
            raise Refusal("%s: the decoder's strides give a frame more samples than a model file counts" % dpath)
        if entries < vt - SUPPRESSED_TOP or entries < vc:
            raise Refusal("%s: codebook_size %d is below the codes the talker (%d) or the code predictor (%d) picks" %
                          (dpath, entries, vt - SUPPRESSED_TOP, vc))
        widths = [c0]
        for _ in rates:
            if widths[-1] % 2:
                raise Refusal("%s: decoder_dim %d cannot be halved once per decoder block" % (dpath, c0))
            widths.append(widths[-1] // 2)

        # Tensors of the talker.
        t = Tensors.from_folder(model)
        k = Tensors.from_folder(codec_dir)
        cb = dc.get("codebook_dim")
        if cb is None:
            name = "decoder.quantizer.rvq_first.output_proj.weight"
            cb = k.shape(name)[0] if name in k else 0
        cb = config_value({"codebook_dim": cb}, dpath, "codebook_dim", "int", 2, 1 << 20)
        if cb % 2:
            raise Refusal("%s: codebook_dim %d is odd, where the codebooks are half its width" % (dpath, cb))
        self.model, self.repo_url, self.revision, self.cpath = model, repo_url, revision, cpath
        self.size_label, self.talker, self.predictor, self.ht, self.hc = size_label, talker, predictor, ht, hc
        self.vt, self.vc, self.groups, self.text_vocab, self.text_hidden = vt, vc, groups, text_vocab, text_hidden
        self.positions, self.codec_ids, self.text_ids, self.languages = positions, codec_ids, text_ids, languages
        self.codes, self.voices, self.dialect_language = codes, voices, dialect_language
        self.max_frames, self.sampling, self.rate, self.entries, self.hx = max_frames, sampling, rate, entries, hx
        self.latent, self.cheads, self.ckv, self.chead, self.window = latent, cheads, ckv, chead, window
        self.cinter, self.ceps, self.clayers, self.quantizers, self.rates = cinter, ceps, clayers, quantizers, rates
        self.ratios, self.c0, self.ctheta, self.widths, self.t, self.k = ratios, c0, ctheta, widths, t, k
        self.cb = cb

    def read_tokenizer(self):
        model, cpath, text_vocab, text_hidden = self.model, self.cpath, self.text_vocab, self.text_hidden
        text_ids, t = self.text_ids, self.t
        # The embedding's rows first: a vocabulary size the tensor does not have would otherwise
        # have the tokenizer fill that many names.
        check(t, "talker.model.text_embedding.weight", [text_vocab, text_hidden])
        tokens, merges, ids = read_tokenizer(model, text_vocab)
        vpath = os.path.join(model, "vocab.json")
        assistant = token_id(ids, "assistant", vpath)
        newline = token_id(ids, "\u010a", vpath)
        for key, i in text_ids.items():
            if i >= len(tokens):
                raise Refusal("%s: %s %d names no token of the tokenizer" % (cpath, key, i))
        self.tokens, self.merges, self.assistant, self.newline = tokens, merges, assistant, newline

    def plan_tensors(self):
        talker, predictor, ht, hc = self.talker, self.predictor, self.ht, self.hc
        entries, latent, quantizers, rates, ratios, c0 = (self.entries, self.latent, self.quantizers, self.rates,
                                                          self.ratios, self.c0)
        widths, t, k, cb = self.widths, self.t, self.k, self.cb
        talker_front, talker_block, predictor_block, predictor_codes, codec_front, codec_block, convnext = \
            tensor_tables(self)
        out = as_stored(t, talker_front)
        for source, target, d, block, hidden in (("talker.model.", "talker", talker, talker_block, ht),
                                                 ("talker.code_predictor.model.", "cp", predictor, predictor_block, hc)):
            for i in range(d["num_hidden_layers"]):
                out += as_stored(t, block, "%slayers.%d." % (source, i), "%s.blk.%d." % (target, i))
            out += as_stored(t, [(source + "norm.weight", target + ".norm", (hidden,))])
        out += as_stored(t, predictor_codes)
        t.refuse_untaken()

        # Tensors of the codec's decoder.
        d = "decoder."
        half = cb // 2
        out.append(codebook(k, d + "quantizer.rvq_first.vq.layers.0._codebook.", entries, half, "codec.vq.first.codebook.0"))
        for part in ("first", "rest"):
            name = d + "quantizer.rvq_%s.output_proj.weight" % part
            out.append(derived(k, [(name, [cb, half, 1])], "codec.vq.%s.out_proj" % part, [cb, half],
                               lambda name=name: k.get(name)[:, :, 0]))
        out.append(conv(k, d + "pre_conv.conv.weight", latent, cb, 3, "codec.pre_conv.weight"))
        out += as_stored(k, codec_front, d)
        out.append(conv(k, d + "decoder.0.conv.weight", c0, latent, 7, "codec.dec.in_conv.weight"))
        out.append(same(k, d + "decoder.0.conv.bias", [c0], "codec.dec.in_conv.bias"))
        n = len(rates)
        snake(k, d + "decoder.%d." % (n + 1), widths[-1], "codec.dec.out_snake", out)
        out.append(conv(k, d + "decoder.%d.conv.weight" % (n + 2), 1, widths[-1], 7, "codec.dec.out_conv.weight"))
        out.append(same(k, d + "decoder.%d.conv.bias" % (n + 2), [1], "codec.dec.out_conv.bias"))
        for j in range(quantizers - 1):
            out.append(codebook(k, d + "quantizer.rvq_rest.vq.layers.%d._codebook." % j, entries, half,
                                "codec.vq.rest.codebook.%d" % j))
        for b in range(self.clayers):
            out += as_stored(k, codec_block, d + "pre_transformer.layers.%d." % b, "codec.tf.blk.%d." % b)
        for j, r in enumerate(ratios):
            s, p = d + "upsample.%d." % j, "codec.up.%d." % j
            out.append(tconv(k, s + "0.conv.weight", latent, latent, r, p + "tconv.weight"))
            out.append(same(k, s + "0.conv.bias", [latent], p + "tconv.bias"))
            dw = s + "1.dwconv.conv.weight"
            out.append(derived(k, [(dw, [latent, 1, 7])], p + "dwconv.weight", [7, latent],
                               lambda dw=dw: np.ascontiguousarray(k.get(dw)[:, 0, :].T)))
            out += as_stored(k, convnext, s, p)
        for j, u in enumerate(rates):
            s, p = d + "decoder.%d.block." % (1 + j), "codec.dec.blk.%d." % j
            cin, cout = widths[j], widths[j + 1]
            snake(k, s + "0.", cin, p + "snake", out)
            out.append(tconv(k, s + "1.conv.weight", cin, cout, 2 * u, p + "tconv.weight"))
            out.append(same(k, s + "1.conv.bias", [cout], p + "tconv.bias"))
            for r in range(3):
                su, pu = s + "%d." % (2 + r), p + "res.%d." % r
                snake(k, su + "act1.", cout, pu + "snake1", out)
                out.append(conv(k, su + "conv1.conv.weight", cout, cout, 7, pu + "conv1.weight"))
                out.append(same(k, su + "conv1.conv.bias", [cout], pu + "conv1.bias"))
                snake(k, su + "act2.", cout, pu + "snake2", out)
                out.append(conv(k, su + "conv2.conv.weight", cout, cout, 1, pu + "conv2.weight"))
                out.append(same(k, su + "conv2.conv.bias", [cout], pu + "conv2.bias"))
        # The encoder side (and the quantizers' input projections) only encode audio, which synthesis never does.
        k.refuse_untaken(lambda name: name.startswith("encoder.") or re.fullmatch(
            r"decoder\.quantizer\.rvq_(first|rest)\.input_proj\.weight", name) is not None)
        return out

    def keys(self, tensors):
        repo_url, revision, size_label, talker = self.repo_url, self.revision, self.size_label, self.talker
        predictor, vt, vc, groups, positions = self.predictor, self.vt, self.vc, self.groups, self.positions
        codec_ids, text_ids, languages, codes = self.codec_ids, self.text_ids, self.languages, self.codes
        voices, dialect_language, max_frames = self.voices, self.dialect_language, self.max_frames
        sampling, rate, hx, latent, cheads = self.sampling, self.rate, self.hx, self.latent, self.cheads
        ckv, chead, window, ceps, clayers = self.ckv, self.chead, self.window, self.ceps, self.clayers
        quantizers, rates, ratios, ctheta = self.quantizers, self.rates, self.ratios, self.ctheta
        cb, tokens, merges, assistant, newline = self.cb, self.tokens, self.merges, self.assistant, self.newline
        # Keys.
        q = "qwen3-tts."
        keys = Keys()
        repo_name = repo_url.rsplit("/", 1)[-1]
        general_keys(keys, "qwen3-tts", 1, "0.7.0", repo_name, "Qwen", "Qwen3-TTS-12Hz", size_label, "apache-2.0",
                     repo_url, revision, finetune="CustomVoice")
        keys.string("speech.task", "synthesis")
        keys.string("speech.language_use", "steers")
        keys.u32("speech.sample_rate", rate)
        keys.strings("general.languages", codes)
        keys.strings("speech.voices", [v[0] for v in voices])
        keys.strings("speech.voice_languages", [v[1] for v in voices])
        keys.strings("speech.voice_genders", [v[2] for v in voices])
        keys.strings("speech.voice_descriptions", [v[3] for v in voices])
        for prefix, dkeys in (("talker", talker), ("code_predictor", predictor)):
            for key in ("hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                        "num_key_value_heads", "head_dim"):
                keys.u32(q + prefix + "." + key, dkeys[key])
            keys.f32(q + prefix + ".rms_norm_eps", dkeys["rms_norm_eps"])
            keys.f32(q + prefix + ".rope_theta", dkeys["rope_theta"])
        keys.u32(q + "talker.vocab_size", vt)
        keys.u32(q + "code_predictor.vocab_size", vc)
        keys.u32(q + "talker.num_code_groups", groups)
        for key, value in codec_ids.items():
            keys.u32(q + "talker." + key, value)
        keys.u32(q + "talker.suppressed_tokens", SUPPRESSED_TOP)
        keys.strings(q + "tokenizer.tokens", tokens)
        keys.strings(q + "tokenizer.merges", merges)
        for key, value in text_ids.items():
            keys.u32(q + "text." + key, value)
        keys.u32(q + "text.assistant_token_id", assistant)
        keys.u32(q + "text.newline_token_id", newline)
        keys.i32s(q + "language_ids", [languages[c] for c in codes])
        keys.i32s(q + "speaker_ids", [v[4] for v in voices])
        keys.i32s(q + "dialect_ids", [v[5] for v in voices])
        keys.string(q + "dialect_language", dialect_language)
        keys.u32(q + "generation.min_frames", min(MIN_NEW_TOKENS, max_frames))
        keys.u32(q + "generation.max_frames", max_frames)
        keys.u32(q + "talker.max_position_embeddings", positions)
        for part in ("talker", "code_predictor"):
            s = sampling[part]
            keys.boolean(q + "generation.%s.do_sample" % part, s["do_sample"])
            keys.f32(q + "generation.%s.temperature" % part, s["temperature"])
            keys.u32(q + "generation.%s.top_k" % part, s["top_k"])
            keys.f32(q + "generation.%s.top_p" % part, s["top_p"])
            keys.f32(q + "generation.%s.repetition_penalty" % part, s["repetition_penalty"])
        for key, value in (("latent_dim", latent), ("codebook_dim", cb), ("hidden_size", hx),
                           ("num_attention_heads", cheads), ("head_dim", chead), ("num_hidden_layers", clayers),
                           ("sliding_window", window)):
            keys.u32(q + "codec." + key, value)
        keys.f32(q + "codec.rms_norm_eps", ceps)
        keys.f32(q + "codec.rope_theta", ctheta)
        keys.u32(q + "codec.num_quantizers", quantizers)
        keys.u32(q + "codec.num_key_value_heads", ckv)
        keys.i32s(q + "codec.upsampling_ratios", ratios)
        keys.i32s(q + "codec.upsample_rates", rates)
        return keys

    def output_file(self):
        return "Qwen3-TTS-12Hz-%s-CustomVoice-F32.gguf" % self.size_label

    def default_name(self):
        return "qwen3-tts-" + self.size_label.lower()


if __name__ == "__main__":
    sys.exit(run_family(Qwen3Tts, sys.argv[1:]))
