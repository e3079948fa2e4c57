#include "ranker/scorer.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/text.h"
#include "ranker/testing/model_writer.h"
#include "speech/instruction_set/instruction_set.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::ranker {
namespace {

namespace fs = std::filesystem;
using testing::random_model;
using testing::Storage;

using testsupport::TempDir;

// Runs the NumPy reference with one JSON request and returns its JSON answer.
nlohmann::json reference(const TempDir& dir, const nlohmann::json& request) {
  const std::string in = dir.File("reference-in.json");
  const std::string out = dir.File("reference-out.json");
  std::ofstream(in) << request.dump();
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/ranker/testing/reference.py' < '" + in + "' > '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return nlohmann::json::parse(testsupport::ReadFile(out));
}

struct Call {
  std::string before;
  std::vector<std::string> texts;
};

std::size_t max_chars(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n = std::max(n, support::CodePointCount(t));
  return n;
}

// Calls that exercise reuse: the same prefix with longer texts, shared beginnings, exact
// repeats, unknown characters, a prefix cut by the budget and texts cut to the context.
std::vector<Call> reuse_calls() {
  return {
      {"abc", {"d", "de", "def", "dx", "de"}},
      {"abc", {"de", "def", "defg", "d"}},
      {"", {"一", "一丁", "a", "zz"}},
      {"hello world", {"ab", "ac", "ab"}},
      {"abc", {"Ωß", "é"}},
      {"abcdefghijkl", {"abcdefghijklmn", "abc"}},
  };
}

void expect_scores_match_reference(Storage storage, std::uint64_t layers) {
  TempDir dir;
  const std::string path = dir.File("model.safetensors");
  ASSERT_TRUE(testing::write_file(path, testing::write_model(random_model(40, layers, 2, 16, 12, storage, 7))));
  auto model = load_model(testsupport::ReadFile(path));
  ASSERT_TRUE(model) << model.error().message();

  nlohmann::json request = {{"model", path}, {"calls", nlohmann::json::array()}};
  SentenceScorer scorer(*model);
  std::vector<std::vector<float>> ours;
  for (const auto& c : reuse_calls()) {
    request["calls"].push_back({{"before", c.before}, {"texts", c.texts}, {"max_chars", max_chars(c.texts)}});
    ours.push_back(scorer.score_sequences(c.before, c.texts, max_chars(c.texts)));
  }
  const nlohmann::json ref = reference(dir, request);
  ASSERT_EQ(ref["scores"].size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ref["scores"][i].size(), ours[i].size());
    for (std::size_t j = 0; j < ours[i].size(); ++j) {
      const double expect = ref["scores"][i][j].get<double>();
      EXPECT_NEAR(ours[i][j], expect, 1e-5 * std::fabs(expect) + 1e-6)
          << "call " << i << " text " << j;
    }
  }
}

TEST(SentenceModel, ScoresMatchReferenceF32) { expect_scores_match_reference(Storage::F32, 2); }
TEST(SentenceModel, ScoresMatchReferenceF16) { expect_scores_match_reference(Storage::F16, 2); }
TEST(SentenceModel, ScoresMatchReferenceI8) { expect_scores_match_reference(Storage::I8, 2); }
// Without blocks the network is the embedding followed by the final norm.
TEST(SentenceModel, ScoresMatchReferenceWithoutBlocks) { expect_scores_match_reference(Storage::F32, 0); }

TEST(SentenceModel, GeluMatchesReference) {
  TempDir dir;
  std::vector<float> xs;
  for (int i = -80; i <= 80; ++i) xs.push_back(static_cast<float>(i) * 0.0625f + 0.001f);
  xs.push_back(0.0f);
  const nlohmann::json ref = reference(dir, {{"gelu", xs}});
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double expect = ref["gelu"][i].get<double>();
    EXPECT_NEAR(gelu(xs[i]), expect, 2e-7 * std::fabs(expect) + 1e-7) << xs[i];
  }
}

// The instruction sets this processor runs, each put in force in turn while a test's body runs.
class EachInstructionSet {
 public:
  template <typename Body>
  static void run(Body&& body) {
    for (speech::InstructionSet set :
         {speech::InstructionSet::generic, speech::InstructionSet::avx2, speech::InstructionSet::avx512}) {
      if (static_cast<int>(speech::cpu_instruction_set()) < static_cast<int>(set)) continue;
      const speech::InstructionSet previous = speech::cap_instruction_set(set);
      SCOPED_TRACE(speech::instruction_set_name(set));
      body();
      speech::cap_instruction_set(previous);
    }
  }
};

