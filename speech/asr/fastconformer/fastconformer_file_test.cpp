/*
 * Checks which FastConformer files open and with what words the others are refused. Every file
 * comes from the fixture through base, either with fixture fields changed before writing or with
 * keys overwritten afterwards, and is opened through the family's own layout. The first test
 * compares refusal texts, the second counts and measures the tensor list for several model shapes,
 * and the last two cover the layout-1 upgrade and the sign check on its own.
 */
#include "speech/asr/fastconformer/fastconformer_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/refusal.h"

namespace speech {
namespace {

using fixtures::FastConformerFixture;
using fixtures::GgufWriter;
using fixtures::TempDir;

const std::string k = "fastconformer.";

// The refusal text after "<path>: ", without the advice; empty when the file opens.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, fastconformer_file_layout()); }

// A change given here alters the fixture that the whole file is built from, so keys and tensors
// move together; a set on the returned writer replaces just the key. The default empty function is
// tested first because calling one throws.
GgufWriter base(const std::function<void(FastConformerFixture&)>& change = {}) {
  FastConformerFixture f;
  if (change) change(f);
  return fixtures::fastconformer_writer(f);
}

// An empty message means the file must open; any other must equal the whole refusal. Overwriting
// d_model with 15 also puts the key at odds with the tensors, so the text expected there shows
// that the key rules come before the tensor comparison.
TEST(FastConformerFile, KeyChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  // Shared by factors 0, 1, 6 and 12. Factor 1 is refused although it is 2 to the power 0, so the
  // smallest factor accepted is 2.
  const std::string power = "fastconformer.encoder.subsampling_factor is not a power of two";
  struct Case {
    const char* name;
    GgufWriter file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the fixture", base(), ""},
      {"odd n_fft", base().set(k + "frontend.n_fft", uint32_t{63}), "fastconformer.frontend.n_fft is odd"},
      {"odd width", base().set(k + "encoder.d_model", uint32_t{15}),
       "fastconformer.encoder.d_model is odd or not a multiple of fastconformer.encoder.num_heads"},
      {"width not a multiple of the heads", base().set(k + "encoder.num_heads", uint32_t{3}),
       "fastconformer.encoder.d_model is odd or not a multiple of fastconformer.encoder.num_heads"},
      {"even kernel", base().set(k + "encoder.conv_kernel", uint32_t{4}),
       "fastconformer.encoder.conv_kernel is not odd"},
      {"factor 0", base().set(k + "encoder.subsampling_factor", uint32_t{0}), power},
      {"factor 1", base().set(k + "encoder.subsampling_factor", uint32_t{1}), power},
      {"factor 6", base().set(k + "encoder.subsampling_factor", uint32_t{6}), power},
      {"factor 12", base().set(k + "encoder.subsampling_factor", uint32_t{12}), power},
      {"empty durations", base().set_array(k + "decoder.tdt.durations", std::vector<int32_t>{}),
       "fastconformer.decoder.tdt.durations is empty or holds a negative duration"},
      {"a negative duration", base().set_array(k + "decoder.tdt.durations", std::vector<int32_t>{0, -1, 2, 3, 4}),
       "fastconformer.decoder.tdt.durations is empty or holds a negative duration"},
      {"beam of one", base([](auto& f) { f.kind = "rnnt"; }).set(k + "decoder.rnnt.beam_size", uint32_t{1}),
       "fastconformer.decoder.rnnt.beam_size is less than 2"},
      {"ratio 0", base([](auto& f) { f.kind = "rnnt"; }).set(k + "decoder.rnnt.max_target_ratio", 0.0f), ""},
      {"infinite ratio", base([](auto& f) { f.kind = "rnnt"; }).set(k + "decoder.rnnt.max_target_ratio", inf),
       "fastconformer.decoder.rnnt.max_target_ratio is negative or not finite"},
      {"NaN ratio", base([](auto& f) { f.kind = "rnnt"; }).set(k + "decoder.rnnt.max_target_ratio", std::nanf("")),
       "fastconformer.decoder.rnnt.max_target_ratio is negative or not finite"},
      {"negative ratio", base([](auto& f) { f.kind = "rnnt"; }).set(k + "decoder.rnnt.max_target_ratio", -0.5f),
       "fastconformer.decoder.rnnt.max_target_ratio is negative or not finite"},
      {"one piece too few",
       [] {
         // The fixture has 12 pieces, ids 0 to 11, and the blank is 12. With 11 pieces left, id 11
         // belongs to nothing and the blank no longer comes straight after the last piece.
         auto pieces = fixtures::fastconformer_pieces();
         pieces.pop_back();
         return base().set_array(k + "tokenizer.tokens", pieces);
       }(),
       "the blank does not follow the last of fastconformer.tokenizer.tokens"},
      {"one piece too many",
       [] {
         // With 13 pieces, id 12 would name both the added piece and the blank.
         auto pieces = fixtures::fastconformer_pieces();
         pieces.push_back("x");
         return base().set_array(k + "tokenizer.tokens", pieces);
       }(),
       "the blank does not follow the last of fastconformer.tokenizer.tokens"},
      {"unknown id is the blank", base().set(k + "tokenizer.unknown_id", uint32_t{12}),
       "fastconformer.tokenizer.unknown_id is not a piece"},
      {"window as long as n_fft", base([](auto& f) { f.window = 64; }), ""},
      {"window longer than n_fft", base([](auto& f) { f.window = 65; }),
       "frontend.window is longer than fastconformer.frontend.n_fft"},
      {"local attention", base([](auto& f) { f.attention = "rel_pos_local_attn"; }), ""},
      {"factor 2", base([](auto& f) { f.subsampling = 2; }), ""},
      {"factor 8", base([](auto& f) { f.subsampling = 8; }), ""},
      {"no biases", base([](auto& f) { f.use_bias = false; }), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.name;
}

// The fixture's factor 4 has one stage after the first, and there are two blocks and two LSTM
// layers, so the first count is 13 + 4 + 74 + 6 = 97. Without biases each block loses 11 tensors,
// which gives 75.
TEST(FastConformerFile, TensorList) {
  TempDir dir;
  struct Case {
    std::function<void(FastConformerFixture&)> change;
    size_t tensors;
    // Four times the mel channels left after the halvings, each of which rounds up: under factor
    // 8, 81 mels go 41, 21, 11 and give 44, while 80 go 40, 20, 10 and give 40.
    int64_t sub_out_rows;
    // A TDT joint scores 12 pieces, the blank and 5 durations, 18 in all; an RNN-T joint has no
    // durations and so 13.
    int64_t joint_outputs;
  };
  // 13 first tensors, 4 per later stage, 26 (37) per block, 3 per LSTM layer.
  const std::vector<Case> cases = {
      {{}, 13 + 4 + 2 * 37 + 2 * 3, 4 * 4, 12 + 1 + 5},
      {[](auto& f) { f.use_bias = false; }, 13 + 4 + 2 * 26 + 2 * 3, 4 * 4, 18},
      {[](auto& f) { f.subsampling = 2; }, 13 + 2 * 37 + 2 * 3, 4 * 8, 18},
      {[](auto& f) { f.subsampling = 8; f.n_mels = 80; }, 13 + 8 + 2 * 37 + 2 * 3, 4 * 10, 18},
      {[](auto& f) { f.subsampling = 8; f.n_mels = 81; }, 13 + 8 + 2 * 37 + 2 * 3, 4 * 11, 18},
      {[](auto& f) { f.kind = "rnnt"; }, 13 + 4 + 2 * 37 + 2 * 3, 4 * 4, 13},
  };
  for (const Case& c : cases) {
    const std::string path = base(c.change).write_to(dir.path(), "m.gguf");
    auto file = ModelFile::open(path, fastconformer_file_layout());
    const std::vector<TensorSpec> list = fastconformer_layout(*file);
    EXPECT_EQ(list.size(), c.tensors);
    EXPECT_EQ(list.front().name, "frontend.window");
    EXPECT_EQ(list.back().name, "pred.lstm.1.bias");
    for (const TensorSpec& spec : list) {
      if (spec.name == "sub.out.weight") {
        EXPECT_EQ(spec.shape[0], c.sub_out_rows);
      }
      if (spec.name == "joint.out.bias") {
        EXPECT_EQ(spec.shape[0], c.joint_outputs);
      }
    }
  }
  // A file without biases that still holds them is refused by the tensor check.
  GgufWriter extra = base();
  // Just the key changes here, while the use_bias case above leaves the tensors out too.
  extra.set(k + "encoder.use_bias", false);
  EXPECT_NE(refusal(extra), "");
}

TEST(FastConformerFile, LayoutOneUpgrade) {
  TempDir dir;
  auto open = [&](const GgufWriter& w) { return ModelFile::open(w.write_to(dir.path(), "m.gguf"), fastconformer_file_layout()); };
  // A TDT file of layout 1 reads unchanged.
  EXPECT_EQ(open(base([](auto& f) { f.layout = 1; }))->get_u32(k + "decoder.tdt.max_symbols"), 3u);
  // An RNN-T file of layout 1 must be the one named model, which gets max_symbols 10.
  auto named = open(base([](auto& f) {
    f.layout = 1;
    f.kind = "rnnt";
    f.name = "reazonspeech-nemo-v2";
  }));
  EXPECT_EQ(named->get_u32(k + "decoder.rnnt.max_symbols"), 10u);
  // Differs from the file above only in keeping the fixture's own name, so the name alone decides.
  EXPECT_EQ(refusal(base([](auto& f) {
              f.layout = 1;
              f.kind = "rnnt";
            })),
            "it is an RNN-T model of layout 1 other than reazonspeech-nemo-v2");
}

// Zero is allowed, and the -1 stands last so that looking at the first value alone would not pass.
// The empty list is accepted, so the durations rule has to refuse emptiness separately.
TEST(FastConformerFile, AllNonNegative) {
  EXPECT_TRUE(all_non_negative({}));
  EXPECT_TRUE(all_non_negative({0, 4}));
  EXPECT_FALSE(all_non_negative({3, -1}));
}

}  // namespace
}  // namespace speech
