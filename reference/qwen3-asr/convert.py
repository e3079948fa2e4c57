#!/usr/bin/env python3
"""Converts a Qwen3-ASR checkpoint folder, as Qwen publishes it on Hugging Face
(Qwen/Qwen3-ASR-0.6B, Qwen/Qwen3-ASR-1.7B, or their -hf versions), into the F32 GGUF file of the
qwen3-asr layout, which `speech quantize` then turns into the catalogue's types.

  python3 reference/qwen3-asr/convert.py CHECKPOINT_FOLDER OUT.gguf [--repo Qwen/Qwen3-ASR-0.6B]
      [--revision COMMIT] [--name qwen3-asr-0.6b]

The folder holds config.json, model.safetensors (or shards and model.safetensors.index.json),
vocab.json, merges.txt, tokenizer_config.json (or tokenizer.json), preprocessor_config.json and
generation_config.json. Sizes are read from config.json, never assumed. The last line printed is
the pin entry of the written file.
"""
import math
import pathlib
import re
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent))

from checkpoint import (Keys, Refusal, Tensors, as_stored, config_float, config_int, decoder_layer,  # noqa: E402
                        general_keys, halved, read_checkpoint, read_json, read_merges, revision_of, size_label)
from converter import Converter, family, run_family  # noqa: E402
from gguf_file import f32, i32s, string, strings, u32  # noqa: E402

# The names the model writes for its languages, and their ISO 639 codes.
LANGUAGE_CODES = {
    "Arabic": "ar", "Cantonese": "yue", "Chinese": "zh", "Czech": "cs", "Danish": "da", "Dutch": "nl",
    "English": "en", "Filipino": "fil", "Finnish": "fi", "French": "fr", "German": "de", "Greek": "el",
    "Hindi": "hi", "Hungarian": "hu", "Indonesian": "id", "Italian": "it", "Japanese": "ja", "Korean": "ko",
    "Macedonian": "mk", "Malay": "ms", "Persian": "fa", "Polish": "pl", "Portuguese": "pt", "Romanian": "ro",
    "Russian": "ru", "Spanish": "es", "Swedish": "sv", "Thai": "th", "Turkish": "tr", "Vietnamese": "vi",
}
AUDIO_TOKEN = "<|audio_pad|>"
ASR_TEXT = "<asr_text>"
PROMPT_TOKENS = ("<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", AUDIO_TOKEN, ASR_TEXT)


def slaney_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    linear = 3.0 * hz / 200.0
    log_part = 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / (math.log(6.4) / 27.0)
    return np.where(hz >= 1000.0, log_part, linear)


def slaney_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    linear = 200.0 * mel / 3.0
    log_part = 1000.0 * np.exp((math.log(6.4) / 27.0) * (mel - 15.0))
    return np.where(mel >= 15.0, log_part, linear)


def mel_filterbank(sample_rate, n_fft, n_mels):
    """Triangular filters equally spaced on the Slaney mel scale from 0 Hz to half the sample
    rate, each scaled to unit area (Slaney normalisation): n_mels rows of n_fft/2+1 weights."""
    bins = np.linspace(0.0, sample_rate / 2.0, n_fft // 2 + 1)
    edges = slaney_hz(np.linspace(slaney_mel(0.0), slaney_mel(sample_rate / 2.0), n_mels + 2))
    bank = np.zeros((n_mels, bins.size))
    for m in range(n_mels):
        low, centre, high = edges[m], edges[m + 1], edges[m + 2]
        rising = (bins - low) / (centre - low)
        falling = (high - bins) / (high - centre)
        bank[m] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (high - low))
    return bank


