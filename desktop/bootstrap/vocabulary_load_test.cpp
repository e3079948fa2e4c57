#include "desktop/bootstrap/vocabulary_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

using testsupport::ReadFile;

vocabulary::Entry E(std::string id, std::string from, std::string to, bool approved, bool hotword,
                    std::string origin = "user_approved") {
  vocabulary::Entry e;
  e.ID = std::move(id);
  e.From = std::move(from);
  e.To = std::move(to);
  e.Approved = approved;
  e.Hotword = hotword;
  e.Origin = std::move(origin);
  e.Created = 1700000000;
  return e;
}

struct VocabularyLoad : ::testing::Test {
  platform::testing::TempDir dir;
  std::unique_ptr<platform::KeyProtection> protection = platform::NewUserKeyProtection(dir.Path() + "/user.key");
  std::string path = dir.Path() + "/vocabulary.bin";
  std::string keyFile = dir.Path() + "/keys/vocabulary-key.dpapi";
  std::vector<std::pair<std::string, std::string>> records;  // event, failure message
  std::vector<std::vector<vocabulary::Entry>> published;
  PreferencesSnapshot snapshot;
  ui::runtime::State state;

  VocabularySources Sources() {
    VocabularySources s;
    s.Path = path;
    s.KeyFile = keyFile;
    s.Protection = protection.get();
    s.Record = [this](const std::string& event, const support::Err& failure) {
      records.push_back({event, failure ? support::MessageOf(failure) : ""});
    };
    s.Publish = [this](const std::vector<vocabulary::Entry>& entries) { published.push_back(entries); };
    return s;
  }
  // Writes the sealed file as the store would, under the stored key.
  void Seed(const std::vector<vocabulary::Entry>& entries) {
    auto key = secrets::LoadKey(keyFile, true, *protection);
    ASSERT_TRUE(key);
    auto file = encryptedfile::File::New(path, *key, encryptedfile::kVocabularyLabel, encryptedfile::kVocabularyMaxBytes);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->Write(vocabulary::EncodeEntries(entries)), nullptr);
  }
};

TEST_F(VocabularyLoad, WithoutAFileNothingOpensUnlessAsked) {
  EXPECT_FALSE(LoadVocabulary(false, Sources(), snapshot, state));
  EXPECT_EQ(snapshot.Memory(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(published.empty());

  EXPECT_TRUE(LoadVocabulary(true, Sources(), snapshot, state));
  ASSERT_NE(snapshot.Memory(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(keyFile));
  EXPECT_TRUE(state.Vocabulary.empty());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(records.empty());

  // The store stays open: the first entry goes through it and a reload lists it.
  ASSERT_TRUE(snapshot.Memory()->Add("teh", "the"));
  EXPECT_TRUE(LoadVocabulary(false, Sources(), snapshot, state));
  ASSERT_EQ(state.Vocabulary.size(), 1u);
  EXPECT_EQ(state.Vocabulary[0].From, "teh");
  EXPECT_EQ(state.Vocabulary[0].To, "the");
}

TEST_F(VocabularyLoad, OnlyApprovedEntriesAreListedAndReplacementsNeedAFrom) {
  const std::vector<vocabulary::Entry> entries = {
      E("0000000000000001", "teh", "the", true, false),
      E("0000000000000002", "", "Tovami", true, true),  // a hot word without From
      E("0000000000000003", "wrold", "world", false, true, "learned_edit"),
      E("0000000000000004", "", "你好", true, false),
  };
  Seed(entries);
  ASSERT_TRUE(LoadVocabulary(false, Sources(), snapshot, state));
  EXPECT_TRUE(records.empty());

  ASSERT_EQ(state.Vocabulary.size(), 3u);
  EXPECT_EQ(state.Vocabulary[0].ID, "0000000000000001");
  EXPECT_EQ(state.Vocabulary[1].ID, "0000000000000002");
  EXPECT_EQ(state.Vocabulary[2].ID, "0000000000000004");
  EXPECT_FALSE(state.Vocabulary[0].Hotword);
  EXPECT_TRUE(state.Vocabulary[1].Hotword);
  EXPECT_EQ(state.Vocabulary[1].From, "");
  // The readings table gives the Chinese entry its default reading.
  EXPECT_FALSE(state.Vocabulary[2].DefaultKeyboardPinyin.empty());
  EXPECT_TRUE(state.Vocabulary[0].DefaultKeyboardPinyin.empty());

  auto policy = snapshot.Policy([] { return domain::LatinCase{}; });
  EXPECT_EQ(policy.Replacements, (std::vector<domain::Replacement>{{"teh", "the"}}));
  ASSERT_NE(policy.Vocabulary, nullptr);
  auto hotwords = snapshot.RecognitionHotwords();
  EXPECT_NE(std::find(hotwords.begin(), hotwords.end(), "Tovami"), hotwords.end());
  EXPECT_EQ(std::find(hotwords.begin(), hotwords.end(), "world"), hotwords.end());

  // The publisher gets every entry, the unapproved one too.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], entries);
}

// A vocabulary its key no longer opens (the key file gone, empty, or the file sealed under
// another key, as after moving the data folder without its keys) is never paired with a new
// key: it is kept aside whole with its old key, the user is told where, and a new key starts
// an empty vocabulary that takes new entries.
TEST_F(VocabularyLoad, AnExistingFileItsKeyCannotOpenIsKeptAsideAndAFreshOneStarts) {
  struct Case {
    const char* name;
    std::function<void()> breakKey;
  } cases[] = {
      {"key file gone", [&] { ASSERT_TRUE(std::filesystem::remove(keyFile)); }},
      {"key file empty", [&] { std::ofstream(keyFile, std::ios::trunc) << ""; }},
      {"sealed under another key",
       [&] {
         ASSERT_TRUE(std::filesystem::remove(keyFile));
         ASSERT_TRUE(secrets::LoadKey(keyFile, true, *protection));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed({E("0000000000000001", "teh", "the", true, false)});
    for (const std::string& folder : {dir.Path(), dir.Path() + "/keys"}) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().string().find(".invalid-") != std::string::npos) std::filesystem::remove(e.path());
      }
    }
    const std::string before = ReadFile(path);
    c.breakKey();
    const std::string brokenKey = ReadFile(keyFile);
    records.clear();
    std::vector<std::pair<std::string, std::string>> notices;  // event, path
    VocabularySources s = Sources();
    s.Notice = [&](const std::string& event, const support::Err& why, const std::string&, const std::string& where) {
      EXPECT_NE(why, nullptr);
      notices.push_back({event, where});
    };
    snapshot.SetMemory(nullptr);
    ASSERT_TRUE(LoadVocabulary(false, s, snapshot, state));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "store_key_changed");
    EXPECT_EQ(notices[0].second.rfind(path + ".invalid-", 0), 0u) << notices[0].second;
    EXPECT_TRUE(ReadFile(notices[0].second) == before);
    ASSERT_FALSE(records.empty());
    // The old key file, when there was one, is kept beside.
    bool keyKept = brokenKey.empty() && std::string(c.name) == "key file gone";
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "/keys")) {
      if (e.path().string().find(".invalid-") != std::string::npos) keyKept = keyKept || ReadFile(e.path()) == brokenKey;
    }
    EXPECT_TRUE(keyKept);
    EXPECT_TRUE(state.Vocabulary.empty());
    // The fresh vocabulary takes entries, and the next start reads them without a word.
    ASSERT_NE(snapshot.Memory(), nullptr);
    ASSERT_TRUE(snapshot.Memory()->Add("teh", "the"));
    snapshot.SetMemory(nullptr);
    notices.clear();
    ASSERT_TRUE(LoadVocabulary(false, s, snapshot, state));
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(state.Vocabulary.size(), 1u);
  }
}

