/*
 * Exercises the sealed file on real files in a temporary folder: accepted settings, byte layout,
 * tampering, size caps, odd paths and writers killed partway. Several cases write through File and
 * then look at or alter the raw bytes with ReadFile and Put, so the on-disk form is checked apart
 * from Read. The two kill cases fork a child that rewrites the file without end, stop it with
 * SIGKILL and check from the parent what is left.
 */
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::encryptedfile {
namespace {

const std::string kKey(32, 'k');

using tovami::testsupport::ReadFile;
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Dereferences the result unchecked, so path, label and cap must be ones that New accepts; refused
// settings are tested through New itself.
File Make(const std::string& path, std::int64_t cap = 1024, std::string_view label = kVocabularyLabel) {
  return *File::New(path, kKey, label, cap);
}

TEST(EncryptedFile, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kVocabularyLabel.size(), 19u);
  EXPECT_EQ(kClipboardLabel.size(), 18u);
}

TEST(EncryptedFile, NewRefusesBadConfiguration) {
  EXPECT_TRUE(File::New("p", kKey, "l", 1));
  // Each tuple breaks one rule and keeps the other two: a 31-byte key, an empty label, a cap of 0.
  for (auto [key, label, cap] : {std::tuple{std::string(31, 'k'), "l", 1}, {kKey, "", 1}, {kKey, "l", 0}}) {
    auto f = File::New("p", key, label, cap);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), ErrInvalidConfiguration());
  }
}

TEST(EncryptedFile, RoundTripsWithAFreshNonceAndTheExactLayout) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/missing/parent/vocabulary.bin";
  File f = Make(path);
  auto missing = f.Read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFound(missing.error()));
  ASSERT_EQ(f.Write(""), nullptr);
  // An empty plaintext still costs the nonce and the tag, 12 + 16 = 28 bytes, and must read back
  // as empty rather than as truncated.
  EXPECT_EQ(ReadFile(path).size(), 28u);
  EXPECT_EQ(*f.Read(), "");
  ASSERT_EQ(f.Write("hello"), nullptr);
  std::string first = ReadFile(path);
  ASSERT_EQ(f.Write("hello"), nullptr);
  std::string second = ReadFile(path);
  EXPECT_EQ(first.size(), 5u + 28u);
  // Equal plaintexts under one key must give different bytes, since GCM loses its protection when
  // a nonce repeats.
  EXPECT_NE(first, second);
  EXPECT_EQ(*f.Read(), "hello");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(platform::DirName(path).c_str(), &st);
  // The parent folders did not exist, so this is the mode Write gave the one it created.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform::DirName(path)), {}), 1);
}

TEST(EncryptedFile, TamperedFilesAreRefusedAndLeftAsTheyAre) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/v.bin";
  File f = Make(path);
  ASSERT_EQ(f.Write("private words"), nullptr);
  const std::string good = ReadFile(path);
  // Flips the top bit of each of the 13 + 28 = 41 bytes in turn, so nonce, ciphertext and tag are
  // all covered; a failed Read must not alter the file either.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x80);
    Put(path, bad);
    auto r = f.Read();
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), ErrAuthentication()) << i;
    EXPECT_EQ(ReadFile(path), bad);
  }
  // With the good bytes back, a failure can come only from the label or the key.
  Put(path, good);
  auto other_label = Make(path, 1024, kClipboardLabel).Read();
  ASSERT_FALSE(other_label);
  EXPECT_EQ(other_label.error(), ErrAuthentication());
  auto other_key = File::New(path, std::string(32, 'x'), kVocabularyLabel, 1024)->Read();
  EXPECT_EQ(other_key.error(), ErrAuthentication());
  EXPECT_EQ(*f.Read(), "private words");
}

TEST(EncryptedFile, SizeLimitsOnReadAndWrite) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/v.bin";
  File f = Make(path, 100);
  // The cap counts the sealed size, not the plaintext: 72 + 28 = 100.
  ASSERT_EQ(f.Write(std::string(72, 'a')), nullptr);  // exactly the cap
  EXPECT_EQ(f.Read()->size(), 72u);
  // 73 + 28 = 101 is refused before the stored file changes, so the 72 bytes still read back.
  EXPECT_EQ(f.Write(std::string(73, 'b')), ErrExceedsLimit());
  EXPECT_EQ(f.Read()->size(), 72u);
  Put(path, std::string(101, 'x'));
  EXPECT_EQ(f.Read().error(), ErrInvalidFile());
  // One byte less than the 28 of overhead cannot hold a nonce and a tag.
  Put(path, std::string(27, 'x'));
  EXPECT_EQ(f.Read().error(), ErrTruncated());
}

