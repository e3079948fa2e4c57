#!/usr/bin/env python3
"""Converts a NeMo FastConformer transducer checkpoint (TDT or RNN-T; the `.nemo` archive NVIDIA
publishes, e.g. nvidia/parakeet-tdt-0.6b-v3, or the folder it unpacks to) into the F32 GGUF file
of the fastconformer layout, which `speech quantize` then turns into the catalogue's types.

  python3 reference/fastconformer/convert.py parakeet-tdt-0.6b-v3.nemo OUT.gguf
      [--repo nvidia/parakeet-tdt-0.6b-v3] [--revision COMMIT] [--name parakeet-tdt-0.6b-v3]
      [--languages bg,cs,...] [--license cc-by-4.0]

The archive holds model_config.yaml, model_weights.ckpt (a PyTorch state dict, loaded with
weights_only) and the SentencePiece tokenizer model. Sizes come from model_config.yaml and are
checked against every tensor. The batch norm after each depthwise convolution is folded into it.
The last line printed is the pin entry of the written file.
"""
import math
import pathlib
import re
import sys
import tarfile
import unicodedata

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent))

from checkpoint import Keys, Refusal, config_float, config_int, halved, revision_of, size_label  # noqa: E402
from safetensors import Taken  # noqa: E402
from converter import Converter, family, run_family  # noqa: E402
from archives import MAX_EXPANSION, check_torch_zip, open_tar, tar_faults  # noqa: E402
from files import limit_of, open_regular, read_bytes  # noqa: E402
from gguf_file import boolean, f32, i32s, string, strings, u32  # noqa: E402

WORD = "\u2581"
# Languages of the published checkpoints, by the archive's name.
KNOWN_LANGUAGES = {
    "parakeet-tdt-0.6b-v2": ["en"],
    "parakeet-tdt-0.6b-v3": ["bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it", "lt", "lv",
                             "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"],
    "parakeet-tdt_ctc-0.6b-ja": ["ja"],
    "reazonspeech-nemo-v2": ["ja"],
}
CATALOGUE_NAMES = {"reazonspeech-nemo-v2": "reazonspeech-v2"}
REPOSITORIES = {"reazonspeech-nemo-v2": "reazon-research/reazonspeech-nemo-v2"}
LICENSES = {"reazonspeech-nemo-v2": "apache-2.0"}


# A .nemo archive holds a few files; more members than this is not one.
MAX_MEMBERS = 4096


