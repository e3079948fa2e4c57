// The settled keyboard stage as the shell configures it: the completion ranker over the local
// rewrite service (its worker a scripted stand-in) and the real candidate ranker program on
// small models in its own file format.
#include "desktop/bootstrap/keyboard_rankers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/domain/errors.h"
#include "core/support/sha256.h"
#include "desktop/bootstrap/dictation/keyboard_wiring.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "models/catalog.h"
#include "ranker/testing/model_writer.h"
#include "testsupport/temp_dir.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
using support::Context;

// Names the same folder for whichever model is asked for, so enabling the rewriter downloads
// nothing and reports no progress.
class FixedRewriterStore : public rewriting::RewriterStore {
 public:
  explicit FixedRewriterStore(std::string folder) : folder_(std::move(folder)) {}
  support::Result<std::string> InstalledRewriter(const models::FileModel&) override { return folder_; }
  support::Result<std::string> EnsureRewriter(const Context&, const models::FileModel&, const Progress&) override {
    return folder_;
  }

 private:
  std::string folder_;
};

std::string Sha256(const std::string& bytes) {
  support::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// Lays out a resource folder with both programs and creates the two services without enabling
// them. The test enables them one at a time to see which one a request fails on.
class SettledRanker : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-settled");
    dir_ = temp_->Path();
    fs::create_directories(dir_ / "res" / "llm");
    // The folder and program names under "res" matter: Locate is given only the "res" path and has
    // to find the programs from there.
    fs::create_symlink(TOVAMI_FAKE_LLM_WORKER, dir_ / "res" / "llm" / "tovami-llm");
    std::ofstream(dir_ / "res" / "llm" / "llama-server") << "";
    auto catalog = models::Load();
    ASSERT_TRUE(catalog);
    rewriter_ = std::make_shared<rewriting::Service>(std::make_shared<FixedRewriterStore>((dir_ / "model").string()),
                                                     rewriting::Locate((dir_ / "res").string()), 2, "linux-amd64",
                                                     *catalog);

    const fs::path folder = dir_ / "res" / "keyboard-ranker";
    fs::create_directories(folder);
    fs::copy_file(TOVAMI_RANKER_PROGRAM, folder / "tovami-keyboard-ranker");
    models::FileModel model;
    model.ID = std::string(kFastRankerModel);
    model.Name = "Zindrel";
    // Writes one model file and records the digest and size of the same bytes, so the entry
    // matches the file. A failed assertion leaves only this lambda, but being fatal it still keeps
    // the test body from running.
    auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(ranker::testing::write_file((folder / name).string(), bytes));
      model.Files[name] = models::RemoteFile{"", Sha256(bytes), static_cast<std::int64_t>(bytes.size())};
    };
    using ranker::testing::random_model;
    using ranker::testing::Storage;
    // The weights are random, so no fixed ranking can be expected from these models. The test asks
    // the ranker for its scores and derives the expected result from them.
    put(keyboardmodel::kPickModel, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::F32, 21)));
    put(keyboardmodel::kScoreModel, ranker::testing::write_model(random_model(40, 2, 2, 16, 32, Storage::I8, 22)));
    candidates_ = std::make_shared<keyboardmodel::Service>(model, keyboardmodel::Locate((dir_ / "res").string()));
  }
  void TearDown() override {
    // Both services go before the temporary directory, since their programs and model files lie
    // inside it.
    candidates_.reset();
    rewriter_.reset();
    temp_.reset();
  }

  // The stages ConfigureKeyboardRanking gives the input method with neural ranking on.
  std::shared_ptr<ports::KeyboardRanker> Settled() {
    // Filled by the ConfigureStages callback, which captures it by reference.
    // ConfigureKeyboardRanking therefore has to call it before returning, or the result is null
    // and the test's first assertion fails.
    std::shared_ptr<ports::KeyboardRanker> settled;
    RankingHooks h;
    h.ConfigureStages = [&](std::shared_ptr<ports::KeyboardRanker> fast, std::shared_ptr<ports::KeyboardRanker> s) {
      EXPECT_TRUE(fast);
      settled = std::move(s);
      return support::Err();
    };
    h.NeuralRanking = [] { return true; };
    h.CandidateRanker = candidates_;
    // The same candidate service is the fast ranker above and the scorer in here, so enabling it
    // once serves both.
    h.CompletionRanker = NewSettledRanker(rewriter_, candidates_);
    h.Record = [this](const KeyboardEntry& e) { entries_.push_back(e); };
    ConfigureKeyboardRanking(h);
    return settled;
  }

  // "nihao" typed after text whose "say:" the worker's stand-in answers with.
  static contracts::KeyboardRankRequest Request() {
    contracts::KeyboardRankRequest r;
    r.Identity = {"A1", 1};
    r.Revision = 4;
    r.AllowOrdering = true;
    r.AllowCompletion = true;
    r.Input = "nihao";
    r.Preedit = "ni hao";
    // The text after "say:" becomes the proposal. 你好 is not among the candidates below, so it can
    // only come from the chat model.
    r.Before = "他说say:你好";
    r.Candidates = {{{"c1", "拟好", "rime"}, 0, 5}, {{"c2", "你号", "rime"}, 0, 5}};
    return r;
  }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  std::shared_ptr<rewriting::Service> rewriter_;
  std::shared_ptr<keyboardmodel::Service> candidates_;
  std::vector<KeyboardEntry> entries_;
};

