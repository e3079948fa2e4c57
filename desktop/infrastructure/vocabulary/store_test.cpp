/*
 * Tests the vocabulary store through its public calls and through a second handle on the same
 * sealed file. The fixture's `raw` file shares path, key and label with the store, so a test can
 * plant JSON that the store would not write itself, or read back what it wrote. Tests that expect
 * no write compare the sealed bytes before and after. The repair tests open a new store for each
 * case, let List move the bad file aside, take the note once and then add a word to show that the
 * store still works.
 */
#include "desktop/infrastructure/vocabulary/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::vocabulary {
namespace {

const std::string kKey(32, 'v');

using tovami::testsupport::ReadFile;

// The members are built in order: the path needs the folder, and the store and `raw` need the
// path.
struct VocabularyStore : ::testing::Test {
  platform::testing::TempDir dir;
  std::string path = dir.Path() + "/vocabulary.bin";
  std::unique_ptr<Store> store = std::move(*Store::Open(path, kKey));
  encryptedfile::File raw = *encryptedfile::File::New(path, kKey, encryptedfile::kVocabularyLabel,
                                                      encryptedfile::kVocabularyMaxBytes);
  // Skips the store's rules and replaces the whole file. A failed ASSERT in here returns from Seed
  // only, not from the test that called it.
  void Seed(const std::string& json) { ASSERT_EQ(raw.Write(json), nullptr); }
  std::string Plain() { return *raw.Read(); }
};

TEST_F(VocabularyStore, MissingFileIsEmptyAndRemoveWritesAnEmptyList) {
  EXPECT_TRUE(store->List()->empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  // An unknown id is no error, and the call still writes, which is what brings the file into
  // being.
  ASSERT_EQ(store->Remove("nothing"), nullptr);
  EXPECT_TRUE(*DecodeEntries(Plain()) == std::vector<Entry>{});
  // A stored null is read as an empty list and is not treated as damage.
  Seed("null");
  EXPECT_TRUE(store->List()->empty());
}

TEST_F(VocabularyStore, FileFormIsCompactInKeyOrderAndReadLeniently) {
  Entry e{"0011223344556677", "tovami", "Tovami", true, true, "tuo wa mi", "user_approved", 2, 3, 10, 20};
  EXPECT_EQ(EncodeEntries({e}),
            R"([{"id":"0011223344556677","from":"tovami","to":"Tovami","approved":true,"hotword":true,)"
            R"("keyboardPinyin":"tuo wa mi","origin":"user_approved","uses":2,"recalls":3,"created":10,"used":20}])");
  // Fields at their defaults disappear, but "approved" is written even when false.
  EXPECT_EQ(EncodeEntries({Entry{"a", "b", "c", false, false, "", "learned_edit", 0, 0, 0, 0}}),
            R"([{"id":"a","from":"b","to":"c","approved":false,"origin":"learned_edit"}])");
  // Keys match whatever their case, and the unknown "extra" is ignored.
  auto read = DecodeEntries(R"([{"ID":"a","From":"b","TO":"c","approved":true,"extra":1}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(0).From, "b");
  EXPECT_EQ(read->at(0).To, "c");
}

TEST(VocabularyTimes, TimesBeyondAWallTimeAreHeldAtItsLimit) {
  // 9300000000 seconds lies just past the limit of about 9223372036 on either side, and the second
  // entry holds the largest 64-bit value. Multiplied into clock ticks without the clamp, these
  // would overflow.
  auto read = DecodeEntries(R"([{"id":"a","from":"b","to":"c","approved":true,"created":-9300000000,"used":9300000000},)"
                            R"({"id":"d","from":"e","to":"f","approved":true,"used":9223372036854775807}])");
  ASSERT_TRUE(read);
  auto memory = Memory(*read);
  ASSERT_EQ(memory.size(), 2u);
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(support::WallTime::duration::max());
  EXPECT_EQ(memory[0].Used, support::WallTime{} + limit);
  EXPECT_EQ(memory[0].Created, support::WallTime{} - limit);
  EXPECT_EQ(memory[1].Used, support::WallTime{} + limit);
  // States the point without using the limit: a time that had wrapped would not land more than 200
  // years after 1970.
  EXPECT_GT(memory[1].Used, support::WallTime{} + std::chrono::hours(24 * 365 * 200));
}

TEST_F(VocabularyStore, AddReusesMatchingEntriesAndRefusesConflicts) {
  auto foo = store->Add("foo", "bar");
  ASSERT_TRUE(foo) << foo.error()->Message();
  EXPECT_EQ(foo->ID.size(), 16u);
  EXPECT_EQ(foo->Origin, "user_approved");
  EXPECT_GT(foo->Created, 0);
  const std::string sealed = ReadFile(path);
  // Sources match without regard to case, so "Foo" finds the entry for "foo" and returns its id.
  auto again = store->Add("Foo", "bar");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, foo->ID);
  EXPECT_EQ(ReadFile(path), sealed);  // nothing written
  EXPECT_EQ(store->Add("Foo", "baz").error(), ErrConflict());
  EXPECT_EQ(store->Add("same", "same").error(), ErrInvalidEdit());
  // "a1" and "A1" are one source, so three variants give two entries; with the one for "foo" the
  // list holds three.
  auto variants = store->AddVariants({"a1", "A1", "a2"}, "A");
  ASSERT_TRUE(variants);
  EXPECT_EQ(variants->size(), 2u);
  EXPECT_EQ(store->List()->size(), 3u);
}

TEST_F(VocabularyStore, AddingALearnedSourceMakesItAUserApprovedHotword) {
  // The seeded entry has no "hotword" key. It counts as a hot word only through its learned
  // origin, which the Add is about to replace.
  Seed(R"([{"id":"00000000000000aa","from":"kelvin","to":"Kelvara","approved":true,"origin":"learned_edit","uses":1}])");
  auto e = store->Add("Kelvin", "Kelvara");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, "00000000000000aa");
  EXPECT_TRUE(e->Hotword);
  EXPECT_EQ(e->Origin, "user_approved");
  // The returned entry is the one stored, with the changed flag and origin included.
  EXPECT_EQ(store->List()->at(0), *e);
}

TEST_F(VocabularyStore, HotwordsAndReadings) {
  // Blanks around the term are trimmed before it is stored, so the later call with plain "Tovami"
  // finds the same entry.
  auto h = store->AddHotword("  Tovami ");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->To, "Tovami");
  EXPECT_TRUE(h->Hotword);
  const std::string sealed = ReadFile(path);
  EXPECT_EQ(store->AddHotword("Tovami")->ID, h->ID);
  EXPECT_EQ(ReadFile(path), sealed);
  EXPECT_EQ(store->AddHotword("bad\x01").error(), ErrInvalidEdit());