TEST(SentenceModel, DotAddsEightPartialsInOrder) { EachInstructionSet::run([] {
  // Large and small terms whose sum depends on the order of additions.
  std::vector<float> a(19), b(19, 1.0f);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i % 3 == 0) ? 1e8f : 1.0f + static_cast<float>(i);
  float p[8] = {};
  for (std::size_t i = 0; i < 16; ++i) p[i % 8] += a[i] * b[i];
  float expect = p[0];
  for (int k = 1; k < 8; ++k) expect += p[k];
  for (std::size_t i = 16; i < 19; ++i) expect += a[i] * b[i];
  EXPECT_EQ(dot(a.data(), b.data(), a.size()), expect);
  std::vector<std::int8_t> q = {1, -2, 3, 127, -128, 5, 6, 7, 8, 9};
  std::vector<float> x = {0.5f, 1e7f, 3.0f, -1.0f, 2.0f, 1e-3f, 7.0f, 8.0f, 9.0f, 10.0f};
  float pq[8] = {};
  for (std::size_t i = 0; i < 8; ++i) pq[i] += static_cast<float>(q[i]) * x[i];
  float eq = pq[0];
  for (int k = 1; k < 8; ++k) eq += pq[k];
  eq += static_cast<float>(q[8]) * x[8];
  eq += static_cast<float>(q[9]) * x[9];
  EXPECT_EQ(dot_quantized(q.data(), x.data(), q.size()), eq);
}); }

std::shared_ptr<const SentenceModel> small_model(Storage storage = Storage::F32,
                                                std::uint64_t context = 12) {
  auto m = load_model(testing::write_model(random_model(40, 2, 2, 16, context, storage, 11)));
  EXPECT_TRUE(m);
  return *m;
}

// Scores, and so the ties between them, are the same to the bit whichever build of the products
// runs: the plain loops and the vector ones add in one order.
TEST(SentenceModel, ScoresAreTheSameOnEveryInstructionSet) {
  for (Storage storage : {Storage::F32, Storage::F16, Storage::I8}) {
    auto m = small_model(storage);
    std::vector<std::vector<float>> first;
    EachInstructionSet::run([&] {
      SentenceScorer scorer(m);
      std::vector<std::vector<float>> scores;
      for (const auto& c : reuse_calls()) scores.push_back(scorer.score_sequences(c.before, c.texts, max_chars(c.texts)));
      if (first.empty()) {
        first = scores;
      } else {
        EXPECT_EQ(scores, first) << "storage " << static_cast<int>(storage);
      }
    });
  }
}

