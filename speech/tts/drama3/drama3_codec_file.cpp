#include "speech/tts/drama3/drama3_codec_file.h"

#include <algorithm>

#include "speech/core/error.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

const std::string c = "drama3.codec.";

TensorSpec spec(std::string name, std::vector<int64_t> widths, const Storage& storage) {
  return {std::move(name), to_ggml_shape(widths), &storage};
}

// Products above 2^31 stay at 2^31, which no size key can equal.
int64_t capped_product(int64_t product, const std::vector<int32_t>& strides) {
  constexpr int64_t cap = int64_t{2147483648};
  for (int32_t s : strides) product = std::min(product * s, cap);
  return product;
}

}  // namespace

std::vector<int32_t> read_codec_strides(const ModelFile& file, const std::string& key) {
  const std::vector<int32_t> strides = file.get_i32_array(key);
  bool good = !strides.empty() && static_cast<int64_t>(strides.size()) <= file.tensor_count();
  for (int32_t s : strides) good = good && s >= 1;
  require_in_file(good, file, key + " is empty, holds a stride below 1 or names more stages than the file holds tensors");
  return strides;
}

void add_residual_unit_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  add_block_specs(list, prefix + ".res.", 3,
                  {spec("snake1.alpha", {width}, f), spec("snake1.inv_alpha", {width}, f),
                   spec("conv1.weight", {width, width, 7}, h), spec("conv1.bias", {width}, f),
                   spec("snake2.alpha", {width}, f), spec("snake2.inv_alpha", {width}, f),
                   spec("conv2.weight", {width, width, 1}, h), spec("conv2.bias", {width}, f)});
}

void add_convnext_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  add_prefixed_specs(list, prefix + ".",
                     {spec("dwconv.weight", {width, 7}, f), spec("dwconv.bias", {width}, f),
                      spec("norm.weight", {width}, f), spec("norm.bias", {width}, f),
                      spec("pw1.weight", {width, 4 * width}, h), spec("pw1.bias", {4 * width}, f),
                      spec("pw2.weight", {4 * width, width}, h), spec("pw2.bias", {width}, f),
                      spec("gamma", {width}, f)});
}

void add_codec_transformer_specs(std::vector<TensorSpec>& list, const std::string& prefix, int layers,
                                 int64_t width) {
  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  add_block_specs(list, prefix + ".blk.", layers,
                  {spec("attn_norm", {width}, f), spec("attn_q", {width, width}, h),
                   spec("attn_k", {width, width}, h), spec("attn_v", {width, width}, h),
                   spec("attn_o", {width, width}, h), spec("attn_scale", {width}, f),
                   spec("ffn_norm", {width}, f), spec("ffn_gate", {width, 3 * width}, h),
                   spec("ffn_up", {width, 3 * width}, h), spec("ffn_down", {3 * width, width}, h),
                   spec("ffn_scale", {width}, f)});
  list.push_back(spec(prefix + ".norm", {width}, f));
}

void add_quantizer_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t latent,
                         int64_t codebook_dim, int64_t codes) {
  const Storage& f = drama3_f32_storage();
  add_prefixed_specs(list, prefix,
                     {spec("in_proj.weight", {latent, codebook_dim}, f), spec("in_proj.bias", {codebook_dim}, f),
                      spec("out_proj.weight", {codebook_dim, latent}, f), spec("out_proj.bias", {latent}, f),
                      spec("codebook", {codebook_dim, codes}, f)});
}