TEST(EncryptedFile, SpecialPathsAreRefused) {
  platform::testing::TempDir dir;
  const std::string folder = dir.Path() + "/folder";
  std::filesystem::create_directory(folder);
  File f = Make(folder);
  EXPECT_EQ(f.Write("x"), ErrInvalidDestination());
  EXPECT_EQ(f.Read().error(), ErrInvalidFile());
  const std::string real = dir.Path() + "/real";
  ASSERT_EQ(Make(real).Write("x"), nullptr);
  const std::string link = dir.Path() + "/link";
  ::symlink(real.c_str(), link.c_str());
  // The target is a valid sealed file, so the refusal is due to the link alone, and the write must
  // not reach through it.
  EXPECT_EQ(Make(link).Read().error(), ErrInvalidFile());
  EXPECT_EQ(Make(link).Write("y"), ErrInvalidDestination());
  EXPECT_EQ(*Make(real).Read(), "x");
}

// A process killed while it rewrites the file leaves the old or the new sealed content.
TEST(EncryptedFile, AWriterKilledMidWriteLeavesAReadableFile) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/v.bin";
  const std::string a(400000, 'a'), b(400000, 'b');
  File f = Make(path, 1 << 20);
  ASSERT_EQ(f.Write(a), nullptr);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test runner, so it loops until the signal.
    if (pid == 0) {
      for (;;) {
        (void)f.Write(b);
        (void)f.Write(a);
      }
    }
    ::usleep(static_cast<useconds_t>(3000 + round * 2000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto got = f.Read();
    ASSERT_TRUE(got) << got.error()->Message();
    EXPECT_TRUE(*got == a || *got == b);
  }
}

// Lists every entry with the prefix, folders and links included, so it also shows what
// RemoveLeftovers must keep.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".sealed-", 0) == 0) out.push_back(name);
  }
  return out;
}

// A writer killed before its rename leaves a whole sealed copy under a temporary name; the start
// removes those and nothing else.
TEST(EncryptedFile, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/v.bin";
  const std::string big(400000, 'a');
  File f = Make(path, 1 << 20);
  ASSERT_EQ(f.Write(big), nullptr);
  // Real writers killed at random points until one leaves its temporary file behind.
  for (int round = 0; round < 200 && Leftovers(dir.Path()).empty(); ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)f.Write(big);
    }
    // The kill follows the first sight of a temporary name, but the rename can still win that
    // race, hence the repeated rounds; the deadline keeps a round from spinning forever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Leftovers(dir.Path()).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(Leftovers(dir.Path()).empty());
  // Names that are not a write's temporary file, and things that are no regular file, stay.
  Put(dir.Path() + "/.sealed-12345", "stale");
  Put(dir.Path() + "/.sealed-notdigits", "mine");
  Put(dir.Path() + "/.sealed-", "mine");
  Put(dir.Path() + "/clipboard.bin", "mine");
  std::filesystem::create_directory(dir.Path() + "/.sealed-777");
  Put(dir.Path() + "/elsewhere", "target");
  std::filesystem::create_symlink(dir.Path() + "/elsewhere", dir.Path() + "/.sealed-888");

  // At least the killed writer's file and .sealed-12345.
  EXPECT_GE(RemoveLeftovers(dir.Path()), 2);
  std::vector<std::string> left = Leftovers(dir.Path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".sealed-", ".sealed-777", ".sealed-888", ".sealed-notdigits"}));
  EXPECT_EQ(ReadFile(dir.Path() + "/elsewhere"), "target");
  EXPECT_EQ(ReadFile(dir.Path() + "/clipboard.bin"), "mine");
  auto read = f.Read();
  ASSERT_TRUE(read) << read.error()->Message();
  EXPECT_TRUE(*read == big);
  EXPECT_EQ(RemoveLeftovers(dir.Path() + "/missing"), 0);
}

}  // namespace
}  // namespace tovami::encryptedfile
