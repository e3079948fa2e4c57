/*
 * Tests the text-to-speech model from its file checks through sampling, codec and talker to the
 * flat C interface, on the CPU and with small model files written on the spot. A typical test
 * changes a few fields of a Qwen3TtsFixture, writes it as a GGUF file and loads it through Loaded
 * or the flat interface. Many checks run two routes that must agree: picks in a graph and on the
 * host, chunked and whole decoding, overlapped and sequential synthesis. Two others compare with
 * PyTorch scripts, handing weights and inputs over as files in the temporary directory, and are
 * skipped where torch is not installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "speech/core/devices.h"
#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"
#include "speech/testing/process_threads.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/testing/reference.h"
#include "speech/testing/refusal.h"
#include "speech/testing/test_family.h"
#include "speech/tts/qwen3/qwen3_tts_file.h"
#include "speech/tts/packed_conv.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"
#include "testsupport/wait.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::GgufWriter;
using fixtures::Qwen3TtsFixture;
using fixtures::TempDir;

const std::string q = "qwen3-tts.";

// Gives the message with which the layout rules refuse a file; the cases below expect an empty
// string where the file is accepted.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, qwen3_tts_file_layout()); }

// The fixture's tokens and one more, which the text embedding has no row for.
std::vector<std::string> one_token_more() {
  std::vector<std::string> tokens = fixtures::qwen3_asr_tokens();
  tokens.push_back("one-more");
  return tokens;
}

// The change is applied before the writer is made, so whatever the writer derives from the fixture
// follows it. Cases that call set or set_array on the result replace one written key instead,
// which is how they get files that contradict themselves.
GgufWriter base(const std::function<void(Qwen3TtsFixture&)>& change = {}) {
  Qwen3TtsFixture f;
  if (change) change(f);
  return fixtures::qwen3_tts_writer(f);
}

// Each case departs from an accepted fixture in as little as it can, and the exact message shows
// which rule refused it, not merely that one did.
TEST(Qwen3TtsFile, RulesInOrder) {
  struct Case {
    const char* name;
    GgufWriter file;
    std::string message;
  };
  // Several limits are tried from both sides: 60 positions pass and 59 do not, min_frames may be
  // 48 but not 49, and 63 suppressed codes of 64 leave one to sample. Strides multiply to the
  // samples of a frame: 65535 * 32768 is just under 2^31 and passes, while 65536 * 32768 is
  // exactly 2^31 and is refused. Voices must be in order, so "ab" before "a" fails, but equal
  // names are let through.
  const std::vector<Case> cases = {
      {"the fixture", base(), ""},
      {"voices out of order", base([](auto& f) { f.voices = {"b", "a"}; }), "speech.voices is empty or not sorted"},
      {"prefix after", base([](auto& f) { f.voices = {"ab", "a"}; }), "speech.voices is empty or not sorted"},
      {"same names", base([](auto& f) { f.voices = {"a", "a"}; }), ""},
      {"a foreign voice language", base([](auto& f) { f.voice_languages = {"ja", "fr"}; }),
       "the voice aiden speaks ja, which is not one of general.languages"},
      {"a capital gender", base([](auto& f) { f.genders = {"Male", "female"}; }),
       "the gender of the voice aiden is neither female nor male"},
      {"eos at the vocabulary", base([](auto& f) { f.codec_eos = 64; }),
       "qwen3-tts.talker.codec_eos_token_id is not in the talker's vocabulary"},
      {"every code suppressed", base().set(q + "talker.suppressed_tokens", uint32_t{64}),
       "qwen3-tts.talker.suppressed_tokens leaves the talker no code to sample"},
      {"one code left", base([](auto& f) { f.suppressed = 63; f.codebook_entries = 24; }), ""},
      {"a dialect of -2", base([](auto& f) { f.dialect_ids = {-2, 50}; }),
       "qwen3-tts.dialect_ids holds an id that is neither -1 nor in the talker's vocabulary"},
      {"positions just short", base([](auto& f) { f.positions = 59; }),
       "qwen3-tts.generation.max_frames is below min_frames or leaves the talker no position for a text"},
      {"positions enough", base([](auto& f) { f.positions = 60; }), ""},
      {"strides too many samples", base([](auto& f) { f.ratios = {65536}; f.rates = {32768}; f.decoder_width = 8; }),
       "the codec's strides give a frame more samples than Vosquet counts"},
      {"a width that does not halve", base([](auto& f) { f.decoder_width = 6; }),
       "codec.dec.in_conv.weight has 6 outputs, which the codec's decoder blocks cannot each halve"},
      {"no strides", base([](auto& f) { f.ratios = {}; f.rates = {}; }), ""},
      {"a stride of 0", base().set_array(q + "codec.upsampling_ratios", std::vector<int32_t>{0}),
       "qwen3-tts.codec.upsampling_ratios holds a stride below 1 or names more stages than the file holds tensors"},
      {"one group", base().set(q + "talker.num_code_groups", uint32_t{1}),
       "qwen3-tts.talker.num_code_groups is 1, where the code predictor predicts the codes after a frame's first"},
      {"equal widths without a projection", base([](auto& f) { f.predictor_hidden = 16; }), ""},
      {"a text id past the tokens", base().set(q + "text.newline_token_id", uint32_t{100000}),
       "qwen3-tts.text.newline_token_id is not one of qwen3-tts.tokenizer.tokens"},
      {"one language id too many", base().set_array(q + "language_ids", std::vector<int32_t>{30, 31, 32}),
       "qwen3-tts.language_ids does not have one id per language"},
      {"one speaker id too few", base().set_array(q + "speaker_ids", std::vector<int32_t>{40}),
       "qwen3-tts.speaker_ids and qwen3-tts.dialect_ids do not each have one id per voice"},
      {"a speaker id past the codes", base().set_array(q + "speaker_ids", std::vector<int32_t>{40, 64}),
       "qwen3-tts.language_ids or qwen3-tts.speaker_ids holds an id outside the talker's vocabulary"},
      {"a foreign dialect language", base([](auto& f) { f.dialect_language = "ja"; }),
       "qwen3-tts.dialect_language is ja, which is not one of general.languages"},
      {"min_frames above max_frames", base([](auto& f) { f.min_frames = 49; }),
       "qwen3-tts.generation.max_frames is below min_frames or leaves the talker no position for a text"},
      {"min_frames at max_frames", base([](auto& f) { f.min_frames = 48; }), ""},
      {"quantizers apart from the groups", base().set(q + "codec.num_quantizers", uint32_t{4}),
       "qwen3-tts.codec.num_quantizers differs from qwen3-tts.talker.num_code_groups"},
      {"grouped codec heads", base().set(q + "codec.num_key_value_heads", uint32_t{1}),
       "the codec's transformer has fewer key/value heads than query heads, which this reader does not run"},
      {"an odd codec head", base().set(q + "codec.head_dim", uint32_t{5}),
       "qwen3-tts.codec.head_dim is odd, where RoPE turns pairs of channels"},
      {"an odd codebook", base().set(q + "codec.codebook_dim", uint32_t{9}),
       "qwen3-tts.codec.codebook_dim is odd, where the codebooks are half its width"},
      {"too few codebook entries", base([](auto& f) { f.codebook_entries = 59; }),
       "the codec's codebooks have fewer entries than the talker or the code predictor has codes"},
      {"strides just inside", base([](auto& f) { f.ratios = {65535}; f.rates = {32768}; f.decoder_width = 8; }), ""},
      {"a token without a text row", base().set_array(q + "tokenizer.tokens", one_token_more()),
       "talker.text_embd has fewer rows than qwen3-tts.tokenizer.tokens has tokens"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.name;
}

TEST(Qwen3TtsSampling, PenaltySuppressionAndCandidates) {
  SamplingSettings s;
  s.repetition_penalty = 2.0f;
  // Penalized once though repeated; negative logits grow, positive ones shrink; out of range skipped.
  std::vector<float> l = penalize_logits({4, -2, 1, 0}, s, {0, 0, 1, 9, -1}, {false, false, false, true});
  // Id 0 goes from 4 to 4 / 2 = 2 and id 1 from -2 to -2 * 2 = -4, so both become less likely. Id
  // 2 was not used recently and stays; id 3 is masked and becomes minus infinity.
  EXPECT_EQ(l[0], 2.0f);
  EXPECT_EQ(l[1], -4.0f);
  EXPECT_EQ(l[2], 1.0f);
  EXPECT_TRUE(std::isinf(l[3]) && l[3] < 0);
  // With every id masked there is nothing left to pick, which is an error rather than an arbitrary
  // id.
  EXPECT_THROW(penalize_logits({1, 2}, SamplingSettings{}, {}, {true, true}), std::runtime_error);

  Qwen3TtsGeneration g;
  g.suppressed_tokens = 2;
  g.min_frames = 3;
  // Of six ids the last two, 4 and 5, are suppressed. The end code 5 is an exception: it is barred
  // only while fewer than min_frames frames exist, so it opens at frame 3 although it lies in the
  // suppressed range.
  EXPECT_EQ(g.suppression_mask(6, 5, 0), (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(g.suppression_mask(6, 5, 3), (std::vector<bool>{false, false, false, false, true, false}));

  SamplingSettings top;
  top.top_k = 2;
  const Candidates c = sampling_candidates({0.0f, 2.0f, 1.0f, std::nanf("")}, top, {}, {});
  // Candidates come best first, and the probabilities are taken over the kept ones alone: logits 2
  // and 1 give 1 / (1 + e^-1), about 0.73, for id 1.
  EXPECT_EQ(c.ids, (std::vector<int32_t>{1, 2}));
  EXPECT_NEAR(c.probabilities[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-12);
  // NaN is never a candidate ahead of a number.
  SamplingSettings all;
  EXPECT_EQ(sampling_candidates({std::nanf(""), 1.0f, 0.5f}, all, {}, {}).ids.front(), 1);
  SamplingSettings nucleus;
  nucleus.top_p = 0.5f;
  // The logit of 3 holds about 0.91 of the probability, which already covers a top_p of 0.5, so
  // the nucleus is that single id.
  EXPECT_EQ(sampling_candidates({3.0f, 0.0f, 0.0f}, nucleus, {}, {}).ids.size(), 1u);
  // A NaN logit is never drawn, whatever the draw and however many candidates are kept.
  {
    // top_k 5 asks for more candidates than there are logits, and top_p 0.999 needs both numbers,
    // since the logit 5 alone reaches only about 0.989. Both settings would let the NaN in if it
    // counted as a candidate.
    SamplingSettings wide;
    wide.top_k = 5;
    SamplingSettings nearly_all;
    nearly_all.top_p = 0.999f;
    SamplingSettings first_best;
    first_best.greedy = true;
    const std::vector<float> with_nan{std::nanf(""), 5.0f, 0.5f};
    for (const SamplingSettings& settings : {all, wide, nearly_all, first_best}) {
      for (double u : {0.0, 0.5, 0.999999}) {
        const int32_t id = sample_token_with(with_nan, settings, {}, {}, u);
        EXPECT_NE(id, 0) << "top_k " << settings.top_k << " top_p " << settings.top_p << " u " << u;
        EXPECT_GE(id, 1);
      }
      // A draw of 0 falls to the first candidate, which is the best one.
      EXPECT_EQ(sample_token_with(with_nan, settings, {}, {}, 0.0), 1);
    }
    EXPECT_EQ(sampling_candidates(with_nan, all, {}, {}).ids, (std::vector<int32_t>{1, 2}));
  }
  // Sampling divides by the temperature, so 0 is refused, and the error has to name the option for
  // the caller.
  SamplingSettings cold;
  cold.temperature = 0.0f;
  try {
    sampling_candidates({1.0f, 2.0f}, cold, {}, {});
    ADD_FAILURE() << "a temperature of 0 was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "temperature");
  }
  // Greedy takes the first best and draws nothing.
  SamplingSettings greedy;
  greedy.greedy = true;
  // Greedy picking ignores the temperature, so the 0 refused above is accepted here.
  greedy.temperature = 0.0f;
  std::mt19937_64 generator(7);
  // A second generator with the same seed stands beside the first; if their next numbers agree,
  // sample_token took none. The tie between ids 1 and 2 goes to the lower id.
  std::mt19937_64 untouched(7);
  EXPECT_EQ(sample_token({1, 3, 3}, greedy, {}, {}, generator), 1);
  EXPECT_EQ(generator(), untouched());
  // A number at or past the running total picks the last candidate.
  EXPECT_EQ(sample_token_with({0.0f, 0.0f}, all, {}, {}, 0.9999999999), 1);
  EXPECT_EQ(sample_token_with({5.0f, 0.0f}, all, {}, {}, 0.0), 0);
}

// A sampled pick needs a repetition penalty of exactly 1, as 1.0001 shows, and a temperature other
// than 0. Greedy makes the temperature irrelevant, so the same 0 passes at the end.
TEST(Qwen3TtsSampling, PickableSettings) {
  SamplingSettings s;
  EXPECT_TRUE(graph_pickable(s));
  s.repetition_penalty = 1.0001f;
  EXPECT_FALSE(graph_pickable(s));
  s.repetition_penalty = 1.0f;
  s.temperature = 0.0f;
  EXPECT_FALSE(graph_pickable(s));
  s.greedy = true;
  EXPECT_TRUE(graph_pickable(s));
}

// Picks made inside a graph, in one node or composed, equal the host's picks for the same
// logits and numbers.
TEST(Qwen3TtsSampling, GraphPicksEqualHostPicks) {
  ggml_backend_t raw = start_device(choose_device("cpu"), 1);
  std::unique_ptr<ggml_backend, BackendFree> backend(raw);
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // The six settings cover greedy, top-k alone, top-p with a temperature, a top-k of 1, a top-k
  // larger than the vocabulary of 37 together with top-p, and top-p over a larger vocabulary.
  std::vector<SamplingSettings> settings(6);
  settings[0].greedy = true;
  settings[1].top_k = 5;
  settings[2].top_p = 0.6f;
  settings[2].temperature = 0.7f;
  settings[3].top_k = 1;
  settings[4].top_k = 50;
  settings[4].top_p = 0.9f;
  settings[5].top_p = 0.95f;  // over a larger vocabulary: more candidates than one pass keeps
  for (const SamplingSettings& s : settings) {
    // The address tells the last settings apart from the others, which works only because the loop
    // takes its elements by reference.
    const int32_t v = &s == &settings.back() ? 300 : 37;
    for (int trial = 0; trial < 40; ++trial) {
      // Even trials use the single node and odd ones the composed operations, twenty of each for
      // every setting.
      const bool one_node = trial % 2 == 0;
      const int32_t steps = 3;
      std::vector<float> logits(static_cast<size_t>(v * steps));
      for (float& x : logits) x = normal(random);
      std::vector<double> numbers;
      // A greedy picker gets an empty list of numbers; a sampled one needs one number per step.
      if (!s.greedy) {
        for (int i = 0; i < steps; ++i) numbers.push_back(uniform(random));
      }
      Graph graph(512);
      GraphPicker picker(graph, s, v, steps, one_node);
      // The numbers are set before the first pick, in the order Frame::first_input also uses.
      picker.set_draws(graph, numbers);
      ggml_tensor* input = graph.input_f32(logits, v, steps);
      for (int32_t i = 0; i < steps; ++i) {
        // Each step sees its own column of the input: a view of v logits that starts i columns in.
        picker.pick(graph, i, ggml_view_2d(graph.context(), input, v, 1, input->nb[1], static_cast<size_t>(i) * input->nb[1]));
      }
      AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
      graph.compute(backend.get(), allocator.get());
      const std::vector<int32_t> got = picker.collect();
      for (int32_t i = 0; i < steps; ++i) {
        const std::vector<float> row(logits.begin() + i * v, logits.begin() + (i + 1) * v);
        // The host draws in double; a number within rounding of a boundary may fall either side.
        const int32_t want = sample_token_with(row, s, {}, {}, s.greedy ? 0.0 : static_cast<double>(static_cast<float>(numbers[static_cast<size_t>(i)])));
        EXPECT_EQ(got[static_cast<size_t>(i)], want) << "trial " << trial << " step " << i;
      }
    }
  }
}

// What a call throws, as its callers tell it apart: an Error by its code and parameter, any
// other exception by its type; then the message. Empty when nothing is thrown.
template <class Call>
std::string thrown(Call&& call) {
  // Error is caught first so that its code and parameter get into the text; the general handler
  // would keep only the type and the message.
  try {
    call();
  } catch (const Error& e) {
    return "Error " + std::to_string(static_cast<int>(e.code())) + " " + e.parameter() + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return "";
}

// A pick that cannot be made raises the host's error from collect, in either form, from the one
// pass over few candidates and from the full sort over many; the graph itself computes to its end.
TEST(Qwen3TtsSampling, GraphPicksRaiseWhatTheHostRaises) {
  ggml_backend_t raw = start_device(choose_device("cpu"), 1);
  std::unique_ptr<ggml_backend, BackendFree> backend(raw);
  const float infinity = std::numeric_limits<float>::infinity();
  const std::string past_temperature =
      "Error " + std::to_string(static_cast<int>(ErrorCode::out_of_range)) +
      " temperature: the temperature 1e-37 pushes the logits beyond the range of a float; give a temperature nearer 1";
  // The type's name is part of the expected text, so an exception of another type with the same
  // message would not pass.
  const std::string nothing_finite =
      std::string(typeid(std::runtime_error).name()) + ": no token has a finite logit to pick from";
  // A top_k of 3 over 4 logits takes the path for few candidates; a top_k of 0 sets no limit, so
  // all 100 logits stay in play.
  struct Case {
    const char* name;
    int32_t top_k;
    int32_t vocabulary;
    float logit;  // every logit but the first two
    std::string want;
  };
  const std::vector<Case> cases = {
      {"few, too large over the temperature", 3, 4, 50.0f, past_temperature},
      {"few, nothing finite", 3, 4, -infinity, nothing_finite},
      {"many, too large over the temperature", 0, 100, 50.0f, past_temperature},
      {"many, nothing finite", 0, 100, -infinity, nothing_finite},
  };
#ifdef NDEBUG
  const std::vector<bool> forms = {true, false};
#else
  // ggml's debug checks stop a CPU softmax over NaN; the composed form is for other devices.
  const std::vector<bool> forms = {true};
#endif
  for (const Case& c : cases) {
    SamplingSettings s;
    s.top_k = c.top_k;
    s.temperature = 1e-37f;  // a reciprocal that is finite, logits over it that are not
    std::vector<float> logits(static_cast<size_t>(c.vocabulary), c.logit);
    if (std::isfinite(c.logit)) {
      // Divided by 1e-37, 300 becomes 3e39 and even the filler of 50 becomes 5e38, both past the
      // largest float of about 3.4e38. When the filler is minus infinity these two lines are
      // skipped, so that no logit is finite.
      logits[0] = 300.0f;
      logits[1] = 100.0f;
    }
    // The host's own error is checked against the same text first, which ties both graph forms to
    // it.
    EXPECT_EQ(thrown([&] { sample_token_with(logits, s, {}, {}, 0.5); }), c.want) << c.name;
    for (bool one_node : forms) {
      Graph graph(512);
      GraphPicker picker(graph, s, c.vocabulary, 1, one_node);
      picker.set_draws(graph, {0.5});
      picker.pick(graph, 0, graph.input_f32(logits, c.vocabulary, 1));
      AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
      // This call is not wrapped in thrown: an exception leaving the computation itself would fail
      // the test, since the error may surface only in collect.
      graph.compute(backend.get(), allocator.get());
      EXPECT_EQ(thrown([&] { picker.collect(); }), c.want) << c.name << (one_node ? ", one node" : ", composed");
    }
  }
}

// Holds a model with all it depends on. Members are destroyed in reverse order, so the model goes
// first, then the backend it runs on, and the directory with its file last; moving a member
// changes that.
struct Loaded {
  explicit Loaded(const Qwen3TtsFixture& f) : backend(start_device(choose_device("cpu"), 2)) {
    path = fixtures::qwen3_tts_writer(f).write_to(dir.path(), "m.gguf");
    model = std::make_unique<Qwen3TtsModel>(path, backend.get());
  }
  TempDir dir;
  std::unique_ptr<ggml_backend, BackendFree> backend;
  std::string path;
  std::unique_ptr<Qwen3TtsModel> model;
};

// The default shapes (F32, widths of 8) and F16 decoder convolutions of multiples of 16 outputs,
// which take the packed convolution node where it runs.
std::vector<Qwen3TtsFixture> codec_fixtures() {
  Qwen3TtsFixture packed;
  packed.file_type = 1;
  packed.decoder_width = 64;
  return {Qwen3TtsFixture{}, packed};
}

// The codec carries state from one decode call to the next, so cutting the frames into chunks must
// not show in the samples, and reset must clear all that an earlier run left.
TEST(Qwen3TtsCodec, ChunksEqualOneCall) {
  for (const Qwen3TtsFixture& f : codec_fixtures()) {
    SCOPED_TRACE(f.file_type == 1 ? "F16, 64 wide" : "F32, 8 wide");
    Loaded m(f);
    Qwen3TtsCodec& codec = m.model->codec();
    // The fixture's strides of 2, 2 and 2 multiply to 8 samples per frame.
    EXPECT_EQ(codec.samples_per_frame(), 8);
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> code(0, 23);
    const int64_t frames = 12;
    // Three codes per frame, stored frame after frame, which is also why the chunks below are cut
    // at multiples of three.
    std::vector<int32_t> codes(static_cast<size_t>(frames * 3));
    for (int32_t& c : codes) c = code(random);
    std::vector<float> whole;
    codec.reset();
    codec.decode(codes, frames, whole);
    ASSERT_EQ(whole.size(), static_cast<size_t>(frames * 8));
    for (float s : whole) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);
    codec.reset();
    // The marker shows that decode appends to the vector and leaves its contents alone. Decoding
    // no frames must add nothing and must not move the frame counter.
    std::vector<float> pieces = {42.0f};
    codec.decode(codes, 0, pieces);
    EXPECT_EQ(codec.frame_counter(), 0);
    int64_t at = 0;
    // The sizes add up to the 12 frames and repeat 1 and 4, so chunks follow both equal and
    // shorter ones.
    for (int64_t n : {1, 1, 2, 4, 4}) {
      std::vector<int32_t> part(codes.begin() + at * 3, codes.begin() + (at + n) * 3);
      codec.decode(part, n, pieces);
      at += n;
    }
    EXPECT_EQ(codec.frame_counter(), frames);
    // One value more than the whole run, for the marker in front; the comparison below is shifted
    // by it.
    ASSERT_EQ(pieces.size(), whole.size() + 1);
    EXPECT_EQ(pieces[0], 42.0f);
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i + 1], whole[i], 1e-4f) << i;
  }
}

class Qwen3TtsCodecKernels : public fixtures::InstructionSetTest {};

// One call over all frames matches a double-precision PyTorch codec over the same weights, with
// the kernels of each instruction set.
TEST_P(Qwen3TtsCodecKernels, MatchesTheReference) {
  if (!fixtures::python_has("torch")) {
    GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the codec";
  }
  for (const Qwen3TtsFixture& f : codec_fixtures()) {
    SCOPED_TRACE(f.file_type == 1 ? "F16, 64 wide" : "F32, 8 wide");
    Loaded m(f);
    // The F16 file checks the packed node where its kernel is in use, ggml's products elsewhere.
    const bool packed = f.file_type == 1 && packed_conv_runs_here();
    // The packed kernel is expected for every instruction set but the generic one. Without this
    // check a kernel that failed to switch on would be tested with the looser tolerance and go
    // unnoticed.
    EXPECT_EQ(packed, f.file_type == 1 && GetParam() != InstructionSet::generic);
    for (const char* weight : {"codec.dec.blk.0.res.0.conv2.weight", "codec.dec.blk.0.tconv.weight"}) {
      // The codec itself must have taken the packed form too, for an ordinary and for a transposed
      // convolution.
      ASSERT_EQ(m.model->codec().has_packed(weight), packed) << weight;
    }
    // The writer is made a second time from the same fixture, so the reference gets the loaded
    // model's weights only as long as the fixture produces the same values each time.
    const GgufWriter w = fixtures::qwen3_tts_writer(f);
    for (const GgufWriter::Tensor& t : w.tensors()) {
      // Half-precision matrices are written widened so the reference reads every tensor alike.
      std::vector<float> values;
      if (t.type == GGML_TYPE_F16) {
        const auto* half = reinterpret_cast<const ggml_fp16_t*>(t.data.data());
        for (size_t i = 0; i < t.data.size() / 2; ++i) values.push_back(ggml_fp16_to_fp32(half[i]));
      } else {
        values.resize(t.data.size() / 4);
        std::memcpy(values.data(), t.data.data(), t.data.size());
      }
      // One raw file per tensor, named after it. The stream is a temporary, so the file is closed
      // and complete by the end of the statement, before the script reads it.
      std::ofstream(m.dir.file(t.name + ".f32"), std::ios::binary)
          .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    }
    std::mt19937 random(8);
    // Codes run up to 59, so the codebooks need at least 60 entries.
    std::uniform_int_distribution<int32_t> code(0, 59);
    const int64_t frames = 9;
    std::vector<int32_t> codes(static_cast<size_t>(frames * 3));
    for (int32_t& c : codes) c = code(random);
    std::ofstream(m.dir.file("codes.i32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size() * 4));
    std::vector<float> samples;
    m.model->codec().reset();
    m.model->codec().decode(codes, frames, samples);
    // Most shapes come from the fixture, but the three quantizers, the strides, eps and theta are
    // written out here; they have to be changed by hand if the fixture's defaults change.
    std::ofstream(m.dir.file("config.json"))
        << "{\"Q\":3,\"L\":" << f.latent << ",\"B\":" << f.codebook_dim << ",\"H\":" << f.codec_hidden
        << ",\"A\":" << f.codec_heads << ",\"D\":" << f.codec_head_dim << ",\"N\":" << f.codec_layers
        << ",\"W\":" << f.window << ",\"entries\":" << f.codebook_entries << ",\"eps\":1e-5,\"theta\":10000.0"
        << ",\"ff\":" << 2 * f.codec_hidden << ",\"C0\":" << f.decoder_width << ",\"ratios\":[2],\"rates\":[2,2]}";
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                                "/speech/tts/qwen3/qwen3_tts_codec_reference.py' '" + m.dir.path().string() + "' '" +
                                m.dir.file("config.json") + "'";
    // The script runs to its end before the next line reads its output; a status other than 0
    // fails the test and prints the command for running it by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> bytes = fixtures::read_file(m.dir.file("samples_ref.bin"));
    std::vector<float> want(bytes.size() / 4);
    std::memcpy(want.data(), bytes.data(), bytes.size());
    ASSERT_EQ(samples.size(), want.size());
    // ggml's F16 products round their other operand to F16, and this small codec amplifies that
    // noise: the reference with those operands rounded moves by up to 1.6e-2 (2.4e-3 RMS), and
    // by 8e-3 (1.4e-3 RMS) with the decoder's convolutions left in F32 as the packed node
    // computes them. A wrong tap, bias or carry moves samples by 0.2 or more.
    const double tolerance = f.file_type == 0 ? 2e-4 : packed ? 1e-2 : 3e-2;
    const double rms_tolerance = f.file_type == 0 ? 5e-5 : packed ? 3e-3 : 6e-3;
    // Two limits work together: the one per sample catches a single bad value, and the root mean
    // square catches a small error spread over all of them.
    double squares = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(samples[i], want[i], tolerance) << "sample " << i;
      squares += (samples[i] - want[i]) * static_cast<double>(samples[i] - want[i]);
    }
    EXPECT_LE(std::sqrt(squares / static_cast<double>(want.size())), rms_tolerance);
  }
}

SPEECH_EACH_INSTRUCTION_SET(Qwen3TtsCodecKernels);

// The prompt rows, the talker after the prompt and after a frame, and the code predictor's two
// steps match a double-precision PyTorch talker over the same weights.
TEST(Qwen3TtsTalker, MatchesTheReference) {
  if (!fixtures::python_has("torch")) {
    GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the talker";
  }
  Qwen3TtsFixture f;
  Loaded m(f);
  fixtures::write_tensors_as_floats(m.dir, fixtures::qwen3_tts_writer(f));
  const Qwen3TtsPrompt& p = m.model->prompt();
  const std::vector<int32_t> text = {104, 105, 32, 119};
  // The text ids are wrapped as a chat turn: three ids before them and five after, which close the
  // turn and open the assistant's.
  std::vector<int32_t> templated = {p.im_start, p.assistant, p.newline};
  templated.insert(templated.end(), text.begin(), text.end());
  for (int32_t id : {p.im_end, p.newline, p.im_start, p.assistant, p.newline}) templated.push_back(id);
  Talker& talker = m.model->talker();
  const Prefill prefill = build_prefill(talker, p, templated, "aiden", "auto", {});
  // The positions beyond the prompt leave room for the frame fed below.
  talker.prefill(prefill.rows, prefill.count, prefill.count + 4);
  // The values are collected in the order the reference writes them: logits and hidden state after
  // the prompt, the same two after one frame, then the predictor's logits for its two steps. Any
  // change here needs the same change in the script.
  std::vector<float> got = talker.logits();
  got.insert(got.end(), talker.hidden_state().begin(), talker.hidden_state().end());
  const std::vector<int32_t> frame = {5, 6, 7};
  talker.step(frame, prefill.trailing);
  got.insert(got.end(), talker.logits().begin(), talker.logits().end());
  got.insert(got.end(), talker.hidden_state().begin(), talker.hidden_state().end());
  // A copy, because predictor_start returns a reference to logits that the next predictor step
  // replaces. The codes 9 and 11 are fixed inputs, given to the reference as "cp", and not picks.
  const std::vector<float> first = talker.predictor_start(9);
  got.insert(got.end(), first.begin(), first.end());
  const std::vector<float> second = talker.predictor_next(1, 11);
  got.insert(got.end(), second.begin(), second.end());
  // Rebuilds by hand the text ids and the codec ids that the prompt rows should come from, so the
  // reference checks build_prefill too rather than taking its rows.
  std::string side = "[" + std::to_string(templated[0]) + "," + std::to_string(templated[1]) + "," +
                     std::to_string(templated[2]) + "," + std::to_string(p.tts_pad) + "," + std::to_string(p.tts_bos);
  for (int32_t t : text) side += "," + std::to_string(t);
  side += "," + std::to_string(p.tts_eos) + "]";
  const std::string codec = "[" + std::to_string(p.codec_nothink) + "," + std::to_string(p.codec_think_bos) + "," +
                            std::to_string(p.codec_think_eos) + ",40," + std::to_string(p.codec_pad) + "," +
                            std::to_string(p.codec_bos) + "]";
  std::ofstream(m.dir.file("config.json"))
      << "{\"Ht\":" << f.talker_hidden << ",\"Hc\":" << f.predictor_hidden << ",\"E\":" << f.text_width
      << ",\"Vt\":" << f.talker_vocabulary << ",\"Vc\":" << f.predictor_vocabulary << ",\"side\":" << side
      << ",\"codec\":" << codec << ",\"frame\":[5,6,7],\"cp\":[9,11]}";
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/qwen3/qwen3_tts_talker_reference.py' '" + m.dir.path().string() + "' '" +
                              m.dir.file("config.json") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> bytes = fixtures::read_file(m.dir.file("talker_ref.bin"));
  std::vector<float> want(bytes.size() / 4);
  std::memcpy(want.data(), bytes.data(), bytes.size());
  ASSERT_EQ(got.size(), want.size());
  // The talker's key/value cache is f16, so its values agree to about 1e-3.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-3f * (1.0f + std::fabs(want[i]))) << "value " << i;
}

TEST(Qwen3TtsModel, SynthesisStreamsAndStops) {
  // The rigged talker ends after five frames (min_frames), the end code being id 0.
  Qwen3TtsFixture rigged;
  rigged.rigged_talker = true;
  rigged.talker_sample = false;
  rigged.codec_eos = 0;
  rigged.min_frames = 5;
  Loaded m(rigged);
  Qwen3TtsRequest request;
  request.text = "hello world";
  request.voice = "aiden";
  std::vector<size_t> calls;
  Qwen3TtsResult r = m.model->synthesize(request, [&](const float*, size_t n) {
    // Dividing by the 8 samples of a frame turns each call into a count of frames.
    calls.push_back(n / 8);
    return true;
  });
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.frames, 5);
  // Chunks grow as 1, 1, 2 and 4 frames; after four frames only one of the five is left, so the
  // last chunk is cut to 1.
  EXPECT_EQ(calls, (std::vector<size_t>{1, 1, 2, 1}));
  calls.clear();
  r = m.model->synthesize(request, [&](const float*, size_t n) {
    calls.push_back(n);
    // Returning false stops the synthesis: the one frame already delivered is counted, and the
    // result is not marked finished.
    return false;
  });
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.frames, 1);
  EXPECT_EQ(calls.size(), 1u);
  // A limit of 0 means no frames at all, not the absence of a limit, and the callback is not
  // called.
  request.max_frames = 0;
  calls.clear();
  r = m.model->synthesize(request, [&](const float*, size_t n) {
    calls.push_back(n);
    return true;
  });
  EXPECT_EQ(r.frames, 0);
  EXPECT_TRUE(calls.empty());

  // Random weights: the same seed gives the same samples; refusals name their option.
  Loaded random(Qwen3TtsFixture{});
  Qwen3TtsRequest said;
  said.text = "hello";
  said.voice = "vivian";
  said.language = "zh-CN";
  said.seed = 11;
  said.max_frames = 6;
  auto collect = [&](const Qwen3TtsRequest& req) {
    std::vector<float> all;
    random.model->synthesize(req, [&](const float* s, size_t n) {
      all.insert(all.end(), s, s + n);
      return true;
    });
    return all;
  };
  const std::vector<float> first = collect(said);
  EXPECT_EQ(first.size() % 8, 0u);
  // The second run follows the first on the same loaded model, so this also shows that no state
  // leaks from one request into the next.
  EXPECT_EQ(collect(said), first);
  Qwen3TtsRequest bad = said;
  // Voice names are matched with their case: "aiden" exists, "Aiden" does not.
  bad.voice = "Aiden";
  try {
    collect(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "voice");
    EXPECT_EQ(e.message(), "Qwen3-TTS has no voice named \"Aiden\"");
  }
  bad = said;
  bad.language = "fr";
  try {
    collect(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Qwen3-TTS speaks en, zh, not fr");
  }
  bad = said;
  bad.text = "";
  EXPECT_THROW(collect(bad), Error);
}

// The codec decoding on its own thread beside the talker gives the bytes, chunks and stops of
// decoding in turn, whatever share of the threads each side takes.
TEST(Qwen3TtsModel, OverlappedCodecGivesTheSameSamples) {
  struct Heard {
    std::vector<float> samples;
    std::vector<size_t> chunks;
    Qwen3TtsResult result;
  };
  for (const Qwen3TtsFixture& f : codec_fixtures()) {
    SCOPED_TRACE(f.file_type == 1 ? "F16, 64 wide" : "F32, 8 wide");
    Loaded m(f);
    Qwen3TtsRequest said;
    said.text = "hello world";
    said.voice = "vivian";
    said.seed = 5;
    said.max_frames = 15;  // chunks of 1, 1, 2, 4, 4 and a last 3
    // `codec` of 0 leaves the way to the model's measurements.
    auto hear = [&](int overlap, int codec, size_t refuse_at) {
      // The backend gets the thread count under test; runs in turn use 3. Results must not depend
      // on this number, as the comparisons below mix the two.
      ggml_backend_cpu_set_n_threads(m.backend.get(), overlap > 0 ? overlap : 3);
      m.model->overlap_codec(overlap, codec);
      Heard h;
      h.result = m.model->synthesize(said, [&](const float* s, size_t n) {
        h.samples.insert(h.samples.end(), s, s + n);
        h.chunks.push_back(n);
        // The size is at least 1 by now, so a refuse_at of 0 refuses nothing, while 2 stops the
        // synthesis at its second chunk.
        return h.chunks.size() != refuse_at;
      });
      return h;
    };
    auto same = [](const Heard& overlapped, const Heard& in_turn) {
      EXPECT_EQ(overlapped.chunks, in_turn.chunks);
      EXPECT_EQ(overlapped.result.frames, in_turn.result.frames);
      EXPECT_EQ(overlapped.result.finished, in_turn.result.finished);
      // The sizes must agree before memcmp, which reads as many bytes from both sides. The
      // comparison is of bits, with no tolerance.
      ASSERT_EQ(overlapped.samples.size(), in_turn.samples.size());
      EXPECT_EQ(std::memcmp(overlapped.samples.data(), in_turn.samples.data(), in_turn.samples.size() * sizeof(float)),
                0);
    };
    for (size_t refuse_at : {size_t{0}, size_t{2}, size_t{4}}) {
      SCOPED_TRACE("refused at call " + std::to_string(refuse_at));
      const Heard in_turn = hear(0, 0, refuse_at);
      // Keeps the comparisons below from passing on two empty results.
      ASSERT_FALSE(in_turn.samples.empty());
      for (int threads : {2, 3}) {
        // Each split leaves the talker at least one thread: 1 of 2, then 1 and 2 of 3.
        for (int codec = 1; codec < threads; ++codec) {
          SCOPED_TRACE(std::to_string(codec) + " of " + std::to_string(threads) + " threads");
          const Heard overlapped = hear(threads, codec, refuse_at);
          EXPECT_TRUE(m.model->overlaps_codec());
          same(overlapped, in_turn);
        }
      }
    }
    // The ways the measurements choose and probe: in turn first, then the default split, then
    // whichever measured least, with probes among the others.
    const Heard in_turn = hear(0, 0, 0);
    std::vector<int> ways;
    m.model->overlap_codec(3);
    // Starts the measurements afresh, so that the first two ways checked below are determined.
    m.model->overlap_choice().reset(3);
    for (int i = 0; i < 2 * OverlapChoice::kProbeEvery; ++i) {
      SCOPED_TRACE("chosen synthesis " + std::to_string(i));
      // Whichever way is chosen, the samples stay the same; measured times may decide only the
      // speed.
      same(hear(3, 0, 0), in_turn);
      ways.push_back(m.model->overlap_choice().last());
    }
    // 0 stands for decoding in turn, any other number for the codec's share of the threads. Only
    // the first two ways are fixed; the later ones depend on timing and are not checked.
    EXPECT_EQ(ways[0], 0);
    EXPECT_EQ(ways[1], codec_share(3));
    EXPECT_GT(m.model->overlap_choice().seconds_per_frame(0), 0.0);
    EXPECT_GT(m.model->overlap_choice().seconds_per_frame(codec_share(3)), 0.0);
    // One thread has no share to give the codec.
    m.model->overlap_codec(1);
    EXPECT_FALSE(m.model->overlaps_codec());
    m.model->overlap_codec(0);
  }
}

TEST(Qwen3TtsModel, LanguagesAndDialects) {
  Loaded m(Qwen3TtsFixture{});
  const Qwen3TtsPrompt& p = m.model->prompt();
  // Voice 0 has no dialect, so "auto" gives -1, no language at all. Voice 1 has dialect 50, which
  // wins for "auto", for an empty language and for its own language, zh; asking it for en still
  // gives the id of en. Case and region are ignored, but the language part must match whole, so
  // "eng" is refused.
  EXPECT_EQ(p.language_id("auto", 0), -1);
  EXPECT_EQ(p.language_id("AUTO", 1), 50);
  EXPECT_EQ(p.language_id("", 1), 50);
  EXPECT_EQ(p.language_id("zh-CN", 1), 50);
  EXPECT_EQ(p.language_id("en", 1), 30);
  EXPECT_EQ(p.language_id("EN-us", 0), 30);
  EXPECT_THROW(p.language_id("eng", 0), Error);
}

// The code predictor's one-graph path gives the codes of its step-by-step path.
TEST(Qwen3TtsModel, GraphPathEqualsStepPath) {
  Loaded m(Qwen3TtsFixture{});
  Qwen3TtsRequest request;
  request.text = "hi there";
  request.voice = "aiden";
  // One frame is synthesised first because both paths start from the talker's hidden state, which
  // exists only after a feed.
  request.max_frames = 1;
  m.model->synthesize(request, [](const float*, size_t) { return true; });
  Talker& talker = m.model->talker();
  for (bool greedy : {true, false}) {
    SamplingSettings s;
    s.greedy = greedy;
    s.top_k = 8;
    // Three code groups leave two codes to predict, so a sampled chain takes two numbers, used in
    // step order.
    const std::vector<double> numbers = greedy ? std::vector<double>{} : std::vector<double>{0.25, 0.75};
    // Starting from -1, which is no code, an entry left unwritten would show.
    int32_t graph_codes[2] = {-1, -1};
    ASSERT_TRUE(talker.predict_in_graph(7, s, numbers, graph_codes));
    // predictor_start begins a new sequence, so the graph path just run does not affect it;
    // neither path changes the talker's hidden state. Each number goes to the same step as in the
    // graph.
    const int32_t c1 = sample_token_with(talker.predictor_start(7), s, {}, {}, greedy ? 0.0 : 0.25);
    const int32_t c2 = sample_token_with(talker.predictor_next(1, c1), s, {c1}, {}, greedy ? 0.0 : 0.75);
    EXPECT_EQ(graph_codes[0], c1);
    EXPECT_EQ(graph_codes[1], c2);
  }
}

TEST(Qwen3TtsEngine, SpeaksThroughTheFlatInterface) {
  // The family is installed before the model is loaded, as in the other tests of the flat
  // interface.
  install_qwen3_tts_family();
  TempDir dir;
  Qwen3TtsFixture f;
  const std::string path = fixtures::qwen3_tts_writer(f).write_to(dir.path(), "m.gguf");
  fixtures::ModelHandle model = fixtures::load_on_cpu(path, true);
  ASSERT_NE(model, nullptr) << (speech_last_error() ? speech_last_error() : "");
  fixtures::InfoHandle info = fixtures::info_of(model.get());
  EXPECT_EQ(speech_model_takes_option(info.get(), option_instructions), 1);
  EXPECT_EQ(speech_model_info_voice_count(info.get()), 2u);
  fixtures::RequestHandle request = fixtures::request_of(model.get());
  ASSERT_EQ(speech_request_set_text(request.get(), "hello"), SPEECH_OK);
  ASSERT_EQ(speech_request_set_string(request.get(), option_voice, "aiden"), SPEECH_OK);
  // Six frames of 8 samples at 24000 samples per second, that is 0.002 seconds, which bounds the
  // 48 samples checked below.
  ASSERT_EQ(speech_request_set_float(request.get(), option_max_seconds, 6.0 * 8 / 24000.0), SPEECH_OK);
  size_t samples = 0;
  // Returning 0 lets the synthesis go on; the user pointer carries the running total, since a
  // plain C callback cannot capture it.
  auto on_audio = [](const float*, size_t n, void* user) -> int32_t {
    *static_cast<size_t*>(user) += n;
    return 0;
  };
  ASSERT_EQ(speech_synthesize(request.get(), on_audio, &samples), SPEECH_OK) << speech_last_error();
  const int32_t stop = speech_result_stop(speech_request_result(request.get()));
  // With random weights the end code may come before the limit or not, so both stops are right.
  EXPECT_TRUE(stop == SPEECH_STOP_COMPLETE || stop == SPEECH_STOP_MAX_SECONDS);
  EXPECT_EQ(samples % 8, 0u);
  EXPECT_LE(samples, 6u * 8u);
  // Sampling options need their do_sample.
  fixtures::RequestHandle greedy = fixtures::request_of(model.get());
  speech_request_set_text(greedy.get(), "hello");
  speech_request_set_string(greedy.get(), option_voice, "aiden");
  speech_request_set_bool(greedy.get(), option_do_sample, 0);
  // A top_p beside do_sample set to 0 must be refused with a message that tells why, not silently
  // dropped.
  speech_request_set_float(greedy.get(), option_top_p, 0.5);
  EXPECT_NE(speech_synthesize(greedy.get(), on_audio, &samples), SPEECH_OK);
  EXPECT_NE(std::string(speech_last_error()).find("applies only when do_sample is true"), std::string::npos)
      << speech_last_error();

  Qwen3TtsFixture small;
  // The size label alone decides here: with "0.6B" the model does not take the instructions option
  // that the default fixture takes.
  small.size_label = "0.6B";
  fixtures::ModelHandle without = fixtures::load_on_cpu(fixtures::qwen3_tts_writer(small).write_to(dir.path(), "s.gguf"));
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(speech_model_takes_option(fixtures::info_of(without.get()).get(), option_instructions), 0);
}

using fixtures::other_threads;
using fixtures::OtherThreads;

// A loaded model keeps its workers (the talker's and the codec's) from request to request, and
// they sleep, never spin, while it waits for the next one.
TEST(Qwen3TtsEngine, KeepsItsThreadsAsleepBetweenRequests) {
  install_qwen3_tts_family();
  TempDir dir;
  const std::string path = fixtures::qwen3_tts_writer(Qwen3TtsFixture{}).write_to(dir.path(), "m.gguf");
  speech_model_params* params = nullptr;
  ASSERT_EQ(speech_model_params_create(&params), SPEECH_OK);
  speech_model_params_set_device(params, "cpu");
  // The thread count is fixed so that the number of workers expected below does not depend on the
  // machine.
  speech_model_params_set_threads(params, 4);
  speech_model* loaded = nullptr;
  ASSERT_EQ(speech_model_load(path.c_str(), params, &loaded), SPEECH_OK) << speech_last_error();
  speech_model_params_free(params);
  fixtures::ModelHandle model(loaded);
  auto speak = [&] {
    fixtures::RequestHandle request = fixtures::request_of(model.get());
    ASSERT_EQ(speech_request_set_text(request.get(), "hello"), SPEECH_OK);
    ASSERT_EQ(speech_request_set_string(request.get(), option_voice, "aiden"), SPEECH_OK);
    // Twelve frames of 8 samples, enough for several chunks, so the codec has work beside the
    // talker.
    ASSERT_EQ(speech_request_set_float(request.get(), option_max_seconds, 12.0 * 8 / 24000.0), SPEECH_OK);
    auto ignore = [](const float*, size_t, void*) -> int32_t { return 0; };
    ASSERT_EQ(speech_synthesize(request.get(), ignore, nullptr), SPEECH_OK) << speech_last_error();
  };
  auto all_asleep = [] { return other_threads().running == 0; };
  speak();
  // Workers may need a moment to fall asleep after the request returns, hence the wait instead of
  // a single look.
  ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << other_threads().running << " threads still run";
  const OtherThreads first = other_threads();
  // Three workers of the talker's pool beside the calling thread, and the codec's.
  EXPECT_GE(first.ids.size(), 3u);
  speak();
  ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << other_threads().running << " threads still run";
  const OtherThreads second = other_threads();
  // Equal ids mean that the second request neither started a thread nor lost one.
  EXPECT_EQ(second.ids, first.ids) << "the second request ran on threads the first did not leave";
  // Asleep they stay: over half a second of waiting, no worker runs or takes a tick.
  for (int look = 0; look < 50; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const OtherThreads now = other_threads();
    EXPECT_EQ(now.running, 0) << "a worker runs while the model waits, look " << look;
    // One busy look is enough; without the break a spinning worker could report the same failure
    // fifty times.
    if (now.running != 0) break;
  }
  // Looks every 10 ms could miss short bursts of work, so the processor time used since the second
  // request is checked as well, with two ticks of slack.
  EXPECT_LE(other_threads().ticks - second.ticks, 2) << "the idle workers took processor time";
}

}  // namespace
}  // namespace speech

namespace speech {
namespace {

// The smallest shapes the file checks let through synthesise: every graph has room for what it holds.
TEST(Qwen3TtsEngine, SpeaksOnTheSmallestShapes) {
  install_qwen3_tts_family();
  TempDir dir;
  Qwen3TtsFixture f;
  f.talker_layers = 1;
  f.talker_heads = 1;
  f.talker_kv_heads = 1;
  f.predictor_layers = 1;
  f.predictor_heads = 1;
  f.predictor_kv_heads = 1;
  // RoPE turns pairs of channels, so 2 is the smallest width a head can have.
  f.head_dim = 2;
  f.talker_hidden = 2;
  f.predictor_hidden = 2;
  f.talker_intermediate = 1;
  f.predictor_intermediate = 1;
  // Two groups are the fewest the file checks accept. The predictor then makes a single code, so
  // its chain ends at its first step without a following input.
  f.groups = 2;
  f.codec_layers = 1;
  f.codec_heads = 1;
  f.codec_head_dim = 2;
  f.codec_hidden = 2;
  f.codec_intermediate = 1;
  // A sampled first code may be the end code (about one run in forty): keep it out of the first frame.
  f.min_frames = 1;
  // Sampled and greedy picks add different nodes to the graphs, so both are tried for room.
  for (bool sample : {true, false}) {
    f.talker_sample = sample;
    f.predictor_sample = sample;
    const std::string path = fixtures::qwen3_tts_writer(f).write_to(dir.path(), sample ? "s.gguf" : "g.gguf");
    fixtures::ModelHandle model = fixtures::load_on_cpu(path, true);
    ASSERT_NE(model, nullptr) << speech_last_error();
    fixtures::RequestHandle request = fixtures::request_of(model.get());
    ASSERT_EQ(speech_request_set_text(request.get(), "hello"), SPEECH_OK);
    ASSERT_EQ(speech_request_set_string(request.get(), option_voice, "aiden"), SPEECH_OK);
    size_t samples = 0;
    auto on_audio = [](const float*, size_t n, void* user) -> int32_t {
      *static_cast<size_t*>(user) += n;
      return 0;
    };
    ASSERT_EQ(speech_synthesize(request.get(), on_audio, &samples), SPEECH_OK) << speech_last_error();
    EXPECT_GT(samples, 0u);
  }
}

}  // namespace
}  // namespace speech