def periodic_hann(n):
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def read_tokenizer(folder, vocab_size):
    """(tokens by id, merges, added ids, special ids) from vocab.json, merges.txt and the added
    tokens of tokenizer_config.json (or tokenizer.json)."""
    vocab_path = folder / "vocab.json"
    vocab = read_json(vocab_path, "vocabulary")
    by_id = {}
    for text, token_id in vocab.items():
        if isinstance(token_id, bool) or not isinstance(token_id, int) or not 0 <= token_id < vocab_size:
            raise Refusal("%s gives %r the id %r, outside the %d rows of the embedding" %
                          (vocab_path, text, token_id, vocab_size))
        if token_id in by_id:
            raise Refusal("%s gives the id %d to both %r and %r" % (vocab_path, token_id, by_id[token_id], text))
        by_id[token_id] = text
    added = {}
    config_path = folder / "tokenizer_config.json"
    source = config_path
    if config_path.exists() and "added_tokens_decoder" in read_json(config_path):
        for key, entry in read_json(config_path)["added_tokens_decoder"].items():
            if not key.isdigit() or not isinstance(entry, dict) or not isinstance(entry.get("content"), str):
                raise Refusal("%s has the added token %r without an id and a content" % (config_path, key))
            if int(key) >= vocab_size:
                raise Refusal("%s gives the added token %r the id %s, outside the %d rows of the embedding" %
                              (config_path, entry["content"], key, vocab_size))
            added[int(key)] = (entry["content"], bool(entry.get("special", False)))
    elif (folder / "tokenizer.json").exists():
        source = folder / "tokenizer.json"
        for entry in read_json(source, "tokenizer").get("added_tokens", []):
            if not isinstance(entry, dict) or not isinstance(entry.get("id"), int) or \
                    isinstance(entry.get("id"), bool) or not isinstance(entry.get("content"), str):
                raise Refusal("%s has an added token without an id and a content" % source)
            if not 0 <= entry["id"] < vocab_size:
                raise Refusal("%s gives the added token %r the id %d, outside the %d rows of the embedding" %
                              (source, entry["content"], entry["id"], vocab_size))
            added[entry["id"]] = (entry["content"], bool(entry.get("special", False)))
    else:
        raise Refusal("%s holds neither tokenizer_config.json with added_tokens_decoder nor tokenizer.json" % folder)
    for token_id, (text, _) in added.items():
        if token_id in by_id and by_id[token_id] != text:
            raise Refusal("%s gives the id %d to %r, which %s gives to %r" %
                          (source, token_id, text, vocab_path, by_id[token_id]))
        by_id[token_id] = text
    count = max(by_id) + 1 if by_id else 0
    missing = [i for i in range(count) if i not in by_id]
    if missing:
        raise Refusal("the tokenizer of %s has no token with the id %d (ids run to %d)" % (folder, missing[0], count - 1))
    if count > vocab_size:
        raise Refusal("the tokenizer of %s has %d tokens, more than the %d rows of the embedding" %
                      (folder, count, vocab_size))
    tokens = [by_id[i] for i in range(count)]
    texts = {}
    for i, t in enumerate(tokens):
        texts.setdefault(t, i)
    for needed in PROMPT_TOKENS:
        if needed not in texts or texts[needed] not in added:
            raise Refusal("the tokenizer of %s has no added token %s" % (folder, needed))
    merges = read_merges(folder / "merges.txt")
    added_ids = sorted(added)
    special_ids = sorted(i for i, (_, special) in added.items() if special)
    return tokens, merges, added_ids, special_ids, texts


def size_label_of(repo, folder, parameters):
    """(size label, the repository name the folder's path shows, if any)."""
    for text in (repo or "", str(folder)):
        found = re.search(r"Qwen3-ASR-(\d+(?:\.\d+)?B)(-hf)?", text)
        if found:
            return found.group(1), found.group(0)
    return size_label(parameters, "BM", billions_from=1e8), None


