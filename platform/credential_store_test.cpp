/*
 * Runs the sealed store on real files in a temporary folder, checking what lands on disk as well
 * as what the interface returns. Further stores opened over the same folder play a restarted
 * program and a user with a different key.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"

namespace tovami::platform {
namespace {

// Works the file name out apart from the store's own code. Each snprintf writes two digits and a
// NUL; the last NUL lands at hex[64], hence 65 bytes, and the result takes only the first 64.
std::string HexSha(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

struct Fixture {
  // `dir` must stay the first member, since the initialisers of `folder` and `keys` use its path.
  testing::TempDir dir;
  std::string folder = JoinPath(dir.Path(), "creds");
  std::shared_ptr<KeyProtection> keys = NewUserKeyProtection(JoinPath(dir.Path(), "keys/user.key"));
  std::unique_ptr<CredentialStore> store = NewSealedCredentialStore(folder, keys);
};

TEST(CredentialStore, SealedOwnerOnlyFileNamedByTargetHash) {
  Fixture f;
  // The literal is split because a hex escape takes in all hex digits that follow, and the "f" of
  // "fresh" would be read as part of \xa9.
  const std::string secret = "r\xc3\xa9" "fresh-secret-value";
  ASSERT_EQ(f.store->Write({"Tovami/account-refresh-token/p", "tovami", secret}), nullptr);
  std::string path = JoinPath(f.folder, HexSha("Tovami/account-refresh-token/p") + ".cred");
  auto raw = ReadCapped(path, 1 << 16);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("fresh-secret-value"), std::string::npos);
  EXPECT_EQ(raw->find("account-refresh-token"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(f.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another instance over the same folder (a restart) reads it back byte for byte.
  auto again = NewSealedCredentialStore(f.folder, NewUserKeyProtection(JoinPath(f.dir.Path(), "keys/user.key")));
  auto got = again->Read("Tovami/account-refresh-token/p");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secret, secret);
  EXPECT_EQ(got->user, "tovami");
  // Written through the first store and read through the second, which has already read the old
  // value: this shows that no stale copy is served.
  ASSERT_EQ(f.store->Write({"Tovami/account-refresh-token/p", "tovami", "second"}), nullptr);
  EXPECT_EQ(again->Read("Tovami/account-refresh-token/p")->secret, "second");
}

TEST(CredentialStore, MissingLimitAndDelete) {
  Fixture f;
  auto missing = f.store->Read("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrCredentialNotFound());
  EXPECT_EQ(f.store->Delete("nothing"), ErrCredentialNotFound());
  EXPECT_EQ(f.store->Write({"t", "u", std::string(kCredentialMaxSecretBytes, 'a')}), nullptr);
  // One byte over the limit is refused, and the read below must still find the 2560 bytes stored
  // before.
  EXPECT_NE(f.store->Write({"t", "u", std::string(kCredentialMaxSecretBytes + 1, 'b')}), nullptr);
  EXPECT_EQ(f.store->Read("t")->secret, std::string(kCredentialMaxSecretBytes, 'a'));
  // The explicit length 3 keeps the NUL in the name; from the bare literal the string would be
  // just "a".
  EXPECT_NE(f.store->Write({std::string("a\0b", 3), "u", "x"}), nullptr);
  EXPECT_EQ(f.store->Delete("t"), nullptr);
  EXPECT_EQ(f.store->Read("t").error(), ErrCredentialNotFound());
}

TEST(CredentialStore, AnotherUsersKeyCannotOpenIt) {
  Fixture f;
  ASSERT_EQ(f.store->Write({"t", "u", "s"}), nullptr);
  auto stranger = NewSealedCredentialStore(f.folder, NewUserKeyProtection(JoinPath(f.dir.Path(), "other/user.key")));
  auto got = stranger->Read("t");
  ASSERT_FALSE(got);
  // The file is there under the right name, so the failure must come from unsealing and must not
  // look like an absent credential.
  EXPECT_NE(got.error(), ErrCredentialNotFound());
}

}  // namespace
}  // namespace tovami::platform