TEST(ContinuationStates, ExtendRestoreTailAndSplice) {
  auto m = small_model();
  const std::vector<std::uint32_t> prefix = {2, 5, 6};
  PrefixResult p = forward_prefix(*m, prefix);
  ASSERT_EQ(p.positions, 3u);
  ContextView ctx;
  for (auto& l : p.kv) {
    ctx.keys.push_back(l.keys.data());
    ctx.values.push_back(l.values.data());
  }
  ctx.base_positions = ctx.positions = 3;
  ctx.row = p.row;

  // w = 1: nothing fed, copies of the context, one sum.
  std::vector<std::uint32_t> one = {7};
  DecodeState s1 = extend(*m, ctx, one);
  EXPECT_TRUE(s1.rows.empty());
  ASSERT_EQ(s1.cumulative.size(), 1u);
  EXPECT_EQ(s1.kv[1].keys, p.kv[1].keys);
  ContinueResult none = forward_continue(*m, ctx, {});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.kv[0].values, p.kv[0].values);

  // A direct extend of four ids against a splice of two and two, through the tail.
  const std::vector<std::uint32_t> ids = {7, 8, 9, 10};
  DecodeState direct = extend(*m, ctx, ids);
  auto older = std::make_shared<DecodeState>(extend(*m, ctx, std::span(ids).first(2)));
  auto [mid, base] = restore(*m, older, 1);
  EXPECT_EQ(mid.view.positions, 4u);
  EXPECT_EQ(mid.view.row, older->rows[0]);
  EXPECT_EQ(older->tail, nullptr);
  auto [at_end, base2] = restore(*m, older, 2);
  ASSERT_NE(older->tail, nullptr);
  const TailStep* tail = older->tail.get();
  auto again = restore(*m, older, 2);
  EXPECT_EQ(older->tail.get(), tail);  // computed once
  EXPECT_EQ(at_end.view.positions, 5u);
  EXPECT_EQ(base2, older->cumulative[1]);
  DecodeState newer = extend(*m, at_end.view, std::span(ids).subspan(2));
  const std::vector<float> newer_cum = newer.cumulative;
  DecodeState spliced = splice(*older, 2, base2, std::move(newer));
  ASSERT_EQ(spliced.cumulative.size(), 4u);
  EXPECT_EQ(spliced.cumulative[0], older->cumulative[0]);
  EXPECT_EQ(spliced.cumulative[1], older->cumulative[1]);
  EXPECT_EQ(spliced.cumulative[3], newer_cum[1] + base2);
  ASSERT_EQ(spliced.rows.size(), 3u);
  EXPECT_EQ(spliced.rows[1], tail->row);
  EXPECT_EQ(spliced.start, 3u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(spliced.cumulative[k], direct.cumulative[k], 1e-5f * std::fabs(direct.cumulative[k]));
  }
  for (std::size_t l = 0; l < 2; ++l) {
    ASSERT_EQ(spliced.kv[l].keys.size(), direct.kv[l].keys.size());
    for (std::size_t i = 0; i < direct.kv[l].keys.size(); ++i) {
      EXPECT_NEAR(spliced.kv[l].keys[i], direct.kv[l].keys[i], 1e-4f);
    }
  }
  // The normalizer, computed eight rows at a time, adds exactly as one dot per token would.
  for (auto storage : {Storage::F32, Storage::I8}) {
    auto mq = small_model(storage);
    HiddenRow row = *forward_prefix(*mq, prefix).row;
    float mx = -std::numeric_limits<float>::infinity();
    std::vector<float> logits;
    for (std::size_t t = 0; t < 40; ++t) {
      logits.push_back(mq->tok.quantized
                           ? dot_quantized(mq->tok.values.data() + t * 16, row.h.data(), 16) * mq->tok.scales[t]
                           : dot(mq->tok.dense.data() + t * 16, row.h.data(), 16));
      mx = std::max(mx, logits.back());
    }
    float sum = -0.0f;
    for (float l : logits) sum += std::exp(l - mx);
    EXPECT_EQ(log_normalizer(*mq, row), mx + std::log(sum));
  }
  // Out-of-range ids and positions are clamped.
  std::vector<std::uint32_t> big = {2, 1000};
  std::vector<std::uint32_t> last = {2, 39};
  EXPECT_EQ(forward_prefix(*m, big).row->h, forward_prefix(*m, last).row->h);
  std::vector<std::uint32_t> long_ids(20, 5);
  PrefixResult beyond = forward_prefix(*m, long_ids);
  EXPECT_EQ(beyond.kv[0].keys.size(), 20u * 16u);
  EXPECT_TRUE(std::isfinite(log_prob(*m, *beyond.row, 1000)));
  EXPECT_EQ(log_prob(*m, *beyond.row, 1000), log_prob(*m, *beyond.row, 39));
}