def tensor_tables(c):
    """The checkpoint's tensors the layout keeps as they are, as (its name, the layout's, the shape):
    the front end's, the convolutions', and one encoder and one decoder layer's."""
    d, hidden, channels, ffn, inter, head_dim = c.d, c.hidden, c.channels, c.ffn, c.inter, c.head_dim
    freq = halved(c.mels, 3)
    a_ = c.prefix + "audio_tower."
    front = [(a_ + "conv2d1.weight", "enc.conv.1.weight", (channels, 1, 3, 3)),
             (a_ + "conv_out.weight", "enc.conv_out.weight", (d, channels * freq)),
             (a_ + "ln_post.weight", "enc.norm.weight", (d,)),
             (a_ + "ln_post.bias", "enc.norm.bias", (d,)),
             (a_ + "proj1.weight", "proj.1.weight", (d, d)),
             (a_ + "proj1.bias", "proj.1.bias", (d,)),
             (a_ + "proj2.weight", "proj.2.weight", (hidden, d)),
             (a_ + "proj2.bias", "proj.2.bias", (hidden,))]
    convs = [(a_ + "conv2d%d.%s" % (k, part), "enc.conv.%d.%s" % (k, part), shape)
             for k in (1, 2, 3) for part, shape in (("weight", (channels, channels, 3, 3)), ("bias", (channels,)))
             if (k, part) != (1, "weight")]
    encoder_block = [("self_attn_layer_norm.weight", "attn_norm.weight", (d,)),
                     ("self_attn_layer_norm.bias", "attn_norm.bias", (d,))]
    for part, name in (("q", "attn_q"), ("k", "attn_k"), ("v", "attn_v"), ("out", "attn_out")):
        encoder_block += [("self_attn.%s_proj.weight" % part, name + ".weight", (d, d)),
                          ("self_attn.%s_proj.bias" % part, name + ".bias", (d,))]
    encoder_block += [("final_layer_norm.weight", "ffn_norm.weight", (d,)),
                      ("final_layer_norm.bias", "ffn_norm.bias", (d,)),
                      ("fc1.weight", "ffn_up.weight", (ffn, d)), ("fc1.bias", "ffn_up.bias", (ffn,)),
                      ("fc2.weight", "ffn_down.weight", (d, ffn)), ("fc2.bias", "ffn_down.bias", (d,))]
    decoder_block = decoder_layer(hidden, c.nh * head_dim, c.nkv * head_dim, inter, head_dim=head_dim)
    return front, convs, encoder_block, decoder_block


