"""The codec's state dict (the modified DAC), from a PyTorch .pth file or a safetensors file, with
its weight-normalised convolutions folded, and its tensors in the model file's layout."""
import math
import re

import numpy as np

from archives import check_torch_zip
from checkpoint import Refusal, Tensors
from files import open_regular
from safetensors import Taken

FLOATS = ("F32", "F16", "BF16", "F64")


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


class Codec(Taken):
    """The codec's tensors (a PyTorch state dict or safetensors file), each taken once as a loader."""

    def __init__(self, path):
        self.path = path
        self.arrays, shapes = read_codec(path)
        super().__init__(shapes, path)

    def take(self, name, shape=None):
        self.claim(name, shape)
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
        # The rotary tables and masks a checkpoint may carry are made, not read.
        super().refuse_untaken(lambda n: re.search(r"(^|\.)(freqs_cis|causal_mask)$", n))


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
        a = k.take(name)
        if int(np.prod(k.shape(name))) != width or max(k.shape(name)) != width:
            raise Refusal("%s: the tensor %s has the shape %s, where %d channels are expected" %
                          (k.path, name, list(k.shape(name)), width))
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
