/*
 * Checks how preferences become a rewrite policy, what the snapshot hands out, and what a save
 * leaves behind when it succeeds or fails. The policy tests go through the snapshot or call the
 * free function directly, with no file involved. The save tests use a real settings file in a
 * temporary folder and compare the snapshot and the UI state with the preferences passed in or
 * with those held before.
 */
#include "desktop/bootstrap/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/testing/loopback_server.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;

// Crosses polishing, translating, language and engine. The first row has both switches off and
// expects a zero timeout despite the "cloud" engine, because the policy returns before its timeout
// is set. The second row polishes without translating, so its "ja" must not appear as a target.
TEST(Snapshot, RewritePolicyTable) {
  struct Case {
    bool polish;
    bool translating;
    std::string language;
    std::string engine;
    bool enabled;
    std::string target;
    support::Duration timeout;
  };
  // Columns: polish, translating, language, engine, then the expected enabled flag, target and
  // timeout. An empty language while translating still gives "en", so an enabled translation has a
  // target in each row.
  const Case cases[] = {
      {false, false, "ja", "cloud", false, "", 0s},
      {true, false, "ja", "local", true, "", 30s},
      {true, false, "ja", "cloud", true, "", 15s},
      {false, true, "ja", "local", true, "ja", 30s},
      {false, true, "zh-TW", "cloud", true, "zh-TW", 15s},
      {false, true, "ar", "local", true, "ar", 30s},
      {false, true, "zh-tw", "local", true, "en", 30s},  // compared exactly
      {false, true, "nl", "local", true, "en", 30s},
      {false, true, "", "local", true, "en", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.engine);
    application::Preferences prefs;
    prefs.Polish = c.polish;
    prefs.TranslateLanguage = domain::TranslationLanguage(c.language);
    prefs.PolishEngine = c.engine;
    PreferencesSnapshot snap(prefs);
    snap.SetTranslating(c.translating);
    auto p = snap.RewritePolicy();
    EXPECT_EQ(p.Enabled, c.enabled);
    EXPECT_EQ(p.TargetLanguage.Text(), c.target);
    EXPECT_EQ(p.Timeout, c.timeout);
    // A disabled policy keeps its default scene, which this table does not pin down.
    if (c.enabled) {
      EXPECT_EQ(p.Scene, domain::Scene::kChat);
    }
    // The policy function leaves the terms unset, whichever branch it takes.
    EXPECT_TRUE(p.Terms.empty());
  }
}

TEST(Snapshot, EachOfTheTwelveTranslationCodesIsKeptExactly) {
  const char* kept[] = {"en", "zh-CN", "zh-TW", "ja", "ko", "es", "fr", "de", "pt", "it", "ru", "ar"};
  // Near misses that must fall back to "en": wrong letter case, a missing or different region, a
  // language outside the list, and a space before or after a valid code. They would pass as valid
  // if the lookup trimmed or ignored case.
  const char* other[] = {"EN", "zh-cn", "zh", "pt-BR", "sv", " ja", "ja "};
  for (bool kept_code : {true, false}) {
    for (const char* code : kept_code ? std::vector<const char*>(std::begin(kept), std::end(kept))
                                      : std::vector<const char*>(std::begin(other), std::end(other))) {
      SCOPED_TRACE(code);
      application::Preferences prefs;
      prefs.TranslateLanguage = domain::TranslationLanguage(code);
      prefs.PolishEngine = "local";
      // Translating is passed as true with default preferences otherwise, and the null vocabulary
      // is simply carried along.
      auto p = RewritePolicyFor(prefs, true, nullptr);
      EXPECT_EQ(p.TargetLanguage.Text(), kept_code ? code : "en");
      // The local engine's limit on this platform ("linux-amd64") too.
      EXPECT_EQ(p.Timeout, 30s);
    }
  }
}