  auto set = store->SetKeyboardPinyin(h->ID, "Tovami", "tuo wa mi");
  ASSERT_TRUE(set) << set.error()->Message();
  EXPECT_EQ(set->KeyboardPinyin, "tuo wa mi");
  const std::string with_reading = ReadFile(path);
  // Setting the reading it already has succeeds without a write.
  EXPECT_EQ(store->SetKeyboardPinyin(h->ID, "Tovami", "tuo wa mi")->KeyboardPinyin, "tuo wa mi");
  EXPECT_EQ(ReadFile(path), with_reading);
  // The id is right but the target is not, which gives the same conflict as an id that does not
  // exist.
  EXPECT_EQ(store->SetKeyboardPinyin(h->ID, "Other", "tuo").error(), ErrConflict());
  EXPECT_EQ(store->SetKeyboardPinyin("ffffffffffffffff", "Tovami", "tuo").error(), ErrConflict());
  // A reading in capitals fails the domain's check, which runs before the entry is looked up.
  EXPECT_FALSE(store->SetKeyboardPinyin(h->ID, "Tovami", "TUO WA MI"));
  auto terms = store->KeyboardTerms();
  ASSERT_TRUE(terms) << terms.error()->Message();
  ASSERT_EQ(terms->size(), 1u);
  EXPECT_EQ(terms->at(0).Reading, "tuo wa mi");
}

