/*
 * Tests the stored credential's JSON form and validity rules, base URL clean-up, the choice of a
 * default model and the readers for model lists. Everything runs on literal values in memory, with
 * no server or store. The model cases build on each other: DefaultModel relies on Matches to
 * filter ids and on Newer to rank them, and Newer relies on Version, so a failure in the lower
 * tests often explains one in the table of defaults.
 */
#include <gtest/gtest.h>

#include "desktop/infrastructure/cloudpolish/service.h"

namespace tovami::cloudpolish {
namespace {

TEST(CloudCredential, JsonFormAndValidity) {
  Credential c;
  c.Provider = "openai";
  c.APIKey = "sk";
  c.Model = "m";
  // Fields that are not set must be absent from the JSON, not written as empty strings.
  EXPECT_EQ(c.ToJson(), R"({"provider":"openai","apiKey":"sk","model":"m"})");
  Credential all{"chatgpt", "k", "r", "a", "e@x", "m", "http://h"};
  EXPECT_EQ(all.ToJson(),
            R"({"provider":"chatgpt","apiKey":"k","refreshToken":"r","accountId":"a","email":"e@x","model":"m","baseUrl":"http://h"})");
  auto back = Credential::FromJson(all.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // An unknown field is ignored and the known ones are still read, whereas a non-object or a field
  // of the wrong type fails the whole read.
  auto extra = Credential::FromJson(R"({"provider":"openai","apiKey":"k","future":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->APIKey, "k");
  EXPECT_FALSE(Credential::FromJson("[1]"));
  EXPECT_FALSE(Credential::FromJson(R"({"provider":5})"));

  struct Case {
    Credential c;
    bool valid;
  };
  // The chatgpt rows need a refresh token and an account id, and an API key does not replace them.
  // Other known providers need a key, and the compatible ones also a usable base URL, which a
  // query string spoils. Unknown and empty providers are invalid even with a key.
  const Case cases[] = {
      {{"chatgpt", "", "r", "a", "", "", ""}, true},
      {{"chatgpt", "", "r", "", "", "", ""}, false},
      {{"chatgpt", "key", "", "a", "", "", ""}, false},
      {{"openai", "k", "", "", "", "", ""}, true},
      {{"openai", "", "", "", "", "m", "http://h"}, false},
      {{"openai-compatible", "k", "", "", "", "", "http://h/v1"}, true},
      {{"openai-compatible", "k", "", "", "", "", "http://h/v1?x=1"}, false},
      {{"anthropic-compatible", "k", "", "", "", "", ""}, false},
      {{"mistral", "k", "", "", "", "", ""}, false},
      {{"", "k", "", "", "", "", ""}, false},
  };
  for (const Case& t : cases) EXPECT_EQ(t.c.Valid(), t.valid) << t.c.ToJson();
}

TEST(CloudCredential, NormalizeBaseURL) {
  // Surrounding white space and trailing slashes go, but the letter case of scheme and host stays
  // as typed.
  auto ok = NormalizeBaseURL("  HTTPS://Example.com/v1//  \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "HTTPS://Example.com/v1");
  EXPECT_EQ(*NormalizeBaseURL("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // The addresses fail for different causes, among them a foreign scheme, a user name, a query, a
  // fragment and a missing host, yet all must give the same message.
  for (const char* bad : {"ftp://h/x", "http://user:pw@h/", "http://h/?q=1", "http://h/#f", "http:///path", "",
                          "   ", "h/v1", "file:///etc"}) {
    auto r = NormalizeBaseURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error()->Message(), "base URL must be an http or https address");
  }
}

TEST(CloudModels, DefaultModelFamiliesAndExclusions) {
  struct Case {
    const char* provider;
    std::vector<std::string> ids;
    const char* want;
  };
  // In the first row the family order beats the list order. In the second "preview" rules out the
  // luna id, so the next family is used. In the anthropic row the build number is dropped, leaving
  // {3, 5}, {3} and {4, 5}, and the last wins. In the chatgpt row both versions are {4}, so the
  // shorter id wins.
  const Case cases[] = {
      {"openrouter", {"google/m-flash-lite", "openai/m-luna-2"}, "openai/m-luna-2"},
      {"openai", {"m-luna-preview", "m-mini"}, "m-mini"},
      {"google", {"m-2.0-flash", "m-2.5-flash"}, "m-2.5-flash"},
      {"google", {"m-2.0-flash-lite", "m-2.5-flash"}, "m-2.0-flash-lite"},
      {"mistral", {"m-luna"}, ""},
      {"openai", {"x", "y"}, ""},
      {"openai", {"M-LUNA"}, "M-LUNA"},
      {"anthropic", {"m-3-5-haiku-20241022", "m-3-haiku", "m-haiku-4-5"}, "m-haiku-4-5"},
      {"deepseek", {"deepseek-chat", "m-flash-exp", "deepseek-v4-flash"}, "deepseek-v4-flash"},
      {"chatgpt", {"m-luna-4", "m-luna-4-2025-01-31"}, "m-luna-4"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultModel(c.provider, c.ids), c.want) << c.provider << " " << c.ids[0];
}

TEST(CloudModels, VersionsAndNewer) {
  EXPECT_EQ(Version("name-4.1-mini-2025-04-14"), (std::vector<std::int64_t>{4, 1}));
  EXPECT_EQ(Version("name-3-5-haiku-20241022"), (std::vector<std::int64_t>{3, 5}));
  // "001" has only three digits, too few to count as a build number, so it stays and reads as 1.
  EXPECT_EQ(Version("name-2.0-flash-001"), (std::vector<std::int64_t>{2, 0, 1}));
  EXPECT_EQ(Version("plain"), (std::vector<std::int64_t>{}));
  // Arabic-Indic digits form a run that does not read: 0.
  EXPECT_EQ(Version("m-\u0663\u0664-1"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(Newer("m-4.1", "m-4"));
  EXPECT_TRUE(Newer("m-4", "m-4-2025-01-01"));
  EXPECT_FALSE(Newer("m-4-2025-01-01", "m-4"));
  EXPECT_TRUE(Newer("m-5", "m-4.9"));
  // Same version and same length: neither is newer, in either order, which lets DefaultModel keep
  // the first one listed.
  EXPECT_FALSE(Newer("a-4", "b-4"));
  EXPECT_FALSE(Newer("b-4", "a-4"));
  EXPECT_TRUE(Matches("m-luna", {"luna"}));
  // Rejected because "experimental" contains the excluded "exp"; the next id fails because only
  // one of its two terms is present.
  EXPECT_FALSE(Matches("m-luna-experimental", {"luna"}));
  EXPECT_FALSE(Matches("openai/m-mini", {"openai/", "luna"}));
}

TEST(CloudModels, ChatGPTModelListReader) {
  // Of the seven entries only the first and last survive: the others are hidden, have an empty or
  // numeric slug, or are not objects.
  auto body = nlohmann::json::parse(R"({"models":[
    {"slug":"m-luna","display_name":"Luna"},
    {"slug":"hidden","visibility":"hide"},
    {"slug":""}, {"slug":7}, "text", 3,
    {"slug":"m-mini","visibility":"list","display_name":5}]})");
  auto models = ParseCodexModels(body);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].ID, "m-luna");
  EXPECT_EQ(models[0].DisplayName, "Luna");
  EXPECT_EQ(models[0].Raw["display_name"], "Luna");
  EXPECT_EQ(models[1].ID, "m-mini");
  // A display name of the wrong type is left empty but does not cost the model its place.
  EXPECT_EQ(models[1].DisplayName, "");
  EXPECT_TRUE(ParseCodexModels(nlohmann::json::parse(R"({"models":{}})")).empty());
  EXPECT_TRUE(ParseCodexModels(nlohmann::json::parse("[]")).empty());
  // There is no "data" list here, so the reader falls back to "models", takes the id from "name"
  // and cuts the prefix.
  auto google = ParseModelList(nlohmann::json::parse(R"({"models":[{"name":"models/m-2.5-flash"}]})"));
  ASSERT_EQ(google.size(), 1u);
  EXPECT_EQ(google[0].ID, "m-2.5-flash");
}

}  // namespace
}  // namespace tovami::cloudpolish
