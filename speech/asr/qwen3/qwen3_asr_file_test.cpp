/*
 * Writes small model files and checks what the layout says about them. One test runs a table of
 * cases, each a fixture with a change, and compares the refusal text exactly, which pins both the
 * wording and the order of the checks. The other opens an accepted file and compares the tensor
 * list by count, index and shape. Changes come in two ways: on the fixture before the writer is
 * made from it, or on a single key of a finished writer.
 */
#include "speech/asr/qwen3/qwen3_asr_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/refusal.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::Qwen3AsrFixture;
using fixtures::TempDir;

const std::string q = "qwen3-asr.";

// The refusal text after "<path>: ", without the advice; empty when the file opens.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, qwen3_asr_file_layout()); }

// The change runs before the writer is made, so whatever the writer derives from the fixture
// follows it. The default argument is an empty std::function, and calling that would throw, hence
// the test.
GgufWriter base(std::function<void(Qwen3AsrFixture&)> change = {}) {
  Qwen3AsrFixture f;
  if (change) change(f);
  return fixtures::qwen3_asr_writer(f);
}

// The message has three states: a text must match exactly, an empty one means the file is
// accepted, and a null pointer means that some refusal is expected without pinning its words.
struct Case {
  const char* name;
  // A function rather than a writer, so each file's contents are built only when its case runs.
  std::function<GgufWriter()> file;
  const char* message;  // empty: accepted
};

// These copies must match the layout's messages character for character; where the literals are
// broken over lines makes no difference.
const char* kNames =
    "qwen3-asr.language_names does not have one name per language of general.languages, in ASCII with only its "
    "first letter a capital";
const char* kRange = "qwen3-asr.frontend.log_floor, dynamic_range, log_offset or log_divisor is out of its range";
const char* kModel = "qwen3-asr.encoder.d_model is not a multiple of qwen3-asr.encoder.num_heads, or odd, or below 4";

// The writer is taken by value, so the caller's stays as it was. The parameter type fixes what is
// stored: a literal 0 passed here is set as a float, while with_u32 sets it as an unsigned
// integer.
GgufWriter with(GgufWriter w, const std::string& key, float value) { return w.set(key, value); }
GgufWriter with_u32(GgufWriter w, const std::string& key, uint32_t value) { return w.set(key, value); }
GgufWriter with_ids(GgufWriter w, const std::string& key, std::vector<int32_t> ids) {
  return w.set_array(key, ids);
}
// Replaces the names and leaves general.languages alone. The fixture has two languages, so a
// single name is one too few.
GgufWriter with_names(std::vector<std::string> names) {
  return base().set_array(q + "language_names", names);
}