TEST(SentenceScorer, ReusesWorkAndAgreesWithFreshScorers) {
  auto m = small_model();
  SentenceScorer cached(m);
  const std::vector<std::string> first = {"ab", "a", "abc", "ab"};
  const std::vector<float> s1 = cached.score_sequences("xyz", first, 3);
  EXPECT_EQ(s1[0], s1[3]);
  const std::size_t fed = cached.fed_positions();
  // Same prefix and texts: no network work, same scores.
  EXPECT_EQ(cached.score_sequences("xyz", first, 3), s1);
  EXPECT_EQ(cached.fed_positions(), fed);
  // A two-character text after a cached one-character text: one tail position, one new.
  SentenceScorer s(m);
  s.score_sequences("xyz", {"a"}, 2);
  const std::size_t before_tail = s.fed_positions();
  const float two = s.score_sequences("xyz", {"ab"}, 2)[0];
  EXPECT_EQ(s.fed_positions(), before_tail + 1);
  SentenceScorer fresh(m);
  EXPECT_NEAR(two, fresh.score_sequences("xyz", {"ab"}, 2)[0], 1e-5f);
  // A one-character text after a cached two-character one starting with it: the common
  // beginning is capped at zero, so it is scored directly after the prefix.
  SentenceScorer shorter(m);
  shorter.score_sequences("xyz", {"ab"}, 2);
  const std::size_t before_short = shorter.fed_positions();
  EXPECT_EQ(shorter.score_sequences("xyz", {"a"}, 2)[0],
            SentenceScorer(m).score_sequences("xyz", {"a"}, 2)[0]);
  EXPECT_EQ(shorter.fed_positions(), before_short);
  // A longer longest text shrinks the prefix budget: new prefix ids, entries dropped.
  const float direct = SentenceScorer(m).score_sequences("abcdefghij", {"a"}, 1)[0];
  SentenceScorer shifting(m);
  shifting.score_sequences("abcdefghij", {"a"}, 1);
  shifting.score_sequences("abcdefghij", {"a", "abcd"}, 4);
  EXPECT_EQ(shifting.score_sequences("abcdefghij", {"a"}, 1)[0], direct);
  // Identical results across runs, and empty texts score minus infinity.
  SentenceScorer r1(m), r2(m);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(r1.score_sequences("q", {"ab", "abd", "", "b"}, 3),
              r2.score_sequences("q", {"ab", "abd", "", "b"}, 3));
  }
  EXPECT_EQ(r1.score_sequences("q", {""}, 0)[0], -std::numeric_limits<float>::infinity());
  // Unknown characters score as id 1.
  EXPECT_EQ(SentenceScorer(m).score_sequences("", {"☃☄"}, 2),
            SentenceScorer(m).score_sequences("", {"♠♣"}, 2));
  EXPECT_EQ(prefix_tokens(*m, "abcdefghij", 30), (std::vector<std::uint32_t>{2}));
  // Budget 12 - (8 + 1) = 3: the last three characters of before follow the start id.
  EXPECT_EQ(prefix_tokens(*m, "abc", 8), (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(prefix_tokens(*m, "abcdef", 8), (std::vector<std::uint32_t>{2, 6, 7, 8}));
}

PickCandidate whole(std::string id, std::string text, std::string source = "") {
  return PickCandidate{std::move(id), std::move(text), std::move(source), 0, 2};
}

TEST(CandidatePick, GateSelectionAndTies) {
  auto m = small_model();
  // Order single letters by score after the context.
  std::vector<std::string> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.push_back(std::string(1, c) + "q");
  const std::vector<float> s = SentenceScorer(m).score_sequences("hi", letters, 2);
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < s[lo]) lo = i;
    if (s[i] > s[hi]) hi = i;
  }
  const std::string worst = letters[lo], best = letters[hi];
  auto pick = [&](std::vector<PickCandidate> c) {
    SentenceScorer scorer(m);
    return pick_candidate(scorer, "hi", c, 2);
  };
  EXPECT_EQ(pick({whole("0", worst), whole("1", best)}), std::optional<std::size_t>(1));
  EXPECT_EQ(pick({whole("0", worst, "phrase"), whole("1", best)}), std::nullopt);
  EXPECT_EQ(pick({whole("0", worst, "user_phrase"), whole("1", best)}), std::nullopt);
  EXPECT_EQ(pick({whole("0", worst), whole("1", best, "user_phrase")}), std::optional<std::size_t>(1));
  PickCandidate partial = whole("0", worst);
  partial.end = 1;
  EXPECT_EQ(pick({partial, whole("1", best)}), std::nullopt);
  EXPECT_EQ(pick({whole("0", worst)}), std::nullopt);
  // Partial spans in between are skipped; equal best scores keep the earlier one.
  PickCandidate skipped = whole("x", best);
  skipped.start = 1;
  EXPECT_EQ(pick({whole("0", worst), skipped, whole("2", best), whole("3", best)}),
            std::optional<std::size_t>(2));
  EXPECT_EQ(pick({whole("0", best), whole("1", best)}), std::nullopt);
  // Only the first nine whole-input candidates are scored.
  std::vector<PickCandidate> twelve;
  for (int i = 0; i < 9; ++i) twelve.push_back(whole(std::to_string(i), worst));
  for (int i = 9; i < 12; ++i) twelve.push_back(whole(std::to_string(i), best));
  EXPECT_EQ(pick(twelve), std::nullopt);
}

}  // namespace
}  // namespace tovami::ranker