@family
class Qwen3Asr(Converter):
    architecture = "qwen3-asr"
    model_types = ("qwen3_asr",)
    description = "Convert a Qwen3-ASR checkpoint folder to the qwen3-asr GGUF layout."
    checkpoint_help = "the folder as published (config.json, model.safetensors, ...)"
    name_help = "catalogue name for the pin line (default: qwen3-asr-<size>)"
    repo_help = "the Hugging Face repository it came from (default: from the folder name)"

    def read_config(self):
        folder = self.folder = pathlib.Path(self.args.checkpoint)
        if not folder.is_dir():
            raise Refusal("%s is not a checkpoint folder" % folder)

        config_path = folder / "config.json"
        config = read_json(config_path)
        if "thinker_config" in config:
            thinker, self.prefix = config["thinker_config"], "thinker."
            where = "%s (thinker_config)" % config_path
        else:
            thinker, self.prefix, where = config, "", str(config_path)
        if not isinstance(thinker, dict) or not isinstance(thinker.get("audio_config"), dict) or \
                not isinstance(thinker.get("text_config"), dict):
            raise Refusal("%s has no audio_config and text_config" % where)
        self.thinker, self.where = thinker, where
        audio, text = thinker["audio_config"], thinker["text_config"]
        aw, tw = where + " audio_config", where + " text_config"
        self.text = text

        self.mels = mels = config_int(audio, "num_mel_bins", aw)
        self.d = d = config_int(audio, "d_model", aw)
        self.heads = heads = config_int(audio, "encoder_attention_heads", aw)
        self.ffn = config_int(audio, "encoder_ffn_dim", aw)
        self.layers = config_int(audio, "encoder_layers", aw)
        self.channels = config_int(audio, "downsample_hidden_size", aw)
        out_dim = config_int(audio, "output_dim", aw)
        self.n_window = n_window = config_int(audio, "n_window", aw)
        self.n_window_infer = n_window_infer = config_int(audio, "n_window_infer", aw)
        if d % heads or d % 2 or d < 4:
            raise Refusal("%s gives d_model %d, which is not an even multiple of encoder_attention_heads %d of at "
                          "least 4" % (aw, d, heads))
        if n_window_infer % (2 * n_window):
            raise Refusal("%s gives n_window_infer %d, which is not a multiple of 2 * n_window (%d)" %
                          (aw, n_window_infer, 2 * n_window))
        activation = audio.get("activation_function", "gelu")
        if activation != "gelu":
            raise Refusal("%s gives activation_function %r, where the layout runs gelu" % (aw, activation))

        self.hidden = hidden = config_int(text, "hidden_size", tw)
        self.inter = config_int(text, "intermediate_size", tw)
        self.dec_layers = config_int(text, "num_hidden_layers", tw)
        self.nh = nh = config_int(text, "num_attention_heads", tw)
        self.nkv = nkv = config_int(text, "num_key_value_heads", tw)
        self.head_dim = head_dim = config_int(text, "head_dim", tw) if "head_dim" in text else hidden // nh
        self.vocab = config_int(text, "vocab_size", tw)
        self.positions = positions = config_int(text, "max_position_embeddings", tw)
        self.eps = config_float(text, "rms_norm_eps", tw, low=0.0, high=1.0)
        self.theta = config_float(text, "rope_theta", tw, low=1.0,
                                  default=(text.get("rope_parameters") or {}).get("rope_theta"))
        if nh % nkv:
            raise Refusal("%s gives num_attention_heads %d, not a multiple of num_key_value_heads %d" % (tw, nh, nkv))
        if head_dim % 2:
            raise Refusal("%s gives head_dim %d, which is odd" % (tw, head_dim))
        if text.get("hidden_act", "silu") != "silu":
            raise Refusal("%s gives hidden_act %r, where the layout runs silu" % (tw, text.get("hidden_act")))
        # The three position axes of the multimodal RoPE are equal for audio and text, so the
        # decoder's plain RoPE is the same; another scaling is not.
        scaling = text.get("rope_scaling") or {}
        kind = scaling.get("rope_type", scaling.get("type", "default")) if isinstance(scaling, dict) else scaling
        if kind not in ("default", "mrope"):
            raise Refusal("%s gives rope_scaling of the type %r, where the layout's decoder runs plain RoPE" %
                          (tw, kind))
        if text.get("attention_bias", False):
            raise Refusal("%s sets attention_bias, where the layout's decoder has no attention biases" % tw)
        if out_dim != hidden:
            raise Refusal("%s gives output_dim %d, which is not the decoder's hidden_size %d" % (aw, out_dim, hidden))

        feature_path = folder / "preprocessor_config.json"
        features = read_json(feature_path)
        self.n_fft = n_fft = config_int(features, "n_fft", str(feature_path))
        self.hop = config_int(features, "hop_length", str(feature_path))
        # The publisher's file leaves the rate to the feature extractor, which runs at 16 kHz.
        self.rate = config_int(features, "sampling_rate", str(feature_path)) if "sampling_rate" in features else 16000
        if config_int(features, "feature_size", str(feature_path)) != mels:
            raise Refusal("%s gives feature_size %d, where %s gives num_mel_bins %d" %
                          (feature_path, features["feature_size"], aw, mels))
        if n_fft % 2:
            raise Refusal("%s gives n_fft %d, which is odd" % (feature_path, n_fft))

        names = config.get("support_languages")
        if not isinstance(names, list) or not names:
            raise Refusal("%s lists no support_languages" % config_path)
        unknown = [n for n in names if n not in LANGUAGE_CODES]
        if unknown:
            raise Refusal("%s lists the language %r, which has no known ISO 639 code" % (config_path, unknown[0]))
        self.languages = sorted({LANGUAGE_CODES[n]: n for n in names}.items())

        self.generation_path = generation_path = folder / "generation_config.json"
        generation = read_json(generation_path)
        eos = generation.get("eos_token_id")
        eos = [eos] if isinstance(eos, int) and not isinstance(eos, bool) else eos
        if not isinstance(eos, list) or not eos:
            raise Refusal("%s gives no eos_token_id" % generation_path)
        self.eos = eos
        # The generation config's limit of new tokens, within the positions; without one the engine
        # sizes the limit to each piece's audio.
        self.max_new = None
        if "max_new_tokens" in generation:
            self.max_new = min(config_int(generation, "max_new_tokens", str(generation_path)), positions - 1)
            if self.max_new < 1:
                raise Refusal("%s gives max_position_embeddings %d, which leaves no position to generate in" %
                              (tw, positions))

    def read_tokenizer(self):
        self.tokens, self.merges, self.added_ids, self.special_ids, texts = read_tokenizer(self.folder, self.vocab)
        for e in self.eos:
            if isinstance(e, bool) or not isinstance(e, int) or not 0 <= e < len(self.tokens):
                raise Refusal("%s gives the eos id %r, which is none of the tokenizer's tokens" %
                              (self.generation_path, e))
        audio_id = self.thinker.get("audio_token_id")
        if audio_id is not None and audio_id != texts[AUDIO_TOKEN]:
            raise Refusal("%s gives audio_token_id %r, where the tokenizer's %s is %d" %
                          (self.where, audio_id, AUDIO_TOKEN, texts[AUDIO_TOKEN]))

    def plan_tensors(self):
        self.stored, _, _ = read_checkpoint(self.folder)
        t = Tensors(self.stored, str(self.folder))
        hidden, vocab, n_fft, mels, rate = self.hidden, self.vocab, self.n_fft, self.mels, self.rate
        a_ = self.prefix + "audio_tower."
        m_ = self.prefix + "model."
        front, convs, encoder_block, decoder_block = tensor_tables(self)
        out = [("frontend.window", (n_fft,), lambda: periodic_hann(n_fft)),
               ("frontend.filterbank", (mels, n_fft // 2 + 1), lambda: mel_filterbank(rate, n_fft, mels))]
        out += as_stored(t, front)
        embed = t.take(m_ + "embed_tokens.weight", (vocab, hidden))
        out.append(("dec.token_embd", (vocab, hidden), embed.numpy))
        head_name = self.prefix + "lm_head.weight"
        if t.has(head_name):
            # A tied head is the embedding whatever the stored copy holds; an untied one that differs
            # was trained apart and is kept as its own table.
            head = t.take(head_name, (vocab, hidden))
            if not self.text.get("tie_word_embeddings", False) and not np.array_equal(head.numpy(), embed.numpy()):
                out.append(("dec.output", (vocab, hidden), head.numpy))
        out += as_stored(t, convs)
        for i in range(self.layers):
            out += as_stored(t, encoder_block, a_ + "layers.%d." % i, "enc.blk.%d." % i)
        for i in range(self.dec_layers):
            out += as_stored(t, decoder_block, m_ + "layers.%d." % i, "dec.blk.%d." % i)
        out += as_stored(t, [(m_ + "norm.weight", "dec.norm", (hidden,))])
        t.check_all_taken()
        return out

    def keys(self, tensors):
        a, folder = self.args, self.folder
        parameters = sum(int(np.prod(x.shape, dtype=np.int64)) for x in self.stored.values())
        size, shown = size_label_of(a.repo, folder.resolve(), parameters)
        self.size = size
        repo = a.repo or "Qwen/" + (shown or "Qwen3-ASR-%s" % size)
        if not re.fullmatch(r"[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", repo):
            raise Refusal("the repository %r is not OWNER/NAME" % repo)
        revision = self.revision = revision_of(folder, a.revision)
        self.wrote = "%d tensors, %s, revision %s" % (len(tensors), repo, revision)
        url = "https://huggingface.co/" + repo
        rate, q = self.rate, "qwen3-asr."
        keys = Keys()
        general_keys(keys, "qwen3-asr", 1, "0.8.0", repo.split("/")[1], repo.split("/")[0], "Qwen3-ASR", size,
                     "apache-2.0", url, revision)
        family = [
            ("speech.task", string("recognition")),
            ("speech.language_use", string("steers")),
            ("speech.sample_rate", u32(rate)),
            ("general.languages", strings(code for code, _ in self.languages)),
            (q + "language_names", strings(name for _, name in self.languages)),
            (q + "frontend.n_fft", u32(self.n_fft)),
            (q + "frontend.n_mels", u32(self.mels)),
            (q + "frontend.hop_length", u32(self.hop)),
            # log10 of the mel power floored at 1e-10, clipped 8 below the loudest, then (x + 4) / 4.
            (q + "frontend.log_floor", f32(1e-10)),
            (q + "frontend.dynamic_range", f32(8.0)),
            (q + "frontend.log_offset", f32(4.0)),
            (q + "frontend.log_divisor", f32(4.0)),
            # Half a second at least, twenty minutes at most per piece; cuts are searched 5 s either
            # side for the quietest 100 ms.
            (q + "audio.min_samples", u32(rate // 2)),
            (q + "audio.max_samples", u32(rate * 1200)),
            (q + "audio.split_search_samples", u32(rate * 5)),
            (q + "audio.split_window_samples", u32(rate // 10)),
            (q + "encoder.d_model", u32(self.d)),
            (q + "encoder.num_heads", u32(self.heads)),
            (q + "encoder.ffn_dim", u32(self.ffn)),
            (q + "encoder.num_layers", u32(self.layers)),
            (q + "encoder.chunk_frames", u32(2 * self.n_window)),
            (q + "encoder.window_frames", u32(self.n_window_infer)),
            (q + "encoder.norm_eps", f32(1e-5)),
            (q + "encoder.max_timescale", f32(10000.0)),
            (q + "decoder.hidden_size", u32(self.hidden)),
            (q + "decoder.intermediate_size", u32(self.inter)),
            (q + "decoder.num_hidden_layers", u32(self.dec_layers)),
            (q + "decoder.num_attention_heads", u32(self.nh)),
            (q + "decoder.num_key_value_heads", u32(self.nkv)),
            (q + "decoder.head_dim", u32(self.head_dim)),
            (q + "decoder.rms_norm_eps", f32(self.eps)),
            (q + "decoder.rope_theta", f32(self.theta)),
            (q + "decoder.vocab_size", u32(self.vocab)),
            (q + "decoder.max_position_embeddings", u32(self.positions)),
            (q + "prompt.before_context", string("<|im_start|>system\n")),
            (q + "prompt.before_audio", string("<|im_end|>\n<|im_start|>user\n<|audio_start|>")),
            (q + "prompt.after_audio", string("<|audio_end|><|im_end|>\n<|im_start|>assistant\n")),
            (q + "prompt.language_prefix", string("language ")),
            (q + "output.repetition_threshold", u32(20)),
            (q + "output.repetition_max_period", u32(20)),
            (q + "tokenizer.tokens", strings(self.tokens)),
            (q + "tokenizer.merges", strings(self.merges)),
            (q + "tokenizer.added_ids", i32s(self.added_ids)),
            (q + "tokenizer.special_ids", i32s(self.special_ids)),
            (q + "prompt.asr_text", string(ASR_TEXT)),
            (q + "prompt.audio_token", string(AUDIO_TOKEN)),
            (q + "generation.eos_ids", i32s(self.eos)),
        ]
        if self.max_new is not None:
            family.append((q + "generation.max_new_tokens", u32(self.max_new)))
        keys.extend(family)
        return keys

    def default_name(self):
        return "qwen3-asr-" + self.size.lower()


if __name__ == "__main__":
    sys.exit(run_family(Qwen3Asr, sys.argv[1:]))