TEST(Qwen3AsrLayout, ChecksKeysInOrder) {
  // The token count gives two exact borders: a vocab_size of one less is too small, and an id
  // equal to the count is the first one out of range.
  const uint32_t tokens = static_cast<uint32_t>(fixtures::qwen3_asr_tokens().size());
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Many cases sit on both sides of a border: with n_fft 400, min_samples 200 fails and 201
  // passes, and with 1024 positions max_new_tokens 1024 fails and 1023 passes. Where several
  // checks could object, the values are picked to get past the earlier ones: the ids for
  // special_not_added are ascending and in range, so they reach the membership check. The three
  // refused d_model cases each break a different one of its conditions.
  const std::vector<Case> cases = {
      {"fixture", [] { return base(); }, ""},
      {"names_digit_first", [] { return with_names({"9english", "Chinese"}); }, ""},
      {"names_short", [] { return with_names({"English"}); }, kNames},
      {"names_lowercase_first", [] { return with_names({"english", "Chinese"}); }, kNames},
      {"names_inner_capital", [] { return with_names({"EngLish", "Chinese"}); }, kNames},
      {"names_not_ascii", [] { return with_names({"Engl\xC3\xAFsh", "Chinese"}); }, kNames},
      {"names_empty", [] { return with_names({"", "Chinese"}); }, kNames},
      {"n_fft_odd", [] { return base([](Qwen3AsrFixture& f) { f.n_fft = 65; }); }, "qwen3-asr.frontend.n_fft is odd"},
      {"log_divisor_zero", [] { return with(base(), q + "frontend.log_divisor", 0); }, kRange},
      {"log_floor_zero", [] { return with(base(), q + "frontend.log_floor", 0); }, kRange},
      {"dynamic_range_negative", [] { return with(base(), q + "frontend.dynamic_range", -1); }, kRange},
      {"log_offset_infinite", [inf] { return with(base(), q + "frontend.log_offset", inf); }, kRange},
      {"log_divisor_nan", [nan] { return with(base(), q + "frontend.log_divisor", nan); }, kRange},
      {"log_offset_negative", [] { return with(base(), q + "frontend.log_offset", -100); }, ""},
      {"min_samples_half",
       [] { return base([](Qwen3AsrFixture& f) { f.n_fft = 400; f.min_samples = 200; f.max_samples = 200; }); },
       "qwen3-asr.audio.min_samples does not exceed half of qwen3-asr.frontend.n_fft"},
      {"min_samples_above_half_max_equal",
       [] { return base([](Qwen3AsrFixture& f) { f.n_fft = 400; f.min_samples = 201; f.max_samples = 201; }); }, ""},
      {"max_below_min", [] { return with_u32(base(), q + "audio.max_samples", 1599); },
       "qwen3-asr.audio.max_samples is below qwen3-asr.audio.min_samples"},
      {"d_model_6_heads_3", [] { return base([](Qwen3AsrFixture& f) { f.d_model = 6; f.num_heads = 3; }); }, ""},
      {"d_model_odd", [] { return base([](Qwen3AsrFixture& f) { f.d_model = 9; f.num_heads = 3; }); }, kModel},
      {"d_model_not_multiple", [] { return base([](Qwen3AsrFixture& f) { f.d_model = 8; f.num_heads = 3; }); }, kModel},
      {"d_model_below_4", [] { return base([](Qwen3AsrFixture& f) { f.d_model = 2; f.num_heads = 1; }); }, kModel},
      {"window_not_multiple", [] { return with_u32(base(), q + "encoder.window_frames", 50); },
       "qwen3-asr.encoder.window_frames is not a multiple of qwen3-asr.encoder.chunk_frames"},
      {"norm_eps_negative", [] { return with(base(), q + "encoder.norm_eps", -1e-5f); },
       "qwen3-asr.encoder.norm_eps or max_timescale is out of its range"},
      {"timescale_zero", [] { return with(base(), q + "encoder.max_timescale", 0); },
       "qwen3-asr.encoder.norm_eps or max_timescale is out of its range"},
      {"prefix_not_ascii", [] { return base().set(q + "prompt.language_prefix", "langu\xC3\xA9 "); },
       "qwen3-asr.prompt.language_prefix is not ASCII"},
      {"vocabulary_too_small", [tokens] { return with_u32(base(), q + "decoder.vocab_size", tokens - 1); },
       "qwen3-asr.tokenizer.tokens has more tokens than qwen3-asr.decoder.vocab_size"},
      {"added_repeat", [] { return with_ids(base(), q + "tokenizer.added_ids", {5, 5}); },
       "qwen3-asr.tokenizer.added_ids is not sorted without repeats"},
      {"added_descending", [] { return with_ids(base(), q + "tokenizer.added_ids", {7, 3}); },
       "qwen3-asr.tokenizer.added_ids is not sorted without repeats"},
      {"added_negative", [] { return with_ids(base(), q + "tokenizer.added_ids", {-1}); },
       "qwen3-asr.tokenizer.added_ids holds an id that is not one of the tokenizer's tokens"},
      {"added_past_tokens", [tokens] { return with_ids(base(), q + "tokenizer.added_ids", {int32_t(tokens)}); },
       "qwen3-asr.tokenizer.added_ids holds an id that is not one of the tokenizer's tokens"},
      {"special_not_added",
       [tokens] { return with_ids(base(), q + "tokenizer.special_ids", {3, int32_t(tokens) - 2}); },
       "qwen3-asr.tokenizer.special_ids holds an id that is not one of qwen3-asr.tokenizer.added_ids"},
      {"asr_text_not_added", [] { return base().set(q + "prompt.asr_text", "Ġhello"); },
       "qwen3-asr.prompt.asr_text is not one of the tokenizer's added tokens"},
      {"audio_token_unknown", [] { return base().set(q + "prompt.audio_token", "<|nothing|>"); },
       "qwen3-asr.prompt.audio_token is not one of the tokenizer's added tokens"},
      {"eos_any_order", [] { return with_ids(base(), q + "generation.eos_ids", {9, 2}); }, ""},
      {"eos_empty", [] { return with_ids(base(), q + "generation.eos_ids", {}); }, "qwen3-asr.generation.eos_ids is empty"},
      {"max_new_equal", [] { return with_u32(base(), q + "generation.max_new_tokens", 1024); },
       "qwen3-asr.generation.max_new_tokens leaves the decoder no position for the prompt"},
      {"max_new_one_less", [] { return with_u32(base(), q + "generation.max_new_tokens", 1023); }, ""},
      {"mels_129", [] { return base([](Qwen3AsrFixture& f) { f.n_mels = 129; f.n_fft = 512; }); }, ""},
      {"mels_1", [] { return base([](Qwen3AsrFixture& f) { f.n_mels = 1; }); }, ""},
      {"wrong_task", [] { return base().set("speech.task", "synthesis"); }, nullptr},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.file());
    // The null test has to come first, because comparing a std::string with a null char pointer is
    // undefined. The case name is streamed so that a failure tells which row it was.
    if (c.message == nullptr) EXPECT_NE(got, "") << c.name;
    else EXPECT_EQ(got, c.message) << c.name;
  }
}

