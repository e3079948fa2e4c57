/*
 * Runs key protection against real key files in temporary folders. The tests cover a round trip
 * with the file modes, altered blobs and foreign keys, a damaged key file, and six processes
 * racing to create one key. Each test has its own folder, so no key carries over between them.
 */
#include "platform/key_protection.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::platform {
namespace {

using tovami::testsupport::ReadFile;

// Masks off the file type bits, so a regular file's 0100600 compares as 0600.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(KeyProtection, RoundTripsAndCreatesAnOwnerOnlyKeyOnFirstUse) {
  testing::TempDir dir;
  const std::string key = dir.Path() + "/conf/tovami-protection/user.key";
  auto p = NewUserKeyProtection(key);
  // The explicit length keeps the zero byte inside the secret: 6 + 1 + 5 = 12 bytes, where a plain
  // C string would stop after 6.
  auto blob = p->Protect(std::string("secret\0bytes", 12));
  ASSERT_TRUE(blob) << blob.error()->Message();
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(Mode(DirName(key)), 0700);
  EXPECT_EQ(ReadFile(key).size(), 32u);
  // A fresh object over the same file (the next run) reads the same key.
  auto back = NewUserKeyProtection(key)->Unprotect(*blob);
  ASSERT_TRUE(back) << back.error()->Message();
  EXPECT_EQ(*back, std::string("secret\0bytes", 12));
  // Equal secrets must give different blobs, which holds only if each call draws a fresh nonce.
  EXPECT_NE(*p->Protect("x"), *p->Protect("x"));
}

TEST(KeyProtection, RefusesChangedBlobsAndOtherUsersKeys) {
  testing::TempDir dir;
  auto mine = NewUserKeyProtection(dir.Path() + "/a/user.key");
  auto other = NewUserKeyProtection(dir.Path() + "/b/user.key");
  auto blob = *mine->Protect("0123456789abcdef0123456789abcdef");
  // Flips one bit per position: 1 version + 12 nonce + 32 ciphertext + 16 tag bytes, so 61 blobs
  // that must fail.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(mine->Unprotect(bad)) << "byte " << i;
  }
  EXPECT_FALSE(other->Unprotect(blob));
  EXPECT_FALSE(mine->Unprotect(""));
}

TEST(KeyProtection, DamagedMasterKeyIsReportedAndKept) {
  testing::TempDir dir;
  const std::string key = dir.Path() + "/user.key";
  { std::ofstream(key) << "short"; }
  auto p = NewUserKeyProtection(key);
  auto blob = p->Protect("x");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error()->Message().find("damaged"), std::string::npos);
  // The bad file must survive, as a silently created new key could not open older blobs.
  EXPECT_EQ(ReadFile(key), "short");
}

TEST(KeyProtection, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  testing::TempDir dir;
  const std::string key = dir.Path() + "/k/user.key";
  const std::string out = dir.Path() + "/blob";
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto blob = NewUserKeyProtection(key)->Protect("same");
      if (!blob) ::_exit(1);
      // The temporary stream closes at the end of this statement, so the blob is written out
      // before _exit, which flushes nothing.
      std::ofstream(out + std::to_string(i), std::ios::binary) << *blob;
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One object opens all six blobs, which works only if each child encrypted under the key that
  // stayed in the file.
  auto p = NewUserKeyProtection(key);
  for (int i = 0; i < 6; ++i) {
    auto back = p->Unprotect(ReadFile(out + std::to_string(i)));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, "same");
  }
}

}  // namespace
}  // namespace tovami::platform
