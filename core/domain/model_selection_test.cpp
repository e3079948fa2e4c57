/*
 * Exercises the scoring and the choice of a default model with small made-up catalogues. Eval and
 * Option build runs and options that pass every gate by default, so a test changes only the value
 * it is about. The policy is the default one for kLocal throughout, which makes kRemote runs count
 * as measured elsewhere. The tests go from the score through the adopted option and the gates to
 * the contest between local and remote runs and its tie-breaks.
 */
#include "core/domain/model_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/domain/errors.h"

namespace tovami::domain {
namespace {

// Gives the three required languages the same rate, so the score equals `rate` up to rounding. The
// default of 20 observations is exactly the policy's minimum.
ModelEvaluation Eval(std::string hw, double rate, double p95 = 500, double rtf = 0.5,
                     int obs = 20) {
  return ModelEvaluation{"run-" + hw,
                         hw,
                         {{"zh", rate}, {"en", rate}, {"mixed", rate}},
                         p95,
                         100,
                         rtf,
                         obs};
}

// Supports both platforms and all required languages, so an option is eligible unless a test takes
// something away.
ModelOption Option(std::string id, std::vector<ModelEvaluation> evals, bool adopted = false,
                   std::int64_t size = 100) {
  return ModelOption{std::move(id), adopted, {"windows-amd64", "darwin-arm64"},
                     {"zh", "en", "mixed"}, size, std::move(evals)};
}

const std::string kLocal = "windows-amd64";
const std::string kRemote = "darwin-arm64";

TEST(ModelSelection, Score) {
  SelectionPolicy policy = DefaultSelectionPolicy(kLocal);
  EXPECT_EQ(policy.Platform, kLocal);
  EXPECT_EQ(policy.MinObservations, 20);
  ModelEvaluation e = Eval(kLocal, 0.1);
  e.ErrorRates["zh"] = 0.4;
  ScoreResult r = policy.Score(e);
  EXPECT_TRUE(r.usable);
  // The rates are now 0.4, 0.1 and 0.1, and their mean is 0.6 / 3 = 0.2.
  EXPECT_DOUBLE_EQ(r.score, 0.2);
  e.ErrorRates.erase("mixed");
  EXPECT_FALSE(policy.Score(e).usable);
  e.ErrorRates["mixed"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(policy.Score(e).usable);
  e.ErrorRates["mixed"] = -0.1;
  EXPECT_FALSE(policy.Score(e).usable);
  // Without required languages there is nothing to average, so even a good run is unusable.
  policy.RequiredLanguages.clear();
  EXPECT_FALSE(policy.Score(Eval(kLocal, 0.1)).usable);
}

TEST(ModelSelection, Adopted) {
  const SelectionPolicy policy = DefaultSelectionPolicy(kLocal);
  // The adopted option wins without any run, although the other one has an excellent local score.
  // Its evaluation then stays at the default value.
  auto s = SelectDefaultModel({Option("a", {}, true), Option("b", {Eval(kLocal, 0.01)})}, policy);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Option.ID, "a");
  EXPECT_EQ(s->Score, 0);
  EXPECT_FALSE(s->LatencyMeasured);
  EXPECT_EQ(s->Evaluation, ModelEvaluation{});

  // Latency gates do not apply to the adopted option; the first qualifying local run counts.
  auto measured = SelectDefaultModel(
      {Option("a",
              {Eval(kRemote, 0.1), Eval(kLocal, 0.3, 9000, 3, 5), Eval(kLocal, 0.2, 9000, 3)},
              true)},
      policy);
  ASSERT_TRUE(measured.has_value());
  EXPECT_TRUE(measured->LatencyMeasured);
  // The first run is remote and the second has only 5 observations, so the third supplies the
  // score despite its 9000 ms and its factor of 3.
  EXPECT_DOUBLE_EQ(measured->Score, 0.2);

  ModelOption lacking = Option("c", {}, true);
  // Lacking "mixed", the adopted option is not eligible; it neither wins nor counts towards the
  // limit of one, and the normal contest decides.
  lacking.Languages = {"zh", "en"};
  auto ignored = SelectDefaultModel({lacking, Option("b", {Eval(kLocal, 0.1)})}, policy);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->Option.ID, "b");