TEST_F(VocabularyStore, LearnAndRecallKeepUnapprovedEntriesFirstAndRepairOrigins) {
  // Covers an approved entry with an empty origin, an unapproved one and an approved one with an
  // unknown origin, so one Learn shows what becomes of each.
  Seed(R"([{"id":"1","from":"x","to":"y","approved":true,"origin":""},)"
       R"({"id":"2","from":"p","to":"q","approved":false,"origin":"odd"},)"
       R"({"id":"3","from":"m","to":"n","approved":true,"origin":"elsewhere","created":5}])");
  const auto now = std::chrono::system_clock::now();
  auto results = store->Learn({{"teh", "the"}}, now);
  ASSERT_TRUE(results) << results.error()->Message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->at(0).Outcome, domain::LearnOutcome::kAdded);
  auto list = *store->List();
  ASSERT_EQ(list.size(), 4u);
  // The unapproved entry moves from second place to first and keeps its odd origin, as it does not
  // pass through domain memory.
  EXPECT_EQ(list[0].ID, "2");
  EXPECT_EQ(list[0].Origin, "odd");
  // Both unusual origins were rewritten as user approved on the way through domain memory, while
  // the creation time 5 survived.
  EXPECT_EQ(list[1].Origin, "user_approved");
  EXPECT_EQ(list[2].Origin, "user_approved");
  EXPECT_EQ(list[2].Created, 5);
  EXPECT_EQ(list[3].From, "teh");
  EXPECT_EQ(list[3].Origin, "learned_edit");
  ASSERT_EQ(store->Recall({{"teh", "the"}}, now), nullptr);
  EXPECT_EQ(store->List()->at(3).Recalls, 1);
  // Empty lists touch nothing.
  std::filesystem::remove(path);
  // With the file removed, any write would bring it back, so its absence afterwards shows that
  // both calls returned early.
  EXPECT_TRUE(store->Learn({}, now)->empty());
  EXPECT_EQ(store->Recall({}, now), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(VocabularyStore, ConcurrentCallersSeeWholeUpdates) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(store->Add(std::string("s").append(std::to_string(t)).append("_").append(std::to_string(i)), "T"));
    });
  }
  for (auto& th : threads) th.join();
  // Four threads add ten different sources each. If two read-change-write rounds overlapped, one
  // would overwrite the other's entry and fewer than 40 would remain.
  EXPECT_EQ(store->List()->size(), 40u);
}

TEST_F(VocabularyStore, ADamagedFileFailsEveryOperationAndIsKept) {
  ASSERT_TRUE(store->Add("a", "b"));
  std::string sealed = ReadFile(path);
  // One flipped bit is enough to fail authentication. Such a file is not repaired: the read
  // returns the error before anything is decoded or moved.
  sealed[5] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << sealed;
  EXPECT_EQ(store->List().error(), encryptedfile::ErrAuthentication());
  EXPECT_EQ(store->Add("c", "d").error(), encryptedfile::ErrAuthentication());
  EXPECT_EQ(store->Remove("x"), encryptedfile::ErrAuthentication());
  // Neither the failed Add nor the failed Remove wrote anything, so the file can still be examined
  // or restored.
  EXPECT_EQ(ReadFile(path), sealed);
}

// An entry that will not decode hides only itself: the readable entries stay and can be added
// to, and the whole old file is kept aside, sealed as it was.
TEST_F(VocabularyStore, ADamagedEntryIsLeftOutAndTheOldFileSetAside) {
  // The two sound entries that surround the bad one in the first two cases; both must survive.
  const std::string a = R"({"id":"a","from":"one","to":"One","approved":true,"origin":"user_approved"})";
  const std::string c = R"({"id":"c","from":"three","to":"Three","approved":true,"origin":"user_approved"})";
  struct Case {
    const char* name;
    std::string plain;
    std::size_t kept;
  } cases[] = {
      {"one mistyped value", "[" + a + R"(,{"id":"b","from":"two","to":"Two","uses":"many"},)" + c + "]", 2},
      {"invalid UTF-8", "[" + a + ",{\"id\":\"b\",\"from\":\"tw\xff\",\"to\":\"Two\"}," + c + "]", 2},
      {"not an array", R"({"id":"a"})", 0},
  };
  for (const Case& k : cases) {
    std::filesystem::remove(path);
    Seed(k.plain);
    const std::string sealed = ReadFile(path);
    // A new store for each case, so that no repair note is carried over from the one before.
    auto store2 = std::move(*Store::Open(path, kKey));
    auto listed = store2->List();
    ASSERT_TRUE(listed) << k.name << ": " << listed.error()->Message();
    EXPECT_EQ(listed->size(), k.kept) << k.name;
    auto repair = store2->TakeRepair();
    ASSERT_TRUE(repair) << k.name;
    EXPECT_FALSE(store2->TakeRepair()) << k.name;  // told once
    EXPECT_NE(repair->Damage, nullptr) << k.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(repair->SetAside.rfind(path + ".invalid-", 0), 0u) << k.name;
    // The copy set aside is the old file byte for byte, still sealed, and so still holds the entry
    // that was left out.
    EXPECT_TRUE(ReadFile(repair->SetAside) == sealed) << k.name;
    // The store goes on: an Add keeps the readable entries.
    ASSERT_TRUE(store2->Add("four", "Four")) << k.name;
    auto after = store2->List();
    ASSERT_TRUE(after) << k.name;
    // The repair had already rewritten the file with the readable entries, so this read finds no
    // damage and the count grows by the one word added.
    EXPECT_EQ(after->size(), k.kept + 1) << k.name;
    EXPECT_FALSE(store2->TakeRepair()) << k.name;
    std::filesystem::remove(repair->SetAside);
  }
}