TEST(Qwen3AsrLayout, ListsEveryTensorWithItsShapeAndStorage) {
  TempDir dir;
  Qwen3AsrFixture f;
  // 128 mels halve to 16, the factor expected in enc.conv_out below. An n_fft of 400 needs
  // min_samples above 200, which 1600 meets.
  f.n_mels = 128;
  f.n_fft = 400;
  f.min_samples = 1600;
  const std::string path = fixtures::write_qwen3_asr_model(dir.path(), f);
  auto file = ModelFile::open(path, qwen3_asr_file_layout());
  // The list is asked for directly, on the file just opened, so that its order can be checked as
  // well as its contents.
  const std::vector<TensorSpec> specs = qwen3_asr_layout(*file);
  // 11 fixed tensors, 5 from the convolution loop (two weights and three biases), 16 for each
  // encoder layer, 11 for each decoder layer and the final norm. There is no room for dec.output,
  // so the fixture has no separate head. An ASSERT, because the indexes below would be out of
  // bounds on a shorter list.
  ASSERT_EQ(specs.size(), 11u + 5u + 16u * f.num_layers + 11u * f.decoder_layers + 1u);
  EXPECT_EQ(specs[3].name, "enc.conv_out.weight");
  EXPECT_EQ(specs[3].shape, (Shape{16 * 8, 32, 1, 1}));
  EXPECT_EQ(specs[10].name, "dec.token_embd");
  // The first convolution's weight is in the fixed part, so the loop starts with its bias and goes
  // on to the second one's weight.
  EXPECT_EQ(specs[11].name, "enc.conv.1.bias");
  EXPECT_EQ(specs[12].name, "enc.conv.2.weight");
  // 11 fixed and 5 convolution tensors put the first encoder block at index 16.
  EXPECT_EQ(specs[16].name, "enc.blk.0.attn_norm.weight");
  // Two encoder layers of 16 tensors each lie between the start of the encoder blocks and the
  // decoder.
  EXPECT_EQ(specs[16 + 32].name, "dec.blk.0.attn_norm");
  EXPECT_EQ(specs.back().name, "dec.norm");
  EXPECT_EQ(qwen3_asr_halved(129), 17);
  EXPECT_EQ(qwen3_asr_halved(1), 1);
  // A missing tensor and one of another shape are refused.
  EXPECT_NE(refusal(fixtures::qwen3_asr_writer(f).drop_tensor("enc.blk.1.ffn_down.bias")), "");
  // The tensor is dropped and added again under the same name, with 63 values in place of the
  // decoder's hidden size, so that only its shape is wrong.
  GgufWriter bad = fixtures::qwen3_asr_writer(f).drop_tensor("proj.2.bias");
  bad.add_f32("proj.2.bias", {63}, std::vector<float>(63, 0.0f));
  EXPECT_NE(refusal(bad), "");
}

}  // namespace
}  // namespace speech
