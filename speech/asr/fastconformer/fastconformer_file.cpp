/*
 * Checks a FastConformer model file and works out which tensors it must hold, with the shape and
 * permitted storage of each. The settings are read and checked first, since shapes such as the
 * subsampling output and the joint output are computed from them. Widths that no setting states
 * are taken from one tensor and then required of all the others that share them. Files of layout 1
 * pass through an upgrade step that fills in a setting the layout function reads for RNN-T, so the
 * upgrade has to come first.
 */
#include "speech/asr/fastconformer/fastconformer_file.h"

#include <cmath>
#include <string>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

// The prefix of the family's own settings. The error messages spell it out in full, so a change
// here has to be made there too.
const std::string k = "fastconformer.";

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
// The family's files require 0.8.0 themselves, which no tensor type's release passes.
const Storage& weight_storage() { return storage_releases_of_weight_types(); }

// For tensors that must be stored as F32: the window, filterbank, norms, biases and small
// convolution kernels. Widths run from the innermost dimension outward, so a matrix is given as
// input width, then output width.
TensorSpec f32(std::string name, std::vector<int64_t> widths) {
  return tensor_entry(std::move(name), widths, f32_storage());
}
// For the matrices, which may use any of the permitted weight types.
TensorSpec weight(std::string name, std::vector<int64_t> widths) {
  return tensor_entry(std::move(name), widths, weight_storage());
}

}  // namespace

// An empty list passes, so the caller tests for emptiness separately.
bool all_non_negative(const std::vector<int32_t>& values) {
  for (int32_t v : values) {
    if (v < 0) return false;
  }
  return true;
}

// Each stage halves and rounds up, as a convolution of stride 2 does: 80 goes to 40, 20 and 10 in
// three stages, and 5 goes to 3 and 2. The width must be at least 1, since the division would turn
// 0 into 1.
int64_t fastconformer_halved(int64_t width, int stages) {
  for (int i = 0; i < stages; ++i) width = (width - 1) / 2 + 1;
  return width;
}

