/*
 * Checks the recognizer end to end on small model files written to a temporary directory, each
 * rigged so that a token chain, not the audio, decides what the decoder writes. A fixture is
 * turned into a file, loaded on the CPU and fed a sine tone, and the transcript is compared with
 * what the chain must give. The same rig measures decoder runs with and without a draft, the
 * prompt length limits and the progress callback. Draft alignment, audio splitting and
 * normalisation are tested without a model, on inputs small enough to trace by hand.
 */
#include "speech/asr/qwen3/qwen3_asr_model.h"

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
#include "speech/testing/reference.h"
#include "speech/testing/refusal.h"

namespace speech {
namespace {

using fixtures::BackendHandle;
using fixtures::Qwen3AsrFixture;
using fixtures::TempDir;
using fixtures::qwen3_asr_byte_token;


BackendHandle cpu() { return BackendHandle(start_device(choose_device("cpu"), 2)); }

// The sine is deterministic and its peak of 0.3 stays under 1, the level up to which normalisation
// leaves samples alone. Its content does not matter to the rigged models; the length sets how many
// audio tokens and pieces there are.
std::vector<float> tone(size_t n, float amplitude = 0.3f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return x;
}

bool always(double) { return true; }

// Keeps a rigged model together with what it depends on. Members are destroyed in reverse order,
// so the model goes first, then the backend it was given, and last the directory that holds its
// file. Keep `model` declared after `backend` and `dir`.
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

// Each inner list is a sequence of tokens, the first leading to the second and so on. A list
// starting with `<asr_text>` serves requests that name a language; one starting with a newline
// makes the model write the language preamble itself.
Qwen3AsrFixture chains(std::vector<std::vector<std::string>> c) {
  Qwen3AsrFixture f;
  f.chains = std::move(c);
  return f;
}

const std::string nl = qwen3_asr_byte_token('\n');

struct RigCase {
  const char* name;
  std::vector<std::vector<std::string>> chains;
  std::optional<int64_t> language;
  std::string text;
  std::vector<int64_t> languages;
  bool limit;
};

// gtest finds this overload by argument lookup and prints the case's name on a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const RigCase& c, std::ostream* out) { *out << c.name; }

class RiggedSequences : public ::testing::TestWithParam<RigCase> {};

// Runs each chain once over a second's worth of tone and compares text, languages and the limit
// flag together, as a wrong stop can leave the text right and only the flag wrong.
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

// Two cases need a trace. `eos_first_with_language` reports no language although one was
// requested, because parsing returns early on empty text. `self_repeating_token` has no end token,
// so it runs to the limit and gives "la la la ... la"; the repetition cut keeps one copy of the
// repeated "la " and then the final "la", which has no space after it, hence "la la".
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

// A generation cut by the length limit inside a three-byte character keeps the repaired text.
TEST(Qwen3AsrModel, LimitInsideACharacterKeepsTheRepairedText) {
  Qwen3AsrFixture f = chains({{"<asr_text>", "Ġhello", qwen3_asr_byte_token(0xE4), qwen3_asr_byte_token(0xB8),
                               qwen3_asr_byte_token(0xAD), "<|im_end|>"}});
  // The character needs the bytes E4 B8 AD, and AD is the fourth token after `<asr_text>`, so a
  // limit of 3 stops one byte short. The two bytes left over become a single U+FFFD, the EF BF BD
  // expected below.
  f.max_new_tokens = 3;
  Rigged rig(f);
  Qwen3AsrRequest request;
  request.language = 0;
  const Qwen3AsrTranscript t = rig.model->transcribe(tone(16000), request, always);
  EXPECT_EQ(t.text, "hello\xEF\xBF\xBD");
  EXPECT_TRUE(t.reached_limit);
  EXPECT_EQ(t.languages, std::vector<int64_t>{0});
}

std::vector<std::string> letters(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.push_back(std::string(1, c));
  return out;
}

// A draft changes how many decoder runs the tokens take, never the tokens.
TEST(Qwen3AsrModel, DraftProposalsSaveRunsWithoutChangingTheText) {
  std::vector<std::string> with_language = {"<asr_text>"};
  std::vector<std::string> preamble = {nl, "language", "ĠEnglish", "<asr_text>"};
  for (const std::string& l : letters("abcdefghijk")) {
    with_language.push_back(l);
    preamble.push_back(l);
  }
  with_language.push_back("<|im_end|>");
  preamble.push_back("<|im_end|>");
  for (const auto& [chain, language] : {std::pair{with_language, std::optional<int64_t>(0)},
                                        std::pair{preamble, std::optional<int64_t>()}}) {
    Rigged rig(chains({chain}));
    Qwen3AsrRequest request;
    request.language = language;
    // Returns the decoder runs of one transcription. The counter keeps growing over the model's
    // life, so only the difference between two readings counts.
    auto runs = [&](const std::string& draft) {
      request.draft = draft;
      const int64_t before = rig.model->decoder().graphs_run();
      const Qwen3AsrTranscript t = rig.model->transcribe(tone(8000), request, always);
      EXPECT_EQ(t.text, "abcdefghijk") << "draft " << draft;
      return rig.model->decoder().graphs_run() - before;
    };
    const int64_t plain = runs("");
    const int64_t exact = runs("abcdefghijk");
    const int64_t wrong = runs("abcxefghijk");
    const int64_t stray = runs("zzzz");
    // The exact draft must save more than six runs over the eleven letters. The wrong one loses
    // its place at "d", where it has "x", and finds it again once "e" and "f" have both been
    // written, since realigning takes two matching tokens. A draft that never matches must not
    // cost a run.
    EXPECT_LT(exact, plain - 6);
    EXPECT_LT(wrong, plain);
    EXPECT_EQ(stray, plain);
  }
}

TEST(Qwen3AsrModel, PromptTooLongFailsBeforeEncoding) {
  Qwen3AsrFixture f = chains({{"<asr_text>", "<|im_end|>"}});
  f.max_positions = 200;
  f.max_new_tokens = 48;
  Rigged rig(f);
  // One second: 25 chunks of 3 positions.
  Qwen3AsrRequest request;
  const std::vector<float> audio = tone(16000);
  // The count includes the 75 audio placeholders, so `base` is what the positions hold before any
  // context is added.
  const size_t base = rig.model->prompt().build(request, 75).ids.size();
  // Each "x" takes one token, so this fills the positions exactly: base + (152 - base) + 48 = 200.
  // One more must fail, which pins the limit on both sides.
  request.prompt = std::string(200 - 48 - base, 'x');
  EXPECT_NO_THROW(rig.model->transcribe(audio, request, always));
  request.prompt += "x";
  bool progressed = false;
  // The prompt's share in the message is 78 tokens: 78 + 75 + 48 = 201, one over the 200
  // positions. The callback records that it was called, to show that the refusal comes before any
  // progress is reported.
  EXPECT_TRUE(fixtures::raises_error(
      [&] { rig.model->transcribe(audio, request, [&](double) { return progressed = true; }); }, ErrorCode::out_of_range,
      "prompt",
      "the prompt takes " + std::to_string(base + 1 + 200 - 48 - base - 75) +
          " tokens, which with the audio's 75 and the 48 the model may write leave more than its 200 positions; "
          "shorten it"));
  EXPECT_FALSE(progressed);
  // Far past what the positions could hold, it is refused by its bytes before it is tokenised.
  request.prompt = std::string(16 * 200 + 1, 'x');
  EXPECT_TRUE(fixtures::raises_error([&] { rig.model->transcribe(audio, request, always); }, ErrorCode::out_of_range,
                                     "prompt",
                                     "the prompt is 3201 bytes, more than the 3200 (16 a position) the model's 200 "
                                     "positions take; shorten it"));
}

// Long audio is cut into pieces whose texts join without a space; a repeated language counts once.
TEST(Qwen3AsrModel, PiecesJoinAndProgressRunsToTheEnd) {
  Qwen3AsrFixture f = chains({{nl, "language", "ĠEnglish", "<asr_text>", "Ġhello", "<|im_end|>"}});
  f.max_samples = 8000;
  Rigged rig(f);
  std::vector<double> fractions;
  const Qwen3AsrTranscript t = rig.model->transcribe(tone(20000), Qwen3AsrRequest{}, [&](double x) {
    fractions.push_back(x);
    return true;
  });
  // At most 8000 samples plus the search go into a piece, and the 20000 samples here make three.
  // Each piece's text is trimmed by itself, which removes the leading space of "Ġhello" and leaves
  // nothing between the joined texts.
  EXPECT_EQ(t.text, "hellohellohello");
  EXPECT_EQ(t.languages, std::vector<int64_t>{0});
  ASSERT_FALSE(fractions.empty());
  for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
  EXPECT_LE(fractions.back(), 1.0);
  EXPECT_GT(fractions.back(), 0.66);
}

TEST(Qwen3AsrModel, ProgressStopGivesAnEmptyTranscript) {
  Rigged rig(chains({{"<asr_text>", "Ġla"}}));
  Qwen3AsrRequest request;
  request.language = 0;
  // The callback returns false once the fraction reaches `stop_at`, so the three values stop the
  // work early, midway and late. Even the late stop must drop the text already generated.
  for (double stop_at : {0.1, 0.5, 0.9}) {
    const Qwen3AsrTranscript t =
        rig.model->transcribe(tone(16000), request, [&](double x) { return x < stop_at; });
    EXPECT_EQ(t.text, "") << stop_at;
    EXPECT_TRUE(t.languages.empty());
    EXPECT_FALSE(t.reached_limit);
  }
  // The model stays usable.
  EXPECT_EQ(rig.model->transcribe(tone(16000), request, always).text, "la la");
}

// Files of the quantized weight types load (rows that do not fit a block fall back to F16) and
// run the same rigged sequence.
TEST(Qwen3AsrModel, RunsFilesOfEveryWeightType) {
  for (uint32_t file_type : {1u, 7u}) {
    Qwen3AsrFixture f = chains({{"<asr_text>", "Ġhello", "Ġworld", "<|im_end|>"}});
    f.file_type = file_type;
    Rigged rig(f);
    Qwen3AsrRequest request;
    request.language = 0;
    EXPECT_EQ(rig.model->transcribe(tone(16000), request, always).text, "hello world") << file_type;
  }
}

TEST(Qwen3AsrDraft, FollowsAndRealigns) {
  struct Case {
    std::vector<int32_t> tokens;
    bool active;
    int64_t position;
    int32_t t;
    std::optional<int32_t> u;
    bool active_after;
    int64_t position_after;
  };
  // `position` is the index of the draft token expected next, and -1 means the place is lost. When
  // `t` is not the expected token, the pair (u, t) is searched in the draft and the index after
  // the match nearest to the old position wins. For 1 2 3 1 2 3 and the pair 1, 2 the candidates
  // are 2 and 5: from 5 it stays at 5, from 3 it goes to 2. In the tie, candidates 2 and 6 are
  // both two away from 4.
  for (const Case& c : {
           Case{{1, 2, 3}, false, 0, 7, std::nullopt, false, 0},      // waits for the marker
           Case{{1, 2, 3}, false, 0, 9, 4, true, 0},                  // the marker (9) starts it
           Case{{1, 2, 3}, true, 1, 2, 1, true, 2},                   // the expected token
           Case{{1, 2, 3, 1, 2, 3}, true, 5, 2, 1, true, 5},          // the closest match
           Case{{1, 2, 3, 1, 2, 3}, true, 3, 2, 1, true, 2},
           Case{{1, 2, 3, 1, 2, 3}, true, -1, 2, 1, true, 2},         // lost: the match nearest the start
           Case{{1, 2, 5, 5, 1, 2}, true, 4, 2, 1, true, 2},          // a tie: the first
           Case{{1, 2, 3}, true, 0, 2, std::nullopt, true, -1},       // one token is not enough to realign
           Case{{1, 2, 3}, true, 3, 8, 2, true, -1},                  // no match
       }) {
    DraftState d{c.tokens, 9, c.active, c.position};
    d.update(c.t, c.u);
    EXPECT_EQ(d.active, c.active_after) << c.t;
    EXPECT_EQ(d.position, c.position_after) << c.t << " from " << c.position;
  }
}

TEST(Qwen3AsrSplitter, CutsAtTheQuietestPoint) {
  // The result holds the boundaries, including 0 and the length, so n pieces give n + 1 entries.
  // In the third line, 11 samples exceed the maximum of 10 and force one cut. With 20 equal
  // samples the search opens at 10 - 3 = 7, then at 7 + 10 - 3 = 14, and the last 6 need no cut.
  EXPECT_EQ(Qwen3AsrSplitter(10, 3, 2).split({}), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(Qwen3AsrSplitter(10, 3, 2).split(std::vector<float>(10, 1.0f)), (std::vector<uint64_t>{0, 10}));
  EXPECT_EQ(Qwen3AsrSplitter(10, 3, 2).split(std::vector<float>(11, 1.0f)).size(), 3u);
  // Equal quietness everywhere: the first sample of the first window.
  EXPECT_EQ(Qwen3AsrSplitter(10, 3, 2).split(std::vector<float>(20, 1.0f)), (std::vector<uint64_t>{0, 7, 14, 20}));
  // The search region no longer than the window: exactly the hard limit.
  EXPECT_EQ(Qwen3AsrSplitter(10, 1, 4).split(std::vector<float>(25, 1.0f)), (std::vector<uint64_t>{0, 10, 20, 25}));
  std::vector<float> x(30, 1.0f);
  x[11] = 0.5f;
  x[12] = 0.1f;
  x[13] = 0.3f;
  // The first search covers samples 6 to 14. The quietest window of three is 11 to 13, and the cut
  // falls on its quietest sample, 12. The rest is uniform, so each cut lands where its search
  // opens: 12 + 6 = 18, then 24.
  EXPECT_EQ(Qwen3AsrSplitter(10, 4, 3).split(x), (std::vector<uint64_t>{0, 12, 18, 24, 30}));
}

TEST(Qwen3AsrModel, NormalizesOnlyLoudAudio) {
  // The peak of 2 scales all samples by a half, which keeps their proportions; the second input is
  // already within 1 and comes back unchanged.
  EXPECT_EQ(normalize_samples({2.0f, -1.0f, 0.5f}), (std::vector<float>{1.0f, -0.5f, 0.25f}));
  EXPECT_EQ(normalize_samples({0.8f, -0.2f}), (std::vector<float>{0.8f, -0.2f}));
}

}  // namespace
}  // namespace speech