class Archive:
    """The members of a .nemo archive (a TAR) or of the folder it was unpacked to, by base name.
    A member is read only within the size its header declares, and a header may declare only what
    the archive can hold."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.members = {}
        if self.path.is_dir():
            for p in self.path.rglob("*"):
                if p.is_file():
                    self.members.setdefault(p.name, p)
            self.tar = None
            return
        self.file, size = open_regular(self.path)
        # A compressed archive's members (their extended headers too) may declare only what it
        # can unpack to, so that nothing is inflated past that before it is refused.
        with tar_faults(self.path):
            compressed = self.file.read(6)[:3] in (b"\x1f\x8b\x08", b"BZh", b"\xfd7z")
            self.file.seek(0)
            self.tar = open_tar(self.file, self.path)
            declared = 0
            for count, m in enumerate(self.tar, 1):
                if count > MAX_MEMBERS:
                    raise Refusal("%s holds more than %d members, which is not a .nemo archive" % (self.path, MAX_MEMBERS))
                if not m.isfile():
                    continue
                declared += m.size
                if not compressed and m.offset_data + m.size > size:
                    raise Refusal("%s declares %d bytes for %s, more than the archive holds" % (self.path, m.size, m.name))
                whole = declared + getattr(self.tar, "extended_bytes", 0)
                if compressed and whole > MAX_EXPANSION * size:
                    raise Refusal("%s declares %d bytes of members, more than %d times the %d bytes of the archive" %
                                  (self.path, whole, MAX_EXPANSION, size))
                self.members.setdefault(pathlib.PurePosixPath(m.name).name, m)

    def find(self, name):
        return name in self.members

    def open(self, name):
        """A seekable reader of one member, without copying it into memory first."""
        member = self.members.get(name)
        if member is None:
            raise Refusal("%s holds no %s" % (self.path, name))
        if self.tar is None:
            return open_regular(member)[0]
        try:
            return self.tar.extractfile(member)
        except (OSError, tarfile.TarError, EOFError) as e:
            raise Refusal("cannot read %s from %s: %s" % (name, self.path, e))

    def size(self, name):
        member = self.members[name]
        return member.stat().st_size if self.tar is None else member.size

    def read(self, name, role):
        """One member whole, refused above the limit of its role."""
        limit = limit_of(role)
        member = self.members.get(name)
        if member is None:
            raise Refusal("%s holds no %s" % (self.path, name))
        if self.tar is None:
            return read_bytes(member, role)
        if member.size > limit:
            raise Refusal("%s declares %d bytes for %s, more than the %d a file of its kind may hold" %
                          (self.path, member.size, name, limit))
        try:
            data = self.tar.extractfile(member).read(member.size)
        except (OSError, tarfile.TarError, EOFError) as e:
            raise Refusal("cannot read %s from %s: %s" % (name, self.path, e))
        if len(data) != member.size:
            raise Refusal("%s ends inside %s, which it declares %d bytes long" % (self.path, name, member.size))
        return data


def load_state(archive):
    import torch  # Debian's python3-torch, only for the pickled state dict

    try:
        with archive.open("model_weights.ckpt") as f:
            check_torch_zip(f, archive.size("model_weights.ckpt"), "model_weights.ckpt of %s" % archive.path)
            state = torch.load(f, map_location="cpu", weights_only=True)
    except Refusal:
        raise
    except Exception as e:  # the unpickler raises many kinds
        raise Refusal("model_weights.ckpt of %s is not a readable PyTorch state dict: %s" % (archive.path, e))
    if isinstance(state, dict) and "state_dict" in state and isinstance(state["state_dict"], dict):
        state = state["state_dict"]
    if not isinstance(state, dict):
        raise Refusal("model_weights.ckpt of %s does not hold a state dict" % archive.path)
    floats = (torch.float32, torch.float16, torch.bfloat16, torch.float64)
    out = {}
    for name, value in state.items():
        if not isinstance(value, torch.Tensor):
            raise Refusal("model_weights.ckpt of %s holds %s, which is not a tensor" % (archive.path, name))
        if name.endswith("num_batches_tracked"):
            continue
        if value.dtype not in floats:
            raise Refusal("model_weights.ckpt of %s stores %s as %s, where the converter reads float32, float16, "
                          "bfloat16 or float64" % (archive.path, name, str(value.dtype).replace("torch.", "")))
        out[name] = value
    return out


class State(Taken):
    """The .nemo's state dict (PyTorch tensors), each taken once as float32."""

    def __init__(self, tensors, where):
        super().__init__({name: value.shape for name, value in tensors.items()}, where)
        self.tensors = tensors

    def take(self, name, shape):
        self.claim(name, shape)
        return self.tensors[name].float().numpy().astype(np.float32)


