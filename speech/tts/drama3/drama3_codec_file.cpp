/*
 * Derives from a codec file's size keys the full list of tensors it has to hold, with their shapes
 * and storage. The stride lists are read and bounded first, then the relations between rates,
 * widths and hop length are checked, and only then are shapes computed from them. The helpers
 * append to the caller's list, each for one kind of block. The shapes are those the graph-building
 * methods reshape and view, so a kernel's layout has to change in both places.
 */
#include "speech/tts/drama3/drama3_codec_file.h"

#include <algorithm>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

constexpr uint64_t product_cap = uint64_t{1} << 31;

// Products above 2^31 stay at 2^31, which no size key can equal.
uint64_t capped_product(uint64_t start, const std::vector<int32_t>& strides) {
  uint64_t product = start;
  // Both factors are at most 2^31, so the product stays within 2^62 before the cap is applied.
  // This needs strides of at least 1, which read_codec_strides ensures; a negative one would turn
  // into a huge unsigned value in the cast.
  for (int32_t s : strides) product = std::min(product * static_cast<uint64_t>(s), product_cap);
  return product;
}

// Values read without being kept are asked for only so that the getter itself can object; this
// function adds no test of its own for them.
void check_transformer_keys(const ModelFile& file, const std::string& name, int64_t latent_dim) {
  const std::string p = "drama3.codec." + name + ".";
  file.get_count(p + "layers");
  const int heads = file.get_size(p + "heads");
  const int head_dim = file.get_size(p + "head_dim");
  // The product is widened to 64 bits first, so two large keys cannot overflow into a match. 8
  // heads of 64 pass for a width of 512.
  require_in_file(int64_t{heads} * head_dim == latent_dim && head_dim % 2 == 0, file,
                  p + "heads of " + p +
                      "head_dim do not span the codec's width, or the heads are of an odd width, which RoPE "
                      "turns in pairs");
  file.get_size(p + "window");
  file.get_f32(p + "rope_base");
  file.get_f32(p + "norm_eps");
}

}  // namespace

// Returns at least one stride, each 1 or more, which the products and shapes built from them rely
// on. The bound by the tensor count keeps a file from claiming a list far longer than its contents
// could serve.
std::vector<int32_t> read_codec_strides(const ModelFile& file, const std::string& key) {
  std::vector<int32_t> strides = file.get_i32_array(key);
  const bool valid = !strides.empty() && static_cast<int64_t>(strides.size()) <= file.tensor_count() &&
                     std::all_of(strides.begin(), strides.end(), [](int32_t s) { return s >= 1; });
  require_in_file(valid, file,
                  key + " is empty, holds a stride below 1 or names more stages than the file holds tensors");
  return strides;
}

void add_residual_unit_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  // Both convolutions keep the width, since a residual sum needs input and output of equal shape.
  // The second has one tap, so causal_conv runs it as a plain matrix product.
  add_block_specs(list, std::string(prefix) + ".res.", 3,
                  {tensor_entry("snake1.alpha", {width}, f), tensor_entry("snake1.inv_alpha", {width}, f),
                   tensor_entry("conv1.weight", {width, width, 7}, h), tensor_entry("conv1.bias", {width}, f),
                   tensor_entry("snake2.alpha", {width}, f), tensor_entry("snake2.inv_alpha", {width}, f),
                   tensor_entry("conv2.weight", {width, width, 1}, h), tensor_entry("conv2.bias", {width}, f)});
}

void add_convnext_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  // The depthwise kernel is two-dimensional, one row of `width` values per tap, as convnext views
  // it. It takes the F32 storage because it is multiplied element by element and not in a matrix
  // product. The linear pair widens to four times the width and back.
  add_prefixed_specs(list, std::string(prefix) + ".",
                     {tensor_entry("dwconv.weight", {width, 7}, f), tensor_entry("dwconv.bias", {width}, f),
                      tensor_entry("norm.weight", {width}, f), tensor_entry("norm.bias", {width}, f),
                      tensor_entry("pw1.weight", {width, 4 * width}, h), tensor_entry("pw1.bias", {4 * width}, f),
                      tensor_entry("pw2.weight", {4 * width, width}, h), tensor_entry("pw2.bias", {width}, f),
                      tensor_entry("gamma", {width}, f)});
}

void add_codec_transformer_specs(std::vector<TensorSpec>& list, std::string_view prefix, int layers,
                                 int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  // Attention matrices are square at the full width, while the gated feed-forward goes to three
  // times the width and back.
  add_block_specs(list, std::string(prefix) + ".blk.", layers,
                  {tensor_entry("attn_norm", {width}, f), tensor_entry("attn_q", {width, width}, h),
                   tensor_entry("attn_k", {width, width}, h), tensor_entry("attn_v", {width, width}, h),
                   tensor_entry("attn_o", {width, width}, h), tensor_entry("attn_scale", {width}, f),
                   tensor_entry("ffn_norm", {width}, f), tensor_entry("ffn_gate", {width, 3 * width}, h),
                   tensor_entry("ffn_up", {width, 3 * width}, h), tensor_entry("ffn_down", {3 * width, width}, h),
                   tensor_entry("ffn_scale", {width}, f)});
  // The closing norm belongs to the stack, not to a layer, so it is listed once whatever the layer
  // count.
  list.push_back(tensor_entry(std::string(prefix) + ".norm", {width}, f));
}

