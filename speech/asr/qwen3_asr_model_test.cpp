/*
 * Runs the whole path from audio to transcript on a small model file whose token sequences are
 * scripted. Each case writes its chains into a fixture, loads the model on a CPU backend,
 * transcribes a tone and compares the text, the languages and whether the token limit was reached.
 * The tone is the same throughout, so results differ only through the chains and the requested
 * language.
 */
#include "speech/asr/qwen3_asr_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech {
namespace {

using fixtures::Qwen3AsrFixture;
using fixtures::qwen3_asr_byte_token;
using fixtures::TempDir;

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendHandle = std::unique_ptr<ggml_backend, BackendFree>;

BackendHandle cpu() { return BackendHandle(start_device(choose_device("cpu"), 2)); }

std::vector<float> tone(size_t n, float amplitude = 0.3f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return x;
}

bool always(double) { return true; }

// Members are destroyed in reverse order, so the model goes before the backend it was given as a
// raw pointer, and the directory holding its file goes last.
struct Rigged {
  explicit Rigged(Qwen3AsrFixture fixture) : backend(cpu()) {
    path = fixtures::write_qwen3_asr_model(dir.path(), fixture);
    model = std::make_unique<Qwen3AsrModel>(path, backend.get());
  }
  TempDir dir;
  BackendHandle backend;
  std::string path;
  std::unique_ptr<Qwen3AsrModel> model;
};

Qwen3AsrFixture chains(std::vector<std::vector<std::string>> c) {
  Qwen3AsrFixture f;
  f.chains = std::move(c);
  return f;
}

// Byte-level vocabularies spell a newline as another character, just as Ġ in the chains stands for
// a leading space.
const std::string nl = qwen3_asr_byte_token('\n');

struct RigCase {
  const char* name;
  std::vector<std::vector<std::string>> chains;
  std::optional<int64_t> language;
  std::string text;
  std::vector<int64_t> languages;
  bool limit;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const RigCase& c, std::ostream* out) { *out << c.name; }

class RiggedSequences : public ::testing::TestWithParam<RigCase> {};

TEST_P(RiggedSequences, GiveTheirTranscript) {
  const RigCase& c = GetParam();
  Rigged rig(chains(c.chains));
  Qwen3AsrRequest request;
  request.language = c.language;
  const Qwen3AsrTranscript t = rig.model->transcribe(tone(16000), request, always);
  EXPECT_EQ(t.text, c.text);
  EXPECT_EQ(t.languages, c.languages);
  EXPECT_EQ(t.reached_limit, c.limit);
}

// Chains with a requested language begin at the tag, the others at the newline before the
// preamble. Either end token stops generation below the limit. An empty transcript lists no
// language, even a requested one. The last chain has no end token: Ġla follows itself until the
// limit, giving "la la".
INSTANTIATE_TEST_SUITE_P(
    Qwen3Asr, RiggedSequences,
    ::testing::Values(
        RigCase{"requested_language", {{"<asr_text>", "Ġhello", "Ġworld", "<|im_end|>"}}, 1, "hello world", {1}, false},
        RigCase{"language_from_preamble",
                {{nl, "language", "ĠEnglish", "<asr_text>", "Ġhello", "<|endoftext|>"}}, std::nullopt, "hello", {0},
                false},
        RigCase{"unlisted_language",
                {{nl, "language", "ĠKlingon", "<asr_text>", "Ġworld", "<|im_end|>"}}, std::nullopt, "world", {}, false},
        RigCase{"no_language_phrase",
                {{nl, "language", "ĠNone", "<asr_text>", "Ġworld", "<|im_end|>"}}, std::nullopt, "world", {}, false},
        RigCase{"eos_first", {{nl, "<|im_end|>"}}, std::nullopt, "", {}, false},
        RigCase{"eos_first_with_language", {{"<asr_text>", "<|endoftext|>"}}, 0, "", {}, false},
        RigCase{"self_repeating_token", {{"<asr_text>", "Ġla"}}, 0, "la la", {0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace speech