def sentencepiece_class():
    """The protobuf message class of a SentencePiece model, built from its message layout:
    ModelProto.pieces = 1, each {piece = 1, score = 2, type = 3}."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    fdp = descriptor_pb2.FileDescriptorProto(name="tovami_sentencepiece.proto", package="tovami_sp")
    piece = fdp.message_type.add(name="Piece")
    F = descriptor_pb2.FieldDescriptorProto
    piece.field.add(name="piece", number=1, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    piece.field.add(name="score", number=2, type=F.TYPE_FLOAT, label=F.LABEL_OPTIONAL)
    piece.field.add(name="type", number=3, type=F.TYPE_INT32, label=F.LABEL_OPTIONAL)
    model = fdp.message_type.add(name="Model")
    model.field.add(name="pieces", number=1, type=F.TYPE_MESSAGE, label=F.LABEL_REPEATED, type_name=".tovami_sp.Piece")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    descriptor = pool.FindMessageTypeByName("tovami_sp.Model")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def sentencepiece_pieces(data, where):
    """(pieces, types) of a SentencePiece model; type 2 is the unknown piece."""
    message = sentencepiece_class()()
    try:
        message.ParseFromString(data)
    except Exception as e:  # protobuf's DecodeError and friends
        raise Refusal("%s is not a SentencePiece model: %s" % (where, e))
    if not message.pieces:
        raise Refusal("%s is not a SentencePiece model: it holds no pieces" % where)
    return [p.piece for p in message.pieces], [p.type or 1 for p in message.pieces]


def tokenizer_member(archive, config):
    named = ((config.get("tokenizer") or {}).get("model_path") or "")
    base = pathlib.PurePosixPath(str(named).replace("nemo:", "")).name
    if base and archive.find(base):
        return base
    found = sorted(n for n in archive.members if n.endswith("tokenizer.model"))
    if not found:
        raise Refusal("%s holds no SentencePiece tokenizer model (tokenizer.model_path is %r)" % (archive.path, named))
    return found[0]


def name_parts(name, parameters):
    """(basename, size label, finetune, version) of a repository name as GGUF's naming convention
    splits it, e.g. parakeet-tdt-0.6b-v3 -> parakeet-tdt, 0.6B, -, v3; without a size in the name,
    the size is counted from the parameters."""
    version = ""
    found = re.fullmatch(r"(.+)-(v\d+(?:\.\d+)*)", name)
    if found:
        name, version = found.group(1), found.group(2)
    found = re.fullmatch(r"(.+?)-(\d+(?:\.\d+)?)([bBmMkK])(?:-(.+))?", name)
    if found:
        return found.group(1), found.group(2) + found.group(3).upper(), found.group(4) or "", version
    return name, size_label(parameters), "", version


def section(config, key, where):
    value = config.get(key)
    if not isinstance(value, dict):
        raise Refusal("%s has no %s section" % (where, key))
    return value


def tensor_tables(c, joint_out):
    """The checkpoint's tensors the layout keeps as they are, as (its name, the layout's, the shape,
    and the layout's shape where a size-1 axis is dropped): the front end's, subsampling's and
    joint's (`joint_out` the joint's last linear layer, numbered by the NeMo version), one encoder
    layer's norms and positional terms, its linear weights and their biases, and each LSTM
    layer's."""
    d, heads, mels, n_fft, channels, ff = c.d, c.heads, c.mels, c.n_fft, c.channels, c.ff
    P, J, blank, outputs = c.P, c.J, c.blank, c.outputs
    e = "encoder.pre_encode."
    front = [("preprocessor.featurizer.fb", "frontend.filterbank", (1, mels, n_fft // 2 + 1), (mels, n_fft // 2 + 1)),
             (e + "conv.0.weight", "sub.conv.0.weight", (channels, 1, 3, 3)),
             (e + "conv.0.bias", "sub.conv.0.bias", (channels,)),
             (e + "out.weight", "sub.out.weight", (d, channels * halved(mels, c.stages))),
             (e + "out.bias", "sub.out.bias", (d,)),
             ("decoder.prediction.embed.weight", "pred.embed.weight", (blank + 1, P)),
             ("joint.enc.weight", "joint.enc.weight", (J, d)),
             ("joint.enc.bias", "joint.enc.bias", (J,)),
             ("joint.pred.weight", "joint.pred.weight", (J, P)),
             ("joint.pred.bias", "joint.pred.bias", (J,)),
             (joint_out + "weight", "joint.out.weight", (outputs, J)),
             (joint_out + "bias", "joint.out.bias", (outputs,))]
    for s in range(1, c.stages):
        front += [(e + "conv.%d.weight" % (3 * s - 1), "sub.conv.%d.dw.weight" % s, (channels, 1, 3, 3)),
                  (e + "conv.%d.bias" % (3 * s - 1), "sub.conv.%d.dw.bias" % s, (channels,)),
                  (e + "conv.%d.weight" % (3 * s), "sub.conv.%d.pw.weight" % s, (channels, channels, 1, 1),
                   (channels, channels)),
                  (e + "conv.%d.bias" % (3 * s), "sub.conv.%d.pw.bias" % s, (channels,))]
    norms = []
    for source, norm in (("norm_feed_forward1", "ff1_norm"), ("norm_feed_forward2", "ff2_norm"),
                         ("norm_self_att", "attn_norm"), ("norm_conv", "conv_norm"), ("norm_out", "out_norm")):
        norms += [(source + ".weight", norm + ".weight", (d,)), (source + ".bias", norm + ".bias", (d,))]
    norms += [("self_attn.linear_pos.weight", "attn_pos.weight", (d, d)),
              ("self_attn.pos_bias_u", "attn_pos_bias_u", (heads, d // heads)),
              ("self_attn.pos_bias_v", "attn_pos_bias_v", (heads, d // heads))]
    attention = (("self_attn.linear_q", "attn_q"), ("self_attn.linear_k", "attn_k"),
                 ("self_attn.linear_v", "attn_v"), ("self_attn.linear_out", "attn_out"))
    linear, biases = [], []
    for n in (1, 2):
        linear += [("feed_forward%d.linear1.weight" % n, "ff%d_up.weight" % n, (ff, d)),
                   ("feed_forward%d.linear2.weight" % n, "ff%d_down.weight" % n, (d, ff))]
        biases += [("feed_forward%d.linear1.bias" % n, "ff%d_up.bias" % n, (ff,)),
                   ("feed_forward%d.linear2.bias" % n, "ff%d_down.bias" % n, (d,))]
    linear += [(source + ".weight", name + ".weight", (d, d)) for source, name in attention]
    biases += [(source + ".bias", name + ".bias", (d,)) for source, name in attention]
    lstm = "decoder.prediction.dec_rnn.lstm."
    lstms = [[(lstm + "weight_ih_l%d" % k, "pred.lstm.%d.ih.weight" % k, (4 * P, P)),
              (lstm + "weight_hh_l%d" % k, "pred.lstm.%d.hh.weight" % k, (4 * P, P))] for k in range(c.R)]
    return front, norms, linear, biases, lstms


@family
class FastConformer(Converter):
    architecture = "fastconformer"
    layout_files = ("model_config.yaml",)
    file_suffixes = (".nemo",)
    description = "Convert a NeMo FastConformer transducer (.nemo) to the fastconformer GGUF layout."
    checkpoint_help = "the .nemo archive, or the folder it unpacks to"
    name_help = "catalogue name for the pin line (default: from the archive name)"
    repo_help = "the Hugging Face repository (default: nvidia/<archive name>)"

    @classmethod
    def add_arguments(cls, ap):
        ap.add_argument("--languages", help="comma-separated ISO 639 codes (default: known for published names)")
        ap.add_argument("--license", help="licence of the weights (default: cc-by-4.0)")

    def read_config(self):
        a = self.args
        import yaml  # Debian's python3-yaml

        archive = Archive(a.checkpoint)
        stem = archive.path.stem if archive.path.suffix == ".nemo" else archive.path.name
        cwhere = "model_config.yaml of %s" % archive.path
        try:
            config = yaml.safe_load(archive.read("model_config.yaml", "config").decode("utf-8"))
        except (yaml.YAMLError, UnicodeDecodeError) as e:
            raise Refusal("%s is not YAML: %s" % (cwhere, e))
        except RecursionError:
            raise Refusal("%s is not YAML this converter reads: it nests too deep" % cwhere)
        if not isinstance(config, dict):
            raise Refusal("%s does not hold a mapping" % cwhere)

        pre = section(config, "preprocessor", cwhere)
        pw = cwhere + " preprocessor"
        rate = config_int(pre, "sample_rate", pw)
        n_fft = config_int(pre, "n_fft", pw)
        mels = config_int(pre, "features", pw)
        hop = int(config_float(pre, "window_stride", pw, low=0.0) * rate)
        win = int(config_float(pre, "window_size", pw, low=0.0) * rate)
        if not 1 <= win <= n_fft or hop < 1 or n_fft % 2:
            raise Refusal("%s gives a window of %d and a hop of %d samples for n_fft %d, where the window must be 1 to "
                          "n_fft long, the hop at least 1 and n_fft even" % (pw, win, hop, n_fft))
        for key, wanted in (("normalize", "per_feature"), ("window", "hann"), ("log", True), ("mag_power", 2.0),
                            ("log_zero_guard_type", "add")):
            if key in pre and pre[key] != wanted:
                raise Refusal("%s gives %s %r, where the layout's front end does %r" % (pw, key, pre[key], wanted))
        if "preemph" not in pre:
            preemph = 0.97  # the preprocessor's own default
        elif pre["preemph"] is None:
            preemph = 0.0
        else:
            preemph = config_float(pre, "preemph", pw, low=0.0, high=1.0)
        guard = pre.get("log_zero_guard_value", 2.0 ** -24)
        guard = 2.0 ** -24 if guard == "tiny" or guard is None else float(guard)

        enc = section(config, "encoder", cwhere)
        ew = cwhere + " encoder"
        feat_in = config_int(enc, "feat_in", ew)
        if feat_in != mels:
            raise Refusal("%s gives feat_in %d, where the preprocessor makes %d features" % (ew, feat_in, mels))
        layers = config_int(enc, "n_layers", ew)
        d = config_int(enc, "d_model", ew)
        heads = config_int(enc, "n_heads", ew)
        kernel = config_int(enc, "conv_kernel_size", ew)
        if d % heads or d % 2 or kernel % 2 == 0:
            raise Refusal("%s gives d_model %d, n_heads %d and conv_kernel_size %d, where d_model must be an even multiple "
                          "of n_heads and the kernel odd" % (ew, d, heads, kernel))
        if enc.get("subsampling", "dw_striding") != "dw_striding":
            raise Refusal("%s gives subsampling %r, where the layout has dw_striding" % (ew, enc.get("subsampling")))
        factor = config_int(enc, "subsampling_factor", ew, low=2)
        stages = int(round(math.log2(factor)))
        if 2 ** stages != factor:
            raise Refusal("%s gives subsampling_factor %d, which is not a power of two" % (ew, factor))
        channels = enc.get("subsampling_conv_channels", -1)
        channels = d if channels in (-1, None) else config_int(enc, "subsampling_conv_channels", ew)
        ff_factor = enc.get("ff_expansion_factor", 4)
        ff = int(d * ff_factor)
        if enc.get("feat_out", -1) not in (-1, None, d):
            raise Refusal("%s gives feat_out %r, where the layout's encoder ends at d_model" % (ew, enc.get("feat_out")))
        if enc.get("conv_norm_type", "batch_norm") != "batch_norm":
            raise Refusal("%s gives conv_norm_type %r, where the layout folds a batch norm" % (ew, enc["conv_norm_type"]))
        if enc.get("conv_context_size") not in (None, [(kernel - 1) // 2, (kernel - 1) // 2]):
            raise Refusal("%s gives conv_context_size %r, where the layout's convolution is centred" %
                          (ew, enc.get("conv_context_size")))
        attention = enc.get("self_attention_model", "rel_pos")
        context = enc.get("att_context_size") or [-1, -1]
        if attention not in ("rel_pos", "rel_pos_local_attn"):
            raise Refusal("%s gives self_attention_model %r, where the layout has rel_pos and rel_pos_local_attn" %
                          (ew, attention))
        if attention == "rel_pos" and list(context) != [-1, -1]:
            raise Refusal("%s limits rel_pos attention to %r, where the layout's rel_pos attention is full" % (ew, context))
        if attention == "rel_pos_local_attn" and (len(context) != 2 or context[0] != context[1] or context[0] < 1):
            raise Refusal("%s gives att_context_size %r, where local attention needs one width on both sides" %
                          (ew, context))
        use_bias = bool(enc.get("use_bias", True))
        xscale = math.sqrt(d) if enc.get("xscaling", True) else 1.0

        dec = section(config, "decoder", cwhere)
        pred_net = section(dec, "prednet", cwhere + " decoder")
        P = config_int(pred_net, "pred_hidden", cwhere + " decoder prednet")
        R = config_int(pred_net, "pred_rnn_layers", cwhere + " decoder prednet")
        if pred_net.get("rnn_hidden_size", -1) not in (-1, None, P):
            raise Refusal("%s decoder prednet gives rnn_hidden_size %r, where the layout's LSTM is pred_hidden wide" %
                          (cwhere, pred_net.get("rnn_hidden_size")))
        if dec.get("normalization_mode") is not None:
            raise Refusal("%s decoder gives normalization_mode %r, where the layout's LSTM has none" %
                          (cwhere, dec.get("normalization_mode")))
        joint = section(config, "joint", cwhere)
        J = config_int(section(joint, "jointnet", cwhere + " joint"), "joint_hidden", cwhere + " joint jointnet")
        if joint["jointnet"].get("activation", "relu") != "relu":
            raise Refusal("%s joint gives activation %r, where the layout's joint runs relu" %
                          (cwhere, joint["jointnet"].get("activation")))
        extra = joint.get("num_extra_outputs", 0) or 0
        durations = (config.get("model_defaults") or {}).get("tdt_durations") or \
            (config.get("decoding") or {}).get("durations") or []
        if extra and len(durations) != extra:
            raise Refusal("%s gives %d extra joint outputs but the durations %r" % (cwhere, extra, durations))
        if any(isinstance(x, bool) or not isinstance(x, int) or x < 0 for x in durations):
            raise Refusal("%s gives the durations %r, where each is a whole number of at least 0" % (cwhere, durations))
        kind = "tdt" if extra else "rnnt"
        decoding = config.get("decoding") or {}
        max_symbols = (decoding.get("greedy") or {}).get("max_symbols") or 10

        self.archive, self.stem, self.cwhere, self.config, self.rate = archive, stem, cwhere, config, rate
        self.n_fft, self.mels, self.hop, self.win, self.preemph, self.guard = n_fft, mels, hop, win, preemph, guard
        self.enc, self.ew, self.layers, self.d, self.heads, self.kernel = enc, ew, layers, d, heads, kernel
        self.factor, self.stages, self.channels, self.ff, self.attention = factor, stages, channels, ff, attention
        self.context, self.use_bias, self.xscale, self.dec, self.P, self.R = context, use_bias, xscale, dec, P, R
        self.J, self.extra, self.durations, self.kind, self.decoding = J, extra, durations, kind, decoding
        self.max_symbols = max_symbols

    def read_tokenizer(self):
        archive, cwhere, config, dec, extra = self.archive, self.cwhere, self.config, self.dec, self.extra
        member = tokenizer_member(archive, config)
        pieces, types = sentencepiece_pieces(archive.read(member, "vocabulary"), "%s of %s" % (member, archive.path))
        unknown = [i for i, t in enumerate(types) if t == 2]
        if len(unknown) != 1:
            raise Refusal("%s of %s has %d unknown pieces, where one is needed" % (member, archive.path, len(unknown)))
        blank = len(pieces)
        vocab_size = dec.get("vocab_size", blank)
        if vocab_size != blank:
            raise Refusal("%s decoder gives vocab_size %r, where the tokenizer has %d pieces" % (cwhere, vocab_size, blank))
        outputs = blank + 1 + extra
        self.pieces, self.unknown, self.blank, self.outputs = pieces, unknown, blank, outputs

    def plan_tensors(self):
        archive, win, layers, d, kernel = self.archive, self.win, self.layers, self.d, self.kernel
        use_bias, P = self.use_bias, self.P
        state = State(load_state(archive), "model_weights.ckpt of %s" % archive.path)
        out = []

        def put(name, shape, value):
            value = np.asarray(value, dtype=np.float32)
            if tuple(value.shape) != tuple(shape):
                raise AssertionError(name)
            out.append((name, tuple(shape), lambda v=value: v))

        def stored(table, source_prefix="", layout_prefix=""):
            for source, name, shape, *view in table:
                layout = view[0] if view else shape
                put(layout_prefix + name, layout, state.take(source_prefix + source, shape).reshape(layout))

        fr = "preprocessor.featurizer."
        if state.has(fr + "window"):
            put("frontend.window", (win,), state.take(fr + "window", (win,)))
        else:
            put("frontend.window", (win,), 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / max(1, win - 1)))
        joint_out = "joint.joint_net.2." if state.has("joint.joint_net.2.weight") else "joint.joint_net.1."
        front, norms, linear, biases, lstms = tensor_tables(self, joint_out)
        stored(front)
        for i in range(layers):
            L, b = "encoder.layers.%d." % i, "blk.%d." % i
            stored(norms, L, b)
            # The batch norm (running statistics) folded into the depthwise convolution before it.
            dw = state.take(L + "conv.depthwise_conv.weight", (d, 1, kernel)).reshape(d, kernel)
            dw_bias = state.take(L + "conv.depthwise_conv.bias", (d,)) if use_bias else np.zeros(d, np.float32)
            bn = L + "conv.batch_norm."
            gamma, beta = state.take(bn + "weight", (d,)), state.take(bn + "bias", (d,))
            mean, var = state.take(bn + "running_mean", (d,)), state.take(bn + "running_var", (d,))
            if np.any(var < 0) or not np.all(np.isfinite(var)):
                raise Refusal("the tensor %srunning_var of %s holds a negative or not finite variance" %
                              (bn, state.where))
            scale = gamma.astype(np.float64) / np.sqrt(var.astype(np.float64) + 1e-5)
            put(b + "conv_dw.weight", (d, kernel), dw * scale[:, None])
            put(b + "conv_dw.bias", (d,), (dw_bias - mean) * scale + beta)
            stored(linear, L, b)
            # The first d output channels of the pointwise convolution are the GLU's values, the rest its gate.
            pw1 = state.take(L + "conv.pointwise_conv1.weight", (2 * d, d, 1)).reshape(2 * d, d)
            put(b + "conv_pw1_a.weight", (d, d), pw1[:d])
            put(b + "conv_pw1_gate.weight", (d, d), pw1[d:])
            stored([("conv.pointwise_conv2.weight", "conv_pw2.weight", (d, d, 1), (d, d))], L, b)
        # The biases follow every layer's weights.
        for i in range(layers if use_bias else 0):
            L, b = "encoder.layers.%d." % i, "blk.%d." % i
            stored(biases, L, b)
            pw1b = state.take(L + "conv.pointwise_conv1.bias", (2 * d,))
            put(b + "conv_pw1_a.bias", (d,), pw1b[:d])
            put(b + "conv_pw1_gate.bias", (d,), pw1b[d:])
            stored([("conv.pointwise_conv2.bias", "conv_pw2.bias", (d,))], L, b)
        lstm = "decoder.prediction.dec_rnn.lstm."
        for k, table in enumerate(lstms):
            stored(table)
            put("pred.lstm.%d.bias" % k, (4 * P,), state.take(lstm + "bias_ih_l%d" % k, (4 * P,)) +
                state.take(lstm + "bias_hh_l%d" % k, (4 * P,)))
        state.check_all_taken(("ctc_decoder.",))
        self.state = state
        return out

    def keys(self, tensors):
        a = self.args
        archive, stem, rate, n_fft, mels, hop = self.archive, self.stem, self.rate, self.n_fft, self.mels, self.hop
        preemph, guard, enc, ew, layers, d = self.preemph, self.guard, self.enc, self.ew, self.layers, self.d
        heads, kernel, factor, attention = self.heads, self.kernel, self.factor, self.attention
        context, use_bias, xscale, R, durations = self.context, self.use_bias, self.xscale, self.R, self.durations
        kind, decoding, max_symbols, pieces = self.kind, self.decoding, self.max_symbols, self.pieces
        unknown, blank, state = self.unknown, self.blank, self.state
        languages = a.languages.split(",") if a.languages else KNOWN_LANGUAGES.get(stem)
        if not languages:
            raise Refusal("the languages of %s are not known by its name; give them with --languages" % archive.path)
        languages = sorted(set(x.strip() for x in languages))
        if not all(re.fullmatch(r"[a-z]{2,3}", x) for x in languages):
            raise Refusal("the languages %s are not ISO 639 codes of two or three lowercase letters" % ",".join(languages))
        repo = a.repo or REPOSITORIES.get(stem, "nvidia/" + stem)
        if not re.fullmatch(r"[A-Za-z0-9._-]+/[A-Za-z0-9._-]+", repo):
            raise Refusal("the repository %r is not OWNER/NAME" % repo)
        revision = revision_of(archive.path.parent if archive.tar else archive.path, a.revision)
        url = "https://huggingface.co/" + repo
        parameters = sum(int(np.prod(v.shape)) for v in state.tensors.values())
        basename, size, finetune, version = name_parts(repo.split("/")[1], parameters)
        texts = [p[len(WORD):] if p.startswith(WORD) else p for p in pieces]
        punctuation = sorted({t for t in texts if t and all(unicodedata.category(c).startswith("P") for c in t)})
        k = "fastconformer."
        keys = [
            ("general.architecture", string("fastconformer")),
            ("speech.layout", u32(2)),
            ("speech.requires", string("0.8.0")),
            ("general.name", string(repo.split("/")[1])),
            ("general.organization", string(repo.split("/")[0])),
            ("general.basename", string(basename)),
            ("general.size_label", string(size)),
            ("general.license", string(a.license or LICENSES.get(stem, "cc-by-4.0"))),
        ] + ([("general.finetune", string(finetune))] if finetune else []) + (
            [("general.version", string(version))] if version else []) + [
            ("general.source.repo_url", string(url)),
            ("general.source.url", string(url + "/tree/" + revision)),
            ("general.file_type", u32(0)),
            ("speech.task", string("recognition")),
            ("speech.language_use", string("checked")),
            ("speech.sample_rate", u32(rate)),
            ("general.languages", strings(languages)),
            (k + "frontend.n_fft", u32(n_fft)),
            (k + "frontend.n_mels", u32(mels)),
            (k + "frontend.hop_length", u32(hop)),
            (k + "frontend.preemphasis", f32(preemph)),
            (k + "frontend.log_guard", f32(guard)),
            (k + "frontend.std_guard", f32(1e-5)),
            (k + "encoder.d_model", u32(d)),
            (k + "encoder.num_heads", u32(heads)),
            (k + "encoder.conv_kernel", u32(kernel)),
            (k + "encoder.norm_eps", f32(1e-5)),
            (k + "encoder.pos_base", f32(10000.0)),
            (k + "encoder.xscale", f32(xscale)),
            (k + "encoder.ff_factor", f32(0.5)),
            (k + "encoder.attention", string(attention)),
        ]
        if attention == "rel_pos_local_attn":
            globals_ = enc.get("global_tokens", 0) or 0
            if globals_ < 1:
                raise Refusal("%s gives global_tokens %r, where the layout's local attention needs at least one" %
                              (ew, globals_))
            keys += [(k + "encoder.attention_context", u32(context[0])), (k + "encoder.global_tokens", u32(globals_))]
        keys += [
            (k + "encoder.subsampling_factor", u32(factor)),
            (k + "encoder.use_bias", boolean(use_bias)),
            (k + "encoder.num_layers", u32(layers)),
            (k + "decoder.kind", string(kind)),
            (k + "decoder.blank_id", u32(blank)),
        ]
        if kind == "tdt":
            keys += [(k + "decoder.tdt.durations", i32s(durations)), (k + "decoder.tdt.max_symbols", u32(max_symbols))]
        else:
            beam = decoding.get("beam") or {}
            beam_size = beam.get("beam_size", 4) or 4
            if beam_size < 2:
                beam_size = 4
            keys += [(k + "decoder.rnnt.beam_size", u32(beam_size)),
                     (k + "decoder.rnnt.score_norm", boolean(beam.get("score_norm", True))),
                     (k + "decoder.rnnt.max_target_ratio", f32(float(beam.get("alsd_max_target_len", 1.0)))),
                     (k + "decoder.rnnt.max_symbols", u32(max_symbols))]
        keys += [
            (k + "decoder.prediction_layers", u32(R)),
            (k + "segment.separators", strings([".", "?", "!"])),
            (k + "segment.breaks", strings(["\u3002", "\uff1f", "\uff01"])),
            (k + "tokenizer.tokens", strings(pieces)),
            (k + "tokenizer.unknown_id", u32(unknown[0])),
            (k + "tokenizer.unknown_surface", string("\u2047")),
            (k + "tokenizer.strip_leading_space", boolean(True)),
            (k + "tokenizer.punctuation", strings(punctuation)),
        ]
        self.revision = revision
        self.wrote = "%d tensors, %s, revision %s" % (len(tensors), repo, revision)
        ordered = Keys()
        ordered.extend(keys)
        return ordered

    def default_name(self):
        return CATALOGUE_NAMES.get(self.stem, self.stem)


if __name__ == "__main__":
    sys.exit(run_family(FastConformer, sys.argv[1:]))
