/*
 * Runs the key functions against real files in temporary folders, checking contents, POSIX modes
 * and directory listings as well as return values. The fixture tests give LoadKey a protection of
 * their own, while the last test goes through Key and ExistingKey and so through the shared one.
 * One test forks a child and kills it in the middle of a write to get a genuine leftover file.
 */
#include "desktop/infrastructure/secrets/secrets.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::secrets {
namespace {

using tovami::testsupport::ReadFile;

struct SecretsKeys : ::testing::Test {
  // Declared first because the members below build their paths from it, and members are
  // initialized in declaration order.
  platform::testing::TempDir dir;
  std::unique_ptr<platform::KeyProtection> user = platform::NewUserKeyProtection(dir.Path() + "/protect/user.key");
  std::string key_file = dir.Path() + "/roaming/Tovami/vocabulary-key.dpapi";
};

TEST_F(SecretsKeys, CreatesAKeyOnceAndReadsTheSameKeyAfter) {
  auto none = LoadKey(key_file, false, *user);
  ASSERT_FALSE(none);
  EXPECT_TRUE(platform::IsNotFound(none.error()));
  EXPECT_FALSE(std::filesystem::exists(key_file));
  auto made = LoadKey(key_file, true, *user);
  ASSERT_TRUE(made) << made.error()->Message();
  EXPECT_EQ(made->size(), 32u);
  struct stat st {};
  ::stat(key_file.c_str(), &st);
  // Owner read and write only for the key file, and 0700 for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(platform::DirName(key_file).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*LoadKey(key_file, false, *user), *made);
  EXPECT_EQ(*LoadKey(key_file, true, *user), *made);
  // A single entry means the write left no temporary file beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform::DirName(key_file)), {}), 1);
}

TEST_F(SecretsKeys, UnusableKeyFilesAreReportedAndNeverReplaced) {
  // LoadKey creates the folder only when it makes a key; here the test writes the files itself,
  // and ofstream creates no folders.
  platform::MakePrivateDirs(platform::DirName(key_file));
  // A protection with a different user.key plays the other user: what it seals must not open under
  // `user`.
  auto other_user = platform::NewUserKeyProtection(dir.Path() + "/other/user.key");
  const std::string foreign = *other_user->Protect(std::string(32, 'f'));
  // Sealed correctly but 16 bytes long, so it gets through Unprotect and fails only at the size
  // check.
  const std::string short_key = *user->Protect(std::string(16, 's'));
  struct Case {
    std::string content;
    const support::Err& want;
  } cases[] = {{"", ErrEmptyKey()}, {foreign, ErrUnprotectFailed()}, {"garbage", ErrUnprotectFailed()},
               {short_key, ErrKeySize()}};
  for (const Case& c : cases) {
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << c.content;
    // `create` must make no difference once a file exists: same error, and the bytes on disk
    // unchanged.
    for (bool create : {false, true}) {
      auto got = LoadKey(key_file, create, *user);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want) << got.error()->Message();
      EXPECT_EQ(ReadFile(key_file), c.content);
    }
  }
}

// Matches on the prefix alone, so it also lists names RemoveLeftovers must keep, such as
// ".key-mine". Sorted because directory order is unspecified; a folder that cannot be opened gives
// an empty list.
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kTemporaryPrefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A first key's write killed before its rename leaves its temporary file beside the key; the
// start removes those and nothing else, and the key itself still loads.
TEST_F(SecretsKeys, LeftoversOfKilledKeyWritesAreRemovedAndNothingElse) {
  const std::string folder = platform::DirName(key_file);
  ASSERT_EQ(platform::MakePrivateDirs(folder), nullptr);
  // Real first writes killed at random points until one leaves its temporary file behind.
  for (int round = 0; round < 500 && Temporaries(folder).empty(); ++round) {
    // The child deletes and recreates the key without end, so a temporary file keeps appearing,
    // and it never returns into the test framework. The parent kills it on seeing one; the rename
    // may still win that race, hence the repeated rounds.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        ::unlink(key_file.c_str());
        (void)LoadKey(key_file, true, *user);
      }
    }
    // Bounds one round, so a child that never shows a temporary file cannot hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Temporaries(folder).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(Temporaries(folder).empty());
  // The kill may land with or without a key file in place; `create` covers both, loading the key
  // or making one.
  auto key = LoadKey(key_file, true, *user);
  ASSERT_TRUE(key) << key.error()->Message();
  // Names that are not a write's temporary file, and things that are no regular file, stay.
  std::ofstream(folder + "/.key-4242") << "stale";
  // Right prefix, but no digits after it; the bare ".key-" below is the shortest such name.
  std::ofstream(folder + "/.key-mine") << "mine";
  std::ofstream(folder + "/.key-") << "mine";
  // Here the name fits and the kind does not: a folder, and further down a symlink whose target
  // must survive too.
  std::filesystem::create_directory(folder + "/.key-777");
  std::ofstream(dir.Path() + "/elsewhere") << "target";
  std::filesystem::create_symlink(dir.Path() + "/elsewhere", folder + "/.key-888");

  // At least two: ".key-4242" and one or more files from the killed child.
  EXPECT_GE(RemoveLeftovers(folder), 2);
  // Listed in byte order, where digits sort before letters.
  EXPECT_EQ(Temporaries(folder), (std::vector<std::string>{".key-", ".key-777", ".key-888", ".key-mine"}));
  EXPECT_EQ(ReadFile(dir.Path() + "/elsewhere"), "target");
  EXPECT_EQ(*LoadKey(key_file, false, *user), *key);
  EXPECT_EQ(RemoveLeftovers(folder + "/missing"), 0);
}

TEST(Secrets, KeyLivesInTheRoamingFolderWhateverTheDataFolder) {
  platform::testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.Path() + "/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
  ::setenv("TOVAMI_DATA_DIR", (dir.Path() + "/elsewhere").c_str(), 1);
  // The path follows XDG_DATA_HOME; TOVAMI_DATA_DIR points elsewhere and must have no influence,
  // which the last check confirms by finding nothing created there.
  EXPECT_EQ(*KeyPath("Tovami Dev", "clipboard-key"), dir.Path() + "/share/Tovami Dev/clipboard-key.dpapi");
  EXPECT_TRUE(platform::IsNotFound(ExistingKey("Tovami Dev", "clipboard-key").error()));
  auto made = Key("Tovami Dev", "clipboard-key");
  ASSERT_TRUE(made) << made.error()->Message();
  EXPECT_EQ(*ExistingKey("Tovami Dev", "clipboard-key"), *made);
  // Key used the shared protection, which keeps its own file under XDG_CONFIG_HOME, apart from the
  // key it protects.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/config/tovami-protection/user.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/elsewhere"));
}

}  // namespace
}  // namespace tovami::secrets
