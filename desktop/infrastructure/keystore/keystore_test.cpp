/*
 * Checks the keystore against a sealed backend kept in a temporary folder: how target names are
 * formed, what a value goes through from Put to Delete, and how a backend failure is reported.
 * Each test makes its own folder, so no credential carries over from one to another.
 */
#include "desktop/infrastructure/keystore/keystore.h"

#include <gtest/gtest.h>

#include "desktop/infrastructure/accounterror/error.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"

namespace tovami::keystore {
namespace {

// Members are destroyed in reverse order, so the backend goes before the folder that holds its
// files.
struct Fixture {
  platform::testing::TempDir dir;
  std::shared_ptr<platform::CredentialStore> backend = platform::NewSealedCredentialStore(
      platform::JoinPath(dir.Path(), "creds"),
      platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "key/user.key")));
};

TEST(Keystore, TargetNames) {
  Fixture f;
  struct Case {
    Store store;
    const char* target;
  };
  const Case cases[] = {
      {Catalog("Tovami", f.backend).At("cloud-polish/openai"), "Tovami/cloud-polish/openai"},
      {Store("P", "", "Tovami", f.backend), "Tovami/account-refresh-token/P"},
      {Store("", "", "Tovami", f.backend), "Tovami/account-refresh-token"},
      {Store("P", "", "", f.backend), "Tovami/account-refresh-token/P"},
      {Store("P", "", "", f.backend).WithService("Tovami Dev"), "Tovami Dev/account-refresh-token/P"},
  };
  for (const Case& c : cases) {
    auto n = c.store.Names();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->target, c.target);
    EXPECT_EQ(n->user, "tovami");
  }
  // WithService changes the service of a copy and must carry the profile and item over.
  Store s = Store("P", "i", "S", f.backend).WithService("T");
  EXPECT_EQ(s.Profile(), "P");
  EXPECT_EQ(s.Item(), "i");
  // The explicit length 3 keeps the zero byte inside the string; a plain literal would stop at "a"
  // and give a valid name.
  EXPECT_FALSE(Store(std::string("a\0b", 3), "", "", f.backend).Names());
}

TEST(Keystore, PutGetDeleteAndLimits) {
  Fixture f;
  Store s("fp", "", "Tovami", f.backend);
  // Get on a missing item is an error, while Delete on it succeeds.
  EXPECT_TRUE(accounterror::Matches(s.Get().error(), "SECURE_STORE", "not_found"));
  EXPECT_EQ(s.Delete(), nullptr);
  EXPECT_TRUE(accounterror::Matches(s.Put(""), "SECURE_STORE", "empty"));
  // One byte over the limit fails and exactly 2560 passes; the size counts bytes, not characters.
  EXPECT_TRUE(accounterror::Matches(s.Put(std::string(2561, 'x')), "SECURE_STORE", "refresh_token_too_large"));
  ASSERT_EQ(s.Put(std::string(2560, 'x')), nullptr);
  const std::string text = "\xe4\xbd\xa0\xe5\xa5\xbd token";
  ASSERT_EQ(s.Put(text), nullptr);
  EXPECT_EQ(*s.Get(), text);
  // Another profile never sees this sign-in.
  EXPECT_FALSE(Store("other", "", "Tovami", f.backend).Get());
  Catalog c("Tovami", f.backend);
  ASSERT_EQ(c.Put("cloud-polish", "openai"), nullptr);
  EXPECT_EQ(*c.Get("cloud-polish"), "openai");
  // Removing the profile's token must leave the catalog's item under the same service in place.
  EXPECT_EQ(s.Delete(), nullptr);
  EXPECT_TRUE(accounterror::Matches(s.Get().error(), "SECURE_STORE", "not_found"));
  EXPECT_EQ(*c.Get("cloud-polish"), "openai");
}

TEST(Keystore, BackendFailuresKeepTheirCause) {
  platform::testing::TempDir dir;
  // A folder that cannot be created: its parent is a file.
  ASSERT_EQ(platform::WriteReplacing(platform::JoinPath(dir.Path(), "file"), "x"), nullptr);
  std::shared_ptr<platform::CredentialStore> backend = platform::NewSealedCredentialStore(platform::JoinPath(dir.Path(), "file/creds"),
                                                    platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "k/user.key")));
  // With all names empty the target is still valid, "Tovami/account-refresh-token", so the failure
  // comes from the backend alone.
  Store s("", "", "", backend);
  support::Err e = s.Put("value");
  ASSERT_TRUE(accounterror::Matches(e, "SECURE_STORE", "credential_write"));
  EXPECT_NE(accounterror::FirstError(e)->Cause(), nullptr);
  EXPECT_EQ(support::MessageOf(accounterror::NewError("SECURE_STORE", "not_found")), "SECURE_STORE: not_found");
}

}  // namespace
}  // namespace tovami::keystore