std::vector<TensorSpec> fastconformer_layout(const ModelFile& file) {
  check_speech_keys(file, "recognition", "checked");
  const int64_t n = file.get_size(k + "frontend.n_fft");
  const int64_t mels = file.get_size(k + "frontend.n_mels");
  // Here and below, a value that is read and dropped plays no part in any shape; it is read so
  // that a file lacking it is turned away now.
  file.get_size(k + "frontend.hop_length");
  file.get_f32(k + "frontend.preemphasis");
  file.get_f32(k + "frontend.log_guard");
  file.get_f32(k + "frontend.std_guard");
  // The filterbank has n / 2 + 1 bins, which is exact only for an even n.
  require_in_file(n % 2 == 0, file, "fastconformer.frontend.n_fft is odd");

  const int64_t d = file.get_size(k + "encoder.d_model");
  const int64_t heads = file.get_size(k + "encoder.num_heads");
  const int64_t kernel = file.get_size(k + "encoder.conv_kernel");
  // Positions are coded as pairs of sine and cosine, which needs an even width, and the heads
  // split d evenly, so d / heads further down loses nothing.
  require_in_file(d % 2 == 0 && d % heads == 0, file,
                  "fastconformer.encoder.d_model is odd or not a multiple of fastconformer.encoder.num_heads");
  // An odd kernel has a middle frame, with equally many frames on either side.
  require_in_file(kernel % 2 == 1, file, "fastconformer.encoder.conv_kernel is not odd");

  file.get_f32(k + "encoder.norm_eps");
  file.get_f32(k + "encoder.pos_base");
  file.get_f32(k + "encoder.xscale");
  file.get_f32(k + "encoder.ff_factor");

  if (file.get_choice(k + "encoder.attention", {"rel_pos", "rel_pos_local_attn"}) == "rel_pos_local_attn") {
    file.get_size(k + "encoder.attention_context");
    file.get_size(k + "encoder.global_tokens");
  }

  const uint32_t factor = file.get_u32(k + "encoder.subsampling_factor");
  int stages = 0;
  // Counts the halvings, then checks them by shifting back: 8 gives 3 stages and 1 << 3 is 8
  // again, while 6 gives 2 stages and 4, so it is refused. Factors 0 and 1 fail the first
  // condition.
  for (uint32_t f = factor; f > 1; f /= 2) ++stages;
  require_in_file(factor > 1 && factor == (uint32_t{1} << stages), file,
                  "fastconformer.encoder.subsampling_factor is not a power of two");

  const bool use_bias = file.get_bool(k + "encoder.use_bias");
  const int layers = file.get_count(k + "encoder.num_layers");

  const std::string kind = file.get_choice(k + "decoder.kind", {"tdt", "rnnt"});
  const int64_t blank = file.get_u32(k + "decoder.blank_id");
  // Outputs are the pieces 0 to blank - 1, the blank, and for TDT one more per duration: a blank
  // of 12 with 5 durations makes 18. The sum is 64 bits wide, so the largest blank id does not
  // wrap.
  int64_t outputs = blank + 1;
  if (kind == "tdt") {
    const std::vector<int32_t> durations = file.get_i32_array(k + "decoder.tdt.durations");
    require_in_file(!durations.empty() && all_non_negative(durations), file,
                    "fastconformer.decoder.tdt.durations is empty or holds a negative duration");
    file.get_size(k + "decoder.tdt.max_symbols");
    outputs += static_cast<int64_t>(durations.size());
  } else {
    require_in_file(file.get_size(k + "decoder.rnnt.beam_size") >= 2, file,
                    "fastconformer.decoder.rnnt.beam_size is less than 2");
    file.get_bool(k + "decoder.rnnt.score_norm");
    const float ratio = file.get_f32(k + "decoder.rnnt.max_target_ratio");
    // Infinity would pass the comparison with zero, hence the separate test for finite values.
    require_in_file(std::isfinite(ratio) && ratio >= 0.0f, file,
                    "fastconformer.decoder.rnnt.max_target_ratio is negative or not finite");
    file.get_size(k + "decoder.rnnt.max_symbols");
  }

  const int prediction_layers = file.get_count(k + "decoder.prediction_layers");
  file.get_string_array(k + "segment.separators");
  file.get_string_array(k + "segment.breaks");
  const std::vector<std::string> tokens = file.get_string_array(k + "tokenizer.tokens");
  // Piece ids are positions in the token list, so the blank must equal the list's length. The
  // unknown piece has to lie below it.
  require_in_file(static_cast<int64_t>(tokens.size()) == blank, file,
                  "the blank does not follow the last of fastconformer.tokenizer.tokens");
  require_in_file(file.get_u32(k + "tokenizer.unknown_id") < blank, file,
                  "fastconformer.tokenizer.unknown_id is not a piece");
  file.get_string(k + "tokenizer.unknown_surface");
  file.get_bool(k + "tokenizer.strip_leading_space");
  file.get_string_array(k + "tokenizer.punctuation");

  // No setting gives these sizes, so they come from the tensors themselves. The list below repeats
  // them, which makes every related tensor agree: block 0's ff, for instance, is required of all
  // blocks.
  const int64_t window = file.dimension("frontend.window", 0);
  const int64_t channels = file.dimension("sub.conv.0.weight", 3);
  require_in_file(window <= n, file, "frontend.window is longer than fastconformer.frontend.n_fft");
  const int64_t ff = file.dimension("blk.0.ff1_up.weight", 1);
  const int64_t p = file.dimension("pred.embed.weight", 0);
  const int64_t j = file.dimension("joint.enc.weight", 1);

  // The first linear layer sees all channels of all remaining mel bands side by side: 80 bands
  // after 3 stages leave 10, so its input is channels * 10.
  const int64_t mels_out = fastconformer_halved(mels, stages);
  std::vector<TensorSpec> list = {
      f32("frontend.window", {window}),
      f32("frontend.filterbank", {n / 2 + 1, mels}),
      f32("sub.conv.0.weight", {3, 3, 1, channels}),
      f32("sub.conv.0.bias", {channels}),
      weight("sub.out.weight", {channels * mels_out, d}),
      f32("sub.out.bias", {d}),
      weight("pred.embed.weight", {p, blank + 1}),
      weight("joint.enc.weight", {d, j}),
      f32("joint.enc.bias", {j}),
      weight("joint.pred.weight", {p, j}),
      f32("joint.pred.bias", {j}),
      weight("joint.out.weight", {j, outputs}),
      f32("joint.out.bias", {outputs}),
  };
  // Stage 0 is an ordinary convolution from one channel and is listed above. Later stages have a
  // depthwise and a pointwise part; with a factor of 2 there are none.
  for (int stage = 1; stage < stages; ++stage) {
    const std::string s = "sub.conv." + std::to_string(stage) + ".";
    list.push_back(f32(s + "dw.weight", {3, 3, 1, channels}));
    list.push_back(f32(s + "dw.bias", {channels}));
    list.push_back(weight(s + "pw.weight", {channels, channels}));
    list.push_back(f32(s + "pw.bias", {channels}));
  }
  const int64_t head = d / heads;
  std::vector<TensorSpec> block;
  // These norm biases, like conv_dw.bias and the two attention position biases below, are required
  // whatever use_bias says.
  for (const char* norm : {"ff1_norm", "ff2_norm", "attn_norm", "conv_norm", "out_norm"}) {
    block.push_back(f32(std::string(norm) + ".weight", {d}));
    block.push_back(f32(std::string(norm) + ".bias", {d}));
  }
  block.push_back(weight("attn_pos.weight", {d, d}));
  block.push_back(f32("attn_pos_bias_u", {head, heads}));
  block.push_back(f32("attn_pos_bias_v", {head, heads}));
  block.push_back(f32("conv_dw.weight", {kernel, d}));
  block.push_back(f32("conv_dw.bias", {d}));
  block.push_back(weight("ff1_up.weight", {d, ff}));
  block.push_back(weight("ff1_down.weight", {ff, d}));
  block.push_back(weight("ff2_up.weight", {d, ff}));
  block.push_back(weight("ff2_down.weight", {ff, d}));
  // The first pointwise convolution is stored as two d by d halves, the values and their gate, not
  // as one matrix of 2 * d outputs.
  for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_out", "conv_pw1_a", "conv_pw1_gate", "conv_pw2"}) {
    block.push_back(weight(std::string(name) + ".weight", {d, d}));
  }
  add_block_specs(list, "blk.", layers, block);
  // Covers only the linear layers of the blocks; the names match the weights above, so a layer
  // added there needs its bias here.
  if (use_bias) {
    std::vector<TensorSpec> biases = {f32("ff1_up.bias", {ff}), f32("ff1_down.bias", {d}), f32("ff2_up.bias", {ff}),
                                      f32("ff2_down.bias", {d})};
    for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_out", "conv_pw1_a", "conv_pw1_gate", "conv_pw2"}) {
      biases.push_back(f32(std::string(name) + ".bias", {d}));
    }
    add_block_specs(list, "blk.", layers, biases);
  }
  // An LSTM layer computes three gates and a candidate at once, hence 4 * p outputs. A single bias
  // serves the input and the hidden part together.
  add_block_specs(list, "pred.lstm.", prediction_layers,
                  {weight("ih.weight", {p, 4 * p}), weight("hh.weight", {p, 4 * p}), f32("bias", {4 * p})});
  return list;
}

// TDT files need no change. An RNN-T file of layout 1 gets the symbol limit that
// fastconformer_layout reads, but only for the one model it is known for; any other is refused
// rather than given a guessed limit.
void upgrade_fastconformer_layout_1(ModelFile& file) {
  if (file.get_choice(k + "decoder.kind", {"tdt", "rnnt"}) == "tdt") return;
  require_in_file(file.get_string(key::name) == "reazonspeech-nemo-v2", file,
                  "it is an RNN-T model of layout 1 other than reazonspeech-nemo-v2");
  file.set_u32(k + "decoder.rnnt.max_symbols", 10);
}

// Ties the pieces together for the loader: the two functions are stored here and not called, and
// number is the layout that needs no upgrade.
Layout fastconformer_file_layout() {
  Layout layout;
  layout.architecture = "fastconformer";
  layout.number = 2;
  layout.advice = family_advice("fastconformer");
  layout.specs = fastconformer_layout;
  layout.accept_older = upgrade_fastconformer_layout_1;
  return layout;
}

}  // namespace speech
