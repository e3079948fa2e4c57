#include "core/application/usage_meter.h"

#include <gtest/gtest.h>

namespace tovami::application {
namespace {

contracts::Event State(const std::string& session, const domain::SessionState& state, double at) {
  contracts::Event e;
  e.Envelope.Identity = {session, 1};
  e.Envelope.Kind = contracts::EventKind::kSessionState;
  e.State = state;
  e.AtMs = at;
  return e;
}

contracts::Event Correction(const std::string& session, const std::string& rewrite) {
  contracts::Event e;
  e.Envelope.Identity = {session, 1};
  e.Envelope.Kind = contracts::EventKind::kCorrectionReady;
  e.Rewrite = rewrite;
  e.Source = "hello world";
  e.Text = "Hello, world.";
  e.Scene = "chat";
  return e;
}

contracts::Event Commit(const std::string& session, const domain::SessionState& state) {
  contracts::Event e;
  e.Envelope.Identity = {session, 1};
  e.Envelope.Kind = contracts::EventKind::kCommitResult;
  e.State = state;
  e.Text = "Hello, world. 你好";
  return e;
}

std::optional<domain::Usage> Dictate(UsageMeter& m, const std::string& rewrite, const domain::SessionState& end) {
  EXPECT_FALSE(m.Observe(State("s1", domain::SessionState::kPreparing, 0)));
  EXPECT_FALSE(m.Observe(State("s1", domain::SessionState::kCapturing, 100.5)));
  EXPECT_FALSE(m.Observe(State("other", domain::SessionState::kFinalizing, 9000)));
  EXPECT_FALSE(m.Observe(State("s1", domain::SessionState::kFinalizing, 100.5 + 2250.4)));
  EXPECT_FALSE(m.Observe(Correction("s1", rewrite)));
  EXPECT_FALSE(m.Observe(Commit("other", domain::SessionState::kCompleted)));
  return m.Observe(Commit("s1", end));
}

TEST(UsageMeter, CompletedDictation) {
  UsageMeter m;
  auto usage = Dictate(m, "accepted", domain::SessionState::kCompleted);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->SpeechMs, 2250);
  EXPECT_EQ(usage->Words, domain::CountWords("Hello, world. 你好"));
  EXPECT_EQ(usage->Scene, domain::Scene::kChat);
  // Counted once only.
  EXPECT_FALSE(m.Observe(Commit("s1", domain::SessionState::kCompleted)));
}

TEST(UsageMeter, SceneOnlyForRealRewrites) {
  UsageMeter m;
  auto usage = Dictate(m, "timeout", domain::SessionState::kCompleted);
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->Scene.empty());
  UsageMeter unchanged;
  unchanged.Observe(State("s2", domain::SessionState::kPreparing, 0));
  contracts::Event same = Correction("s2", "accepted");
  same.Text = same.Source;
  unchanged.Observe(same);
  auto u = unchanged.Observe(Commit("s2", domain::SessionState::kCompleted));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Scene.empty());
}

TEST(UsageMeter, FailedCommitYieldsNothing) {
  UsageMeter m;
  EXPECT_FALSE(Dictate(m, "accepted", domain::SessionState::kFailed));
  // The next dictation's "preparing" forgets the failed one.
  EXPECT_FALSE(m.Observe(State("s3", domain::SessionState::kPreparing, 0)));
  EXPECT_FALSE(m.Observe(Commit("s1", domain::SessionState::kCompleted)));
  EXPECT_TRUE(m.Observe(Commit("s3", domain::SessionState::kCompleted)));
}

}  // namespace
}  // namespace tovami::application
