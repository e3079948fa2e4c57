/*
 * Checks the profile-to-configuration mapping, the portal and host rules and the sign-in result
 * page. The configuration tests start from the embedded standard profile and change one copy per
 * case, which shows what makes a profile count as standard. The page is not compared as text:
 * ParsedPage passes it through a Python script and the tests look at the elements that come back
 * as JSON. The cases therefore need the interpreter and source folder given by the TOVAMI_PYTHON
 * and TOVAMI_SOURCE_DIR macros.
 */
#include "desktop/bootstrap/account_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/testing/file_run.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

center::Profile StandardProfile() {
  auto profile = center::Parse(center::StandardDocument());
  EXPECT_TRUE(profile);
  return *profile;
}

TEST(AccountConfig, FromTheProfileKeepingTheBaseWaitlistTimeoutAndClient) {
  account::Config base;
  // The waitlist and timeout must survive the call, while the old issuer must be replaced by the
  // profile's.
  base.WaitlistID = "wl";
  base.SignInTimeout = std::chrono::minutes(3);
  base.Issuer = "https://old.example";
  auto profile = StandardProfile();
  auto c = CenterAccountConfig(profile, base);
  EXPECT_EQ(c.Disabled, profile.AuthMode == "device");
  EXPECT_FALSE(c.DisableWaitlist);
  EXPECT_EQ(c.Issuer, profile.Issuer);
  EXPECT_EQ(c.ClientID, profile.ClientID);
  EXPECT_EQ(c.Resource, profile.Resource);
  EXPECT_EQ(c.Entitlement, profile.Entitlement);
  EXPECT_EQ(c.Scopes, profile.Scopes);
  EXPECT_EQ(c.WaitlistID, "wl");
  EXPECT_EQ(c.SignInTimeout, std::chrono::minutes(3));

  auto device = profile;
  device.AuthMode = "device";
  EXPECT_TRUE(CenterAccountConfig(device, base).Disabled);
  EXPECT_EQ(AccountPortal(device), "");

  auto other = profile;
  other.Issuer = "https://sso.example.org/";
  // Scopes are optional: a profile without them must give a configuration without them, not an
  // empty list.
  other.Scopes.reset();
  auto oc = CenterAccountConfig(other, base);
  EXPECT_TRUE(oc.DisableWaitlist);
  EXPECT_FALSE(oc.Scopes.has_value());
  EXPECT_EQ(AccountPortal(other), "");
}

TEST(AccountConfig, PortalHasExactlyOneSlashBeforeAccount) {
  auto profile = StandardProfile();
  // A device profile has an empty portal by design, so the address below could not match.
  if (profile.AuthMode == "device") GTEST_SKIP() << "the standard profile signs in on a device";
  EXPECT_EQ(AccountPortal(profile), "https://id.tovami.example/account");
  // Issuers written with and without their trailing slash give the same portal.
  const std::pair<std::string, std::string> cases[] = {
      {"https://id.tovami.example", "https://id.tovami.example/account"},
      {"https://id.tovami.example/", "https://id.tovami.example/account"},
      {"https://sso.example.org/realms/staff/", "https://sso.example.org/realms/staff/account"},
  };
  // PortalOf is called directly because AccountPortal answers with an empty string for an issuer
  // that is not the standard one.
  for (const auto& [issuer, portal] : cases) EXPECT_EQ(PortalOf(issuer), portal) << issuer;
  // A standard profile is compared as written: a slash added to its issuer makes another server.
  auto slashed = profile;
  slashed.Issuer = profile.Issuer + "/";
  EXPECT_EQ(AccountPortal(slashed), "");
}

// The host is read as a request to the issuer reads it: case, a trailing dot, the user part, the
// port and the path do not change which server it names.
TEST(AccountConfig, IssuerHostIsTheServerARequestReaches) {
  // An IPv6 host keeps its brackets. The last two rows have no scheme and no host, and both must
  // give an empty string rather than a guess.
  const std::pair<std::string, std::string> cases[] = {
      {"https://ID.Tovami.Example./", "id.tovami.example"},
      {"https://user@id.example:8443/realms/x", "id.example"},
      {" https://id.tovami.com ", "id.tovami.com"},
      {"http://127.0.0.1:43123", "127.0.0.1"},
      {"http://[::1]:8080/realms", "[::1]"},
      {"", ""},
      {"id.tovami.com", ""},
      {"https://", ""},
  };
  for (const auto& [issuer, host] : cases) EXPECT_EQ(IssuerHost(issuer), host) << issuer;
}

nlohmann::json ParsedPage(const std::string& language) {
  platform::testing::TempDir dir;
  const std::string html = dir.Path() + "/page.html";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script opens it.
  std::ofstream(html, std::ios::binary) << CallbackPage(language);
  platform::testing::FileRun run;
  run.program = TOVAMI_PYTHON;
  run.args = {std::string(TOVAMI_SOURCE_DIR) + "/desktop/bootstrap/account_config_page.py", html};
  const platform::testing::RunOutput ran = platform::testing::RunCapturing(run);
  // The script's error output goes into the message, since a failed run would otherwise show up
  // just as a JSON parse error on the next step.
  EXPECT_EQ(ran.status, 0) << ran.err;
  return nlohmann::json::parse(ran.out);
}

TEST(CallbackPage, LanguageTextsAndTheButtonAsABrowserReadsThem) {
  // `language` is what the caller passes and `lang` what the page must declare; they differ in the
  // first row, where an empty language falls back to "en".
  struct Case {
    std::string language, lang, title, body, open;
  } cases[] = {
      {"", "en", "Signed in to Tovami", "You are signed in. You can close this page and return to Tovami.",
       "Open Tovami"},
      {"en", "en", "Signed in to Tovami", "You are signed in. You can close this page and return to Tovami.",
       "Open Tovami"},
      {"zh-CN", "zh-CN", "已登录 Tovami", "登录成功。你可以关闭此页面并返回 Tovami。", "打开 Tovami"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto page = ParsedPage(c.language);
    EXPECT_EQ(page["lang"], c.lang);
    EXPECT_EQ(page["title"], c.title);
    EXPECT_EQ(page["h1"], c.title);
    EXPECT_EQ(page["p"], c.body);
    // An assertion that stops the test, because the lines after it index the first link.
    ASSERT_EQ(page["links"].size(), 1u);
    EXPECT_EQ(page["links"][0]["href"], "tovami://open");
    EXPECT_EQ(page["links"][0]["text"], c.open);
    const std::string style = page["style"];
    // Looks for fragments of the style text, so these values may move between rules but must stay
    // somewhere in the page.
    for (const char* rule : {"#f7f5f0", "#1c1a17", "#6b665d", "#ffcc00", "#ffd633", "#f4f1ea", "#a8a196",
                             "max-width: 360px", "font-size: 22px", "font-weight: 600", "margin: 0 0 24px",
                             "padding: 10px 22px", "border-radius: 8px", "transition: background 120ms",
                             "outline: 2px solid", "outline-offset: 2px", "padding: 24px 16px", "15px/1.5",
                             "prefers-color-scheme: dark"}) {
      EXPECT_NE(style.find(rule), std::string::npos) << rule;
    }
  }
}

TEST(CallbackPage, TextsAreEscaped) {
  // The input holds the five characters with an entity of their own; its "&" must come out escaped
  // once.
  EXPECT_EQ(EscapeHTML(R"(<b a="1">&'x')"), "&lt;b a=&#34;1&#34;&gt;&amp;&#39;x&#39;");
}

}  // namespace
}  // namespace tovami::bootstrap