// A link or a folder in the vocabulary's place is moved aside unread, the link itself and never
// what it points to; the vocabulary starts empty, takes words again, and the user is told once.
TEST_F(VocabularyStore, ALinkOrAFolderInItsPlaceIsSetAsideAndTheVocabularyStartsAfresh) {
  // Stands for a file that belongs to something else; its content is checked after each case to
  // show that a link to it was not followed for writing.
  const std::string elsewhere = dir.Path() + "/elsewhere.bin";
  { std::ofstream(elsewhere, std::ios::binary) << "someone else's file"; }
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool(const std::string&)> moved;  // what is at the set-aside path
  } cases[] = {
      {"link to a file", [&] { std::filesystem::create_symlink(elsewhere, path); },
       [&](const std::string& at) { return std::filesystem::read_symlink(at) == elsewhere; }},
      {"dangling link", [&] { std::filesystem::create_symlink(dir.Path() + "/nowhere", path); },
       [](const std::string& at) { return std::filesystem::is_symlink(at); }},
      {"folder", [&] {
         // The file inside shows that the folder was moved whole, with its content.
         std::filesystem::create_directory(path);
         std::ofstream(path + "/inside") << "kept";
       },
       [](const std::string& at) { return ReadFile(at + "/inside") == "kept"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    auto store2 = std::move(*Store::Open(path, kKey));
    auto listed = store2->List();
    ASSERT_TRUE(listed) << listed.error()->Message();
    EXPECT_TRUE(listed->empty());
    auto repair = store2->TakeRepair();
    ASSERT_TRUE(repair);
    // Marks the case where nothing was read and the list starts empty, in contrast to a partly
    // readable file.
    EXPECT_TRUE(repair->Afresh);
    EXPECT_NE(repair->Damage, nullptr);
    ASSERT_EQ(repair->SetAside.rfind(path + ".invalid-", 0), 0u);
    EXPECT_TRUE(k.moved(repair->SetAside));
    EXPECT_FALSE(store2->TakeRepair());  // told once
    ASSERT_TRUE(store2->Add("four", "Four"));
    // symlink_status does not follow links, so a link left in place would fail here even if it
    // pointed to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(store2->List()->size(), 1u);
    EXPECT_FALSE(store2->TakeRepair());
    EXPECT_EQ(ReadFile(elsewhere), "someone else's file");
    // Handles the folder with its content as well as the links; a link is removed itself, not its
    // target.
    std::filesystem::remove_all(repair->SetAside);
    std::filesystem::remove(path);
  }
}

// A vocabulary that exists is never paired with a new key: the failure is reported and both
// files stay as they are.
TEST(VocabularyOpen, AMissingOrBrokenKeyForAnExistingVocabularyIsReportedNotReplaced) {
  platform::testing::TempDir dir;
  // Keeps the protecting key in the temporary folder, so the test does not touch the real user's
  // keys.
  auto user = platform::NewUserKeyProtection(dir.Path() + "/protect/user.key");
  const std::string data = dir.Path() + "/data";
  const std::string key_file = dir.Path() + "/roaming/Tovami/vocabulary-key.dpapi";

  auto first = OpenWithKeyFile(data, key_file, *user);  // first run: key created
  ASSERT_TRUE(first) << first.error()->Message();
  ASSERT_TRUE((*first)->Add("a", "b"));
  const std::string sealed = ReadFile(data + "/vocabulary.bin");

  // The sealed vocabulary stays while its key goes, which must not be taken for a first run.
  std::filesystem::remove(key_file);
  auto missing = OpenWithKeyFile(data, key_file, *user);
  ASSERT_FALSE(missing);
  // The added message keeps the cause within reach, so a caller can still tell a missing key from
  // other failures.
  EXPECT_TRUE(platform::IsNotFound(missing.error()));
  EXPECT_NE(missing.error()->Message().find("kept unchanged"), std::string::npos);
  // A new key here would not open the old vocabulary, so none may be created.
  EXPECT_FALSE(std::filesystem::exists(key_file));

  // Leaves a key file of zero bytes, which exists but holds no key.
  std::ofstream(key_file) << "";
  auto empty = OpenWithKeyFile(data, key_file, *user);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(support::IsIn(empty.error(), *secrets::ErrEmptyKey()));
  // The empty key file is not filled in and the vocabulary keeps its bytes, so putting the right
  // key back would still open it.
  EXPECT_EQ(ReadFile(key_file), "");
  EXPECT_EQ(ReadFile(data + "/vocabulary.bin"), sealed);
}

}  // namespace
}  // namespace tovami::vocabulary