TEST(Snapshot, RewritePolicyCarriesTheContextAndSceneSettings) {
  application::Preferences prefs;
  // Needed for the checks below: with polishing and translating both off, the policy would come
  // back with defaults and carry none of these settings.
  prefs.Polish = true;
  prefs.MatchApp = false;
  prefs.ContextCursor = true;
  // Set differently from its two neighbours, so a swap with either of them in the context's
  // positional initializer shows up.
  prefs.ContextScreen = false;
  prefs.ContextHistory = true;
  prefs.Punctuation = domain::Punctuation::kOmit;
  prefs.SceneOverrides["org.example.Mail"] = domain::Scene::kChat;
  PreferencesSnapshot snap(prefs);
  auto vocabulary = std::make_shared<const domain::Vocabulary>();
  snap.SetVocabulary({{"tovamy", "Tovami"}}, {"Tovami"}, vocabulary);
  auto p = snap.RewritePolicy();
  EXPECT_FALSE(p.FollowApp);
  EXPECT_TRUE(p.Context.Cursor);
  EXPECT_FALSE(p.Context.Screen);
  EXPECT_TRUE(p.Context.History);
  EXPECT_EQ(p.Punctuation, domain::Punctuation::kOmit);
  EXPECT_EQ(p.SceneOverrides, prefs.SceneOverrides);
  // Compares the pointers: the policy shares the loaded vocabulary instead of copying it.
  EXPECT_EQ(p.Vocabulary, vocabulary);
  EXPECT_TRUE(p.TargetLanguage.empty());

  // The same SetVocabulary call feeds both policies. The callback returns a constant and does not
  // touch the snapshot, whose lock is held while it runs.
  auto c = snap.Policy([] { return domain::LatinCase::kUpper; });
  EXPECT_EQ(c.LatinCase, domain::LatinCase::kUpper);
  EXPECT_EQ(c.Replacements, (std::vector<domain::Replacement>{{"tovamy", "Tovami"}}));
  EXPECT_EQ(c.Vocabulary, vocabulary);
}

TEST(Snapshot, RecognitionHotwordsIsAFreshCopy) {
  PreferencesSnapshot snap;
  snap.SetVocabulary({}, {"Tovami", "pinyin"}, nullptr);
  auto words = snap.RecognitionHotwords();
  // Grows the returned list and overwrites its first word; a second call must still give the two
  // original words.
  words.push_back("changed");
  words[0] = "x";
  EXPECT_EQ(snap.RecognitionHotwords(), (std::vector<std::string>{"Tovami", "pinyin"}));
}

TEST(Snapshot, SavePreferencesWritesTheFileThenTheSnapshotThenState) {
  platform::testing::TempDir dir;
  settings::Store file(dir.Path() + "/preferences.json");
  PreferencesSnapshot snap;
  ui::runtime::State state;
  std::vector<std::string> recorded;
  auto record = [&](const std::string& name, const support::Err&) { recorded.push_back(name); };

  // Starts from the defaults and changes two fields, so the comparisons below cannot pass on
  // untouched values.
  auto prefs = snap.Preferences();
  prefs.Polish = true;
  prefs.TranslateLanguage = domain::TranslationLanguage("fr");
  ASSERT_TRUE(SavePreferences(file, snap, state, prefs, record));
  EXPECT_EQ(snap.Preferences(), prefs);
  EXPECT_EQ(state.Preferences, prefs);
  // Read back from disk, which shows the file itself was written and not only the values in
  // memory.
  auto loaded = file.Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Preferences.Polish);
  // A successful save must not call the recorder.
  EXPECT_TRUE(recorded.empty());
}

TEST(Snapshot, AFailedSaveChangesNothingAndIsRecorded) {
  platform::testing::TempDir dir;
  // The file's folder is a plain file, so the write fails whoever runs the test.
  std::ofstream(dir.Path() + "/blocker") << "x";
  // The path runs through "blocker" as if it were a folder.
  settings::Store file(dir.Path() + "/blocker/preferences.json");
  PreferencesSnapshot snap;
  ui::runtime::State state;
  // Serves as the expected value for the snapshot and for the state, since both start from default
  // preferences.
  const auto before = snap.Preferences();
  std::vector<std::string> recorded;
  auto prefs = before;
  // Flipped rather than set, so the new value differs from the old one whatever the default is.
  prefs.Polish = !prefs.Polish;
  EXPECT_FALSE(SavePreferences(file, snap, state, prefs,
                               [&](const std::string& name, const support::Err& err) {
                                 EXPECT_NE(err, nullptr);
                                 recorded.push_back(name);
                               }));
  // Exactly one entry: a failed save is recorded once, under this name.
  EXPECT_EQ(recorded, std::vector<std::string>{"preferences_save"});
  EXPECT_EQ(snap.Preferences(), before);
  EXPECT_EQ(state.Preferences, before);
}

}  // namespace
}  // namespace tovami::bootstrap