void add_quantizer_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t latent_dim,
                         int64_t codebook_dim, int64_t codes) {
  const Storage& f = drama3_f32_storage();
  // The prefix is used as given and must end with a dot; the other helpers add their own. Both
  // projections pass through the small codebook width, where the nearest entry is searched.
  add_prefixed_specs(list, prefix,
                     {tensor_entry("in_proj.weight", {latent_dim, codebook_dim}, f), tensor_entry("in_proj.bias", {codebook_dim}, f),
                      tensor_entry("out_proj.weight", {codebook_dim, latent_dim}, f), tensor_entry("out_proj.bias", {latent_dim}, f),
                      tensor_entry("codebook", {codebook_dim, codes}, f)});
}

// The order of the steps matters: the shapes further down shift and divide by values that are
// valid only once the checks above them have passed.
void drama3_codec_layout(std::vector<TensorSpec>& list, const ModelFile& file) {
  const std::string c = "drama3.codec.";
  const int64_t ce = file.get_size(c + "encoder_dim");
  const int64_t lt = file.get_size(c + "latent_dim");
  const int64_t cd = file.get_size(c + "decoder_dim");
  const std::vector<int32_t> encoder_rates = read_codec_strides(file, c + "encoder_rates");
  const std::vector<int32_t> decoder_rates = read_codec_strides(file, c + "decoder_rates");
  const std::vector<int32_t> factors = read_codec_strides(file, c + "downsample_factors");

  // The second call starts from the first one's result, so the cap carries over both lists. Rates
  // 2, 4, 5, 8 give 320, and factors 2, 2 bring it to 1280. An int hop length can never equal the
  // cap of 2^31.
  const uint64_t encoding = capped_product(capped_product(1, encoder_rates), factors);
  const int hop = file.get_size(c + "hop_length");
  require_in_file(encoding == static_cast<uint64_t>(hop), file,
                  "drama3.codec.encoder_rates and downsample_factors do not multiply to drama3.codec.hop_length");
  // Decoding must stretch a frame by as much as encoding shrinks it; 8 x 5 x 4 x 2 x 4 is again
  // 1280.
  const uint64_t decoding = capped_product(capped_product(1, decoder_rates), factors);
  require_in_file(decoding == encoding, file,
                  "drama3.codec.decoder_rates and downsample_factors do not multiply to drama3.codec.hop_length");

  // The stride lists are no longer than the tensor count, but a width doubled that often
  // must not overflow: any latent_dim below 2^31 fails first.
  const size_t n = encoder_rates.size();
  const size_t m = decoder_rates.size();
  // The test on n comes first so that the shift is never too far. Four encoder blocks take 32 to
  // 32 << 4 = 512.
  const bool doubles = n < 31 && (ce << n) == lt;
  require_in_file(doubles, file, "drama3.codec.latent_dim is not encoder_dim doubled by each encoder block");
  // Each block halves the width, so a remainder would make the integer halving below lose
  // channels. 1024 is divisible by 16 and ends at 64.
  require_in_file(m < 31 && cd % (int64_t{1} << m) == 0, file,
                  "drama3.codec.decoder_dim cannot be halved by each decoder block");

  const int64_t dc = file.get_size(c + "codebook_dim");
  const int64_t kc = file.get_size(c + "codebook_size");
  const int64_t ks = file.get_size(c + "semantic_codebook_size");
  const int r = file.get_count(c + "residual_codebooks");
  file.get_string(c + "sha256");
  // Both transformers run at the latent width: the encoder's sits in the last block, whose output
  // is that wide.
  check_transformer_keys(file, "encoder_transformer", lt);
  check_transformer_keys(file, "quantizer_transformer", lt);
  const int te = file.get_count(c + "encoder_transformer.layers");

  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  // One input channel: the encoder starts from single samples, with a kernel of 7 taps.
  list.push_back(tensor_entry("codec.enc.in_conv.weight", {1, ce, 7}, h));
  list.push_back(tensor_entry("codec.enc.in_conv.bias", {ce}, f));
  for (size_t b = 0; b < n; ++b) {
    // Block b works at encoder_dim doubled b times and hands on twice that: 32 to 64, up to 256 to
    // 512.
    const int64_t cb = ce << b;
    const int64_t s = encoder_rates[b];
    const std::string p = "codec.enc.blk." + std::to_string(b);
    add_residual_unit_specs(list, p, cb);
    list.push_back(tensor_entry(p + ".snake.alpha", {cb}, f));
    list.push_back(tensor_entry(p + ".snake.inv_alpha", {cb}, f));
    // The kernel of 2 x stride taps is stored as two matrices, each taking `stride` frames joined
    // into one row, as strided_conv multiplies them. In the last block that is 8 x 256 = 2048
    // inputs to 512 outputs.
    list.push_back(tensor_entry(p + ".down.first", {s * cb, 2 * cb}, h));
    list.push_back(tensor_entry(p + ".down.second", {s * cb, 2 * cb}, h));
    list.push_back(tensor_entry(p + ".down.bias", {2 * cb}, f));
    // Only the last block carries a transformer. There 2 * cb equals latent_dim, the width its
    // keys were checked against.
    if (b + 1 == n) add_codec_transformer_specs(list, p + ".tf", te, 2 * cb);
  }
  list.push_back(tensor_entry("codec.enc.out_snake.alpha", {lt}, f));
  list.push_back(tensor_entry("codec.enc.out_snake.inv_alpha", {lt}, f));
  list.push_back(tensor_entry("codec.enc.out_conv.weight", {lt, lt, 3}, h));
  list.push_back(tensor_entry("codec.enc.out_conv.bias", {lt}, f));
  const size_t k = factors.size();
  for (size_t s = 0; s < k; ++s) {
    const std::string down = "codec.q.down." + std::to_string(s);
    // Kernel equals stride here, so `factor` frames joined into one row make a single matrix
    // input. The factor is widened first to keep the product in 64 bits.
    list.push_back(tensor_entry(down + ".conv.weight", {int64_t{factors[s]} * lt, lt}, h));
    list.push_back(tensor_entry(down + ".conv.bias", {lt}, f));
    add_convnext_specs(list, down + ".convnext", lt);
    const std::string up = "codec.q.up." + std::to_string(s);
    // Up-sampling undoes the down-sampling stages in reverse order: with factors 2 and 4, up stage
    // 0 takes 4 and stage 1 takes 2.
    list.push_back(tensor_entry(up + ".conv.weight", {lt, lt, factors[k - 1 - s]}, h));
    list.push_back(tensor_entry(up + ".conv.bias", {lt}, f));
    add_convnext_specs(list, up + ".convnext", lt);
  }
  const int tq = file.get_count(c + "quantizer_transformer.layers");
  // Both stacks share one set of keys, so they have the same number of layers.
  add_codec_transformer_specs(list, "codec.q.pre", tq, lt);
  add_codec_transformer_specs(list, "codec.q.post", tq, lt);
  // The semantic stage may have a codebook of another size than the residual ones, but shares
  // their entry width. Residual stages count from 0; with none, the loop adds nothing.
  add_quantizer_specs(list, "codec.q.semantic.", lt, dc, ks);
  for (int i = 0; i < r; ++i) add_quantizer_specs(list, "codec.q.residual." + std::to_string(i) + ".", lt, dc, kc);
  list.push_back(tensor_entry("codec.dec.in_conv.weight", {lt, cd, 7}, h));
  list.push_back(tensor_entry("codec.dec.in_conv.bias", {cd}, f));
  for (size_t b = 0; b < m; ++b) {
    // Block b narrows from decoder_dim halved b times to half of that, 1024 to 512 in the first,
    // and its residual units run at the narrower width.
    const int64_t cin = cd >> b;
    const int64_t cout = cin / 2;
    const std::string p = "codec.dec.blk." + std::to_string(b);
    list.push_back(tensor_entry(p + ".snake.alpha", {cin}, f));
    list.push_back(tensor_entry(p + ".snake.inv_alpha", {cin}, f));
    // The kernel spans 2 x stride taps, as transposed_conv reshapes it: 16 for a stride of 8.
    // Widening before doubling avoids overflow in 32 bits.
    list.push_back(tensor_entry(p + ".up.weight", {cin, cout, 2 * int64_t{decoder_rates[b]}}, h));
    list.push_back(tensor_entry(p + ".up.bias", {cout}, f));
    add_residual_unit_specs(list, p, cout);
  }
  const int64_t cf = cd >> m;
  list.push_back(tensor_entry("codec.dec.out_snake.alpha", {cf}, f));
  list.push_back(tensor_entry("codec.dec.out_snake.inv_alpha", {cf}, f));
  // A single output channel, so each frame at the last width, 64 for a 1024-wide decoder with four
  // blocks, becomes one sample.
  list.push_back(tensor_entry("codec.dec.out_conv.weight", {cf, 1, 7}, h));
  list.push_back(tensor_entry("codec.dec.out_conv.bias", {1}, f));
}

// Each name that drama3_codec_layout lists begins with this prefix, so a new codec tensor needs it
// too.
bool is_codec_tensor(std::string_view name) { return name.starts_with("codec."); }

}  // namespace speech