// Walks through the two refusals first and then a full ranking, whose outcome is checked against
// scores fetched separately from the same scorer.
TEST_F(SettledRanker, ProposesThroughTheRewriterAndComparesWithTheCandidateRanker) {
  auto settled = Settled();
  ASSERT_TRUE(settled);
  const auto request = Request();

  // Neither service running: the local model's refusal comes back as it is.
  auto idle = settled->RankKeyboard(Context::Background(), request);
  ASSERT_FALSE(idle);
  EXPECT_EQ(support::MessageOf(idle.error()), "MODEL_MISSING: local keyboard model unavailable");

  // With the rewriter running, the request gets past the first refusal and now fails for want of
  // the scorer, which shows that both parts are needed.
  ASSERT_EQ(rewriter_->Enable(Context::Background()), nullptr);
  auto unscored = settled->RankKeyboard(Context::Background(), request);
  ASSERT_FALSE(unscored);
  EXPECT_EQ(support::MessageOf(unscored.error()), "MODEL_MISSING: keyboard scorer unavailable");

  ASSERT_EQ(candidates_->Enable(Context::Background()), nullptr);
  auto ranked = settled->RankKeyboard(Context::Background(), request);
  ASSERT_TRUE(ranked) << support::MessageOf(ranked.error());
  EXPECT_EQ(ranked->Template, "ime-completion-v2");
  EXPECT_EQ(ranked->Identity.SessionID, "A1");
  EXPECT_EQ(ranked->Revision, 4u);

  // The candidate ranker's own scores decide whether the proposal won.
  auto scores = candidates_->ScoreKeyboard(Context::Background(), request.Before, "", {"拟好", "你号", "你好"});
  ASSERT_TRUE(scores) << support::MessageOf(scores.error());
  // Gives the indexes of the three texts, best first: 0 and 1 are the candidates c1 and c2, and 2
  // is the proposal.
  auto order = domain::CompareKeyboardScores(*scores, 3);
  ASSERT_TRUE(order);
  const bool won = order->front() == 2;
  // The proposal has to beat both candidates. In second or third place it is rejected and the
  // answer carries no completion, yet the ranking itself still succeeds.
  EXPECT_EQ(ranked->Decision, won ? "generated" : "proposal_rejected");
  ASSERT_EQ(ranked->Completion.has_value(), won);
  if (won) {
    EXPECT_EQ(ranked->Completion->Text, "你好");
    EXPECT_EQ(ranked->Completion->Reading, "ni hao");
  }
  std::vector<std::string> ids;
  for (const auto& c : ranked->Candidates) ids.push_back(c.ID);
  std::vector<std::string> want;
  // The candidates keep their relative order whether or not the proposal won. An order of 2, 1, 0
  // gives c2, c1 with a completion; 1, 2, 0 gives the same c2, c1 without one.
  for (std::size_t i : *order)
    if (i != 2) want.push_back(i == 0 ? "c1" : "c2");
  EXPECT_EQ(ids, want);

  ASSERT_FALSE(entries_.empty());
  EXPECT_EQ(entries_.back().Event, "keyboard_ranking");
  // The last entry names the rewriter's model, not the candidate ranker's, although both took part
  // in the ranking.
  EXPECT_EQ(entries_.back().ModelID, models::kLocalRewriterID);
  candidates_->Disable();
  rewriter_->Disable();
}

}  // namespace
}  // namespace tovami::bootstrap