void drama3_codec_layout(std::vector<TensorSpec>& list, const ModelFile& file) {
  const int64_t encoder_dim = file.get_size(c + "encoder_dim");
  const int64_t latent = file.get_size(c + "latent_dim");
  const int64_t decoder_dim = file.get_size(c + "decoder_dim");
  const std::vector<int32_t> encoder_rates = read_codec_strides(file, c + "encoder_rates");
  const std::vector<int32_t> decoder_rates = read_codec_strides(file, c + "decoder_rates");
  const std::vector<int32_t> factors = read_codec_strides(file, c + "downsample_factors");
  const int64_t encoded = capped_product(capped_product(1, encoder_rates), factors);
  require_in_file(encoded == file.get_size(c + "hop_length"), file,
                  "drama3.codec.encoder_rates and downsample_factors do not multiply to drama3.codec.hop_length");
  require_in_file(capped_product(capped_product(1, decoder_rates), factors) == encoded, file,
                  "drama3.codec.decoder_rates and downsample_factors do not multiply to drama3.codec.hop_length");
  // Block counts are at most the tensor count, but a doubling past 2^31 cannot match a size.
  auto doubled = [](int64_t value, size_t times) {
    for (size_t i = 0; i < times && value <= int64_t{2147483647}; ++i) value *= 2;
    return value;
  };
  require_in_file(doubled(encoder_dim, encoder_rates.size()) == latent, file,
                  "drama3.codec.latent_dim is not encoder_dim doubled by each encoder block");
  require_in_file(decoder_rates.size() < 31 && decoder_dim % (int64_t{1} << decoder_rates.size()) == 0, file,
                  "drama3.codec.decoder_dim cannot be halved by each decoder block");
  const int64_t codebook_dim = file.get_size(c + "codebook_dim");
  const int64_t codebook_size = file.get_size(c + "codebook_size");
  const int64_t semantic_size = file.get_size(c + "semantic_codebook_size");
  const int residual = file.get_count(c + "residual_codebooks");
  file.get_string(c + "sha256");
  for (const char* name : {"encoder_transformer", "quantizer_transformer"}) {
    const std::string p = c + name + ".";
    file.get_count(p + "layers");
    const int64_t heads = file.get_size(p + "heads");
    const int64_t head_dim = file.get_size(p + "head_dim");
    require_in_file(heads * head_dim == latent && head_dim % 2 == 0, file,
                    p + "heads of " + p +
                        "head_dim do not span the codec's width, or the heads are of an odd width, which RoPE turns in "
                        "pairs");
    file.get_size(p + "window");
    file.get_f32(p + "rope_base");
    file.get_f32(p + "norm_eps");
  }
  const int encoder_layers = file.get_count(c + "encoder_transformer.layers");

  const Storage& f = drama3_f32_storage();
  const Storage& h = drama3_f16_storage();
  list.push_back(spec("codec.enc.in_conv.weight", {1, encoder_dim, 7}, h));
  list.push_back(spec("codec.enc.in_conv.bias", {encoder_dim}, f));
  int64_t width = encoder_dim;
  for (size_t n = 0; n < encoder_rates.size(); ++n) {
    const std::string p = "codec.enc.blk." + std::to_string(n);
    const int64_t s = encoder_rates[n];
    add_residual_unit_specs(list, p, width);
    list.push_back(spec(p + ".snake.alpha", {width}, f));
    list.push_back(spec(p + ".snake.inv_alpha", {width}, f));
    list.push_back(spec(p + ".down.first", {s * width, 2 * width}, h));
    list.push_back(spec(p + ".down.second", {s * width, 2 * width}, h));
    list.push_back(spec(p + ".down.bias", {2 * width}, f));
    if (n + 1 == encoder_rates.size()) add_codec_transformer_specs(list, p + ".tf", encoder_layers, 2 * width);
    width *= 2;
  }
  list.push_back(spec("codec.enc.out_snake.alpha", {latent}, f));
  list.push_back(spec("codec.enc.out_snake.inv_alpha", {latent}, f));
  list.push_back(spec("codec.enc.out_conv.weight", {latent, latent, 3}, h));
  list.push_back(spec("codec.enc.out_conv.bias", {latent}, f));
  const size_t k = factors.size();
  for (size_t n = 0; n < k; ++n) {
    const std::string down = "codec.q.down." + std::to_string(n);
    list.push_back(spec(down + ".conv.weight", {factors[n] * latent, latent}, h));
    list.push_back(spec(down + ".conv.bias", {latent}, f));
    add_convnext_specs(list, down + ".convnext", latent);
    const std::string up = "codec.q.up." + std::to_string(n);
    list.push_back(spec(up + ".conv.weight", {latent, latent, factors[k - 1 - n]}, h));
    list.push_back(spec(up + ".conv.bias", {latent}, f));
    add_convnext_specs(list, up + ".convnext", latent);
  }
  const int quantizer_layers = file.get_count(c + "quantizer_transformer.layers");
  add_codec_transformer_specs(list, "codec.q.pre", quantizer_layers, latent);
  add_codec_transformer_specs(list, "codec.q.post", quantizer_layers, latent);
  add_quantizer_specs(list, "codec.q.semantic.", latent, codebook_dim, semantic_size);
  for (int n = 0; n < residual; ++n) {
    add_quantizer_specs(list, "codec.q.residual." + std::to_string(n) + ".", latent, codebook_dim, codebook_size);
  }
  list.push_back(spec("codec.dec.in_conv.weight", {latent, decoder_dim, 7}, h));
  list.push_back(spec("codec.dec.in_conv.bias", {decoder_dim}, f));
  int64_t in = decoder_dim;
  for (size_t n = 0; n < decoder_rates.size(); ++n) {
    const std::string p = "codec.dec.blk." + std::to_string(n);
    const int64_t out = in / 2;
    list.push_back(spec(p + ".snake.alpha", {in}, f));
    list.push_back(spec(p + ".snake.inv_alpha", {in}, f));
    list.push_back(spec(p + ".up.weight", {in, out, 2 * int64_t{decoder_rates[n]}}, h));
    list.push_back(spec(p + ".up.bias", {out}, f));
    add_residual_unit_specs(list, p, out);
    in = out;
  }
  list.push_back(spec("codec.dec.out_snake.alpha", {in}, f));
  list.push_back(spec("codec.dec.out_snake.inv_alpha", {in}, f));
  list.push_back(spec("codec.dec.out_conv.weight", {in, 1, 7}, h));
  list.push_back(spec("codec.dec.out_conv.bias", {1}, f));
}

}  // namespace speech