  // Two adopted options are an error even though the third option has a run that would pass; there
  // is no fallback to the contest.
  auto two = SelectDefaultModel(
      {Option("a", {}, true), Option("b", {}, true), Option("c", {Eval(kLocal, 0.1)})}, policy);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(CodeOf(two.error()), ErrorCode::kModelUnsupported);
  EXPECT_EQ(two.error()->Message(), "MODEL_UNSUPPORTED: multiple adopted models for platform");
}

TEST(ModelSelection, Gates) {
  const SelectionPolicy policy = DefaultSelectionPolicy(kLocal);
  struct Case {
    const char* name;
    ModelEvaluation eval;
    bool passes;
  } cases[] = {
      {"p95 exactly 1000, rtf 0.99", Eval(kLocal, 0.1, 1000, 0.99), true},
      {"p95 1000.5", Eval(kLocal, 0.1, 1000.5, 0.5), false},
      {"rtf exactly 1.0", Eval(kLocal, 0.1, 500, 1.0), false},
      {"19 observations", Eval(kLocal, 0.1, 500, 0.5, 19), false},
  };
  for (const Case& c : cases) {
    auto s = SelectDefaultModel({Option("a", {c.eval})}, policy);
    EXPECT_EQ(s.has_value(), c.passes) << c.name;
    if (s) {
      EXPECT_TRUE(s->LatencyMeasured) << c.name;
    } else {
      EXPECT_EQ(CodeOf(s.error()), ErrorCode::kEvaluationUnavailable) << c.name;
      EXPECT_EQ(s.error()->Message(),
                "EVALUATION_UNAVAILABLE: no evaluated bundle passes the gates for windows-amd64");
    }
  }
}

TEST(ModelSelection, LocalAndRemote) {
  const SelectionPolicy policy = DefaultSelectionPolicy(kLocal);
  // Something measured here failed: remote runs do not stand in.
  auto failed = SelectDefaultModel(
      {Option("a", {Eval(kLocal, 0.1, 5000)}), Option("b", {Eval(kRemote, 0.05)})}, policy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), ErrorCode::kEvaluationUnavailable);
  // Also when the local run belongs to an ineligible option.
  ModelOption other = Option("x", {Eval(kLocal, 0.1)});
  // With this platform list the option cannot be chosen, yet its local run still shuts out the
  // remote run of the other option.
  other.Platforms = {"linux-amd64"};
  EXPECT_FALSE(SelectDefaultModel({other, Option("b", {Eval(kRemote, 0.05)})}, policy));
  // Nothing measured here: the best remote run wins.
  auto remote = SelectDefaultModel(
      {Option("a", {Eval(kRemote, 0.2)}), Option("b", {Eval(kRemote, 0.3), Eval(kRemote, 0.1)})},
      policy);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->Option.ID, "b");
  // Runs compete one by one, not as an average per option: the 0.1 of b beats the 0.2 of a, and
  // its 0.3 does no harm.
  EXPECT_DOUBLE_EQ(remote->Score, 0.1);
  EXPECT_FALSE(remote->LatencyMeasured);
  // Local candidates beat a better remote one.
  auto local = SelectDefaultModel(
      {Option("a", {Eval(kRemote, 0.01)}), Option("b", {Eval(kLocal, 0.3)})}, policy);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Option.ID, "b");
  // An empty catalogue has no local run either, so the remote list competes, and it is empty.
  auto none = SelectDefaultModel({}, policy);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), ErrorCode::kEvaluationUnavailable);
  ModelEvaluation no_mixed = Eval(kRemote, 0.1);
  // The run lacks a required rate, so it has no usable score and never becomes a candidate.
  no_mixed.ErrorRates.erase("mixed");
  EXPECT_FALSE(SelectDefaultModel({Option("a", {no_mixed})}, policy).has_value());
}

TEST(ModelSelection, TieBreaks) {
  const SelectionPolicy policy = DefaultSelectionPolicy(kLocal);
  struct Case {
    const char* name;
    std::vector<ModelOption> options;
    std::string want;
  } cases[] = {
      {"lower p95", {Option("a", {Eval(kLocal, 0.1, 600)}), Option("b", {Eval(kLocal, 0.1, 400)})}, "b"},
      {"smaller size",
       {Option("a", {Eval(kLocal, 0.1)}, false, 200), Option("b", {Eval(kLocal, 0.1)}, false, 100)},
       "b"},
      {"id", {Option("b", {Eval(kLocal, 0.1)}), Option("a", {Eval(kLocal, 0.1)})}, "a"},
      {"score first",
       {Option("a", {Eval(kLocal, 0.2, 100)}, false, 1), Option("b", {Eval(kLocal, 0.1, 900)})},
       "b"},
  };
  for (const Case& c : cases) {
    auto s = SelectDefaultModel(c.options, policy);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->Option.ID, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tovami::domain