// A folder in the vocabulary's place is set aside and a new vocabulary starts under the same
// key; the user is told so once, in words that say nothing could be read.
TEST_F(VocabularyLoad, AFolderInItsPlaceIsSetAsideAndTheUserToldOnce) {
  Seed({E("0000000000000001", "teh", "the", true, false)});
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  const std::string key = ReadFile(keyFile);
  std::vector<std::pair<std::string, std::string>> notices;  // message key, path
  VocabularySources s = Sources();
  s.Notice = [&](const std::string& event, const support::Err& why, const std::string& message, const std::string& where) {
    EXPECT_EQ(event, "vocabulary_set_aside");
    EXPECT_NE(why, nullptr);
    notices.push_back({message, where});
  };
  ASSERT_TRUE(LoadVocabulary(false, s, snapshot, state));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "DataVocabularyStartedAfresh");
  EXPECT_EQ(notices[0].second.rfind(path + ".invalid-", 0), 0u) << notices[0].second;
  EXPECT_TRUE(std::filesystem::is_directory(notices[0].second));
  EXPECT_TRUE(state.Vocabulary.empty());
  EXPECT_EQ(ReadFile(keyFile), key);
  ASSERT_TRUE(snapshot.Memory()->Add("teh", "the"));
  snapshot.SetMemory(nullptr);
  notices.clear();
  ASSERT_TRUE(LoadVocabulary(false, s, snapshot, state));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(state.Vocabulary.size(), 1u);
}

TEST_F(VocabularyLoad, FailuresKeepWhatWasLoaded) {
  Seed({E("0000000000000001", "teh", "the", true, false)});
  ASSERT_TRUE(LoadVocabulary(false, Sources(), snapshot, state));
  const auto listed = state.Vocabulary;

  // The readings table fails.
  VocabularySources noReadings = Sources();
  noReadings.Readings = []() -> support::Result<std::shared_ptr<const domain::KeyboardReadings>> {
    return support::Fail(support::NewError("readings unavailable"));
  };
  EXPECT_FALSE(LoadVocabulary(false, noReadings, snapshot, state));
  // The file no longer authenticates.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a sealed file"; }
  EXPECT_FALSE(LoadVocabulary(false, Sources(), snapshot, state));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::pair<std::string, std::string>{"vocabulary_load", "readings unavailable"}));
  EXPECT_EQ(records[1].first, "vocabulary_load");
  EXPECT_EQ(state.Vocabulary, listed);
  EXPECT_EQ(snapshot.Policy([] { return domain::LatinCase{}; }).Replacements,
            (std::vector<domain::Replacement>{{"teh", "the"}}));
  EXPECT_EQ(published.size(), 1u);
}

// A vocabulary path that cannot be examined (a file where its folder should be) is recorded;
// without the create flag nothing more happens.
TEST_F(VocabularyLoad, AnUnexaminablePathIsRecorded) {
  { std::ofstream(dir.Path() + "/blocker") << "x"; }
  VocabularySources s = Sources();
  s.Path = dir.Path() + "/blocker/vocabulary.bin";
  EXPECT_FALSE(LoadVocabulary(false, s, snapshot, state));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "vocabulary_load");
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

}  // namespace
}  // namespace tovami::bootstrap
