#include "core/contracts/contracts.h"

#include <gtest/gtest.h>

namespace tovami::contracts {
namespace {

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys_ = std::vector<std::string>;

// Identities below are named by their type: GCC 12 at -O3 reads the string of an untyped braced
// one as uninitialized.

TEST(ContractsJson, EnvelopeWithoutRevisionKeepsTheRestInFieldOrder) {
  Envelope e{kEventVersion, Identity{"s1", 3}, 1, EventKind::kSessionState, 0};
  Json j = ToJson(e);
  EXPECT_EQ(Keys(j), (Keys_{"version", "session_id", "generation", "sequence", "kind"}));
  e.Revision = 7;
  EXPECT_EQ(ToJson(e).dump(),
            R"({"version":1,"session_id":"s1","generation":3,"sequence":1,"kind":"session_state","revision":7})");
}

TEST(ContractsJson, EventOmitsEmptyFieldsButAlwaysWritesAtMs) {
  Event ev;
  ev.Envelope = Envelope{kEventVersion, Identity{"s1", 1}, 2, EventKind::kAudioLevel, 0};
  EXPECT_EQ(Keys(ToJson(ev)),
            (Keys_{"version", "session_id", "generation", "sequence", "kind", "at_ms"}));

  ev.Envelope.Kind = EventKind::kCommitResult;
  ev.Envelope.Revision = 4;
  ev.State = domain::SessionState::kCompleted;
  ev.Text = "hi";
  ev.Raw = "r";
  ev.Source = "s";
  ev.Rewrite = "accepted";
  ev.Scene = "chat";
  ev.Level = 0.5f;
  ev.Outcome = CommitOutcome::kApplied;
  ev.NoInput = true;
  ev.Error = domain::ErrorCode::kNoSpeech;
  ev.Detail = "d";
  ev.AtMs = 1.25;
  Json j = ToJson(ev);
  EXPECT_EQ(Keys(j), (Keys_{"version", "session_id", "generation", "sequence", "kind", "revision",
                            "state", "text", "raw", "source", "rewrite", "scene", "level", "outcome",
                            "no_input", "error", "detail", "at_ms"}));
  EXPECT_EQ(j["at_ms"], 1.25);
  EXPECT_EQ(j["level"], 0.5);
  EXPECT_EQ(j["error"], "NO_SPEECH");
}

TEST(ContractsJson, DraftSegmentsAndTailOnlyWhenSet) {
  Draft d{Identity{"s", 2}, 5, "a b", true, {{"c1", "A", "engine"}}, {}, ""};
  Json j = ToJson(d);
  EXPECT_EQ(Keys(j), (Keys_{"session_id", "generation", "revision", "text", "final", "candidates"}));
  EXPECT_EQ(j["candidates"].size(), 1u);
  d.Segments = {"a"};
  d.Tail = "b";
  EXPECT_EQ(Keys(ToJson(d)), (Keys_{"session_id", "generation", "revision", "text", "final",
                                    "candidates", "segments", "tail"}));
}

TEST(ContractsJson, KeyboardRankRequestNeverWritesLocalFields) {
  KeyboardRankRequest r;
  r.Identity = {"ime", 9};
  r.AllowOrdering = true;
  r.Revision = 2;
  r.Application = "app.exe";
  r.Input = "nihao";
  r.Before = "x";
  r.After = "secret after";
  r.Screen = "secret screen";
  Json j = ToJson(r);
  EXPECT_EQ(Keys(j), (Keys_{"session_id", "generation", "revision", "input", "before", "candidates"}));
  r.AllowCompletion = true;
  r.Preedit = "ni hao";
  domain::KeyboardCandidate c;
  c.ID = "1";
  c.Text = "你好";
  c.End = 5;
  r.Candidates = {c};
  j = ToJson(r);
  EXPECT_EQ(Keys(j), (Keys_{"session_id", "generation", "allowCompletion", "revision", "preedit",
                            "input", "before", "candidates"}));

  auto back = KeyboardRankRequestFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  EXPECT_EQ(back->Identity, r.Identity);
  EXPECT_TRUE(back->AllowCompletion);
  EXPECT_FALSE(back->AllowOrdering);
  EXPECT_EQ(back->Preedit, "ni hao");
  EXPECT_TRUE(back->After.empty());
  ASSERT_EQ(back->Candidates.size(), 1u);
  EXPECT_EQ(back->Candidates[0], c);
}

TEST(ContractsJson, KeyboardRankResultCompletionComesFirstWhenPresent) {
  KeyboardRankResult r;
  r.Identity = {"ime", 1};
  r.Revision = 3;
  r.Candidates = {{"b", 0.5}, {"a", std::nullopt}};
  r.Template = "t";
  r.Decision = "promote";
  EXPECT_EQ(Keys(ToJson(r)),
            (Keys_{"session_id", "generation", "revision", "candidates", "template", "decision"}));
  r.Completion = domain::KeyboardCompletion{"ni", "你", "ni"};
  Json j = ToJson(r);
  EXPECT_EQ(Keys(j).front(), "completion");

  auto back = KeyboardRankResultFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  ASSERT_TRUE(back->Completion);
  EXPECT_EQ(back->Completion->Text, "你");
  EXPECT_EQ(back->Candidates, r.Candidates);
  EXPECT_EQ(back->Decision, "promote");

  EXPECT_FALSE(KeyboardRankResultFromJson(nlohmann::json::parse(R"({"candidates":5})")));
}

TEST(Contracts, SceneHintsAreApplicationFieldAndSite) {
  TargetSnapshot t;
  t.Target = "tok";
  t.Application = "chrome.exe";
  t.ApplicationName = "Chrome";
  t.Field = domain::FieldKind::kSearch;
  t.Site = "github.com";
  auto h = t.SceneHints();
  EXPECT_EQ(h.App, "chrome.exe");
  EXPECT_EQ(h.Field, domain::FieldKind::kSearch);
  EXPECT_EQ(h.Site, "github.com");
}

TEST(Contracts, VocabulariesAreClosed) {
  EXPECT_TRUE(EventKind::kCorrectionReady.Known());
  EXPECT_FALSE(EventKind("draft").Known());
  EXPECT_TRUE(CommitOutcome::kNotApplied.Known());
  EXPECT_FALSE(CommitOutcome("done").Known());
}

}  // namespace
}  // namespace tovami::contracts
