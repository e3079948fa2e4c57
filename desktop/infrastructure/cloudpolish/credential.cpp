/*
 * Defines which providers the cloud service knows, when a credential is usable, and how one is
 * turned into JSON and back. Parsing checks only the shape of the text, so a parsed credential can
 * still fail Valid. Valid in turn relies on the base URL check for the compatible providers. A
 * small adapter lets a keystore catalog serve as the secret store.
 */
#include <nlohmann/json.hpp>

#include "core/support/json.h"
#include "core/support/text.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "platform/url.h"

namespace tovami::cloudpolish {

const std::vector<std::string>& ProviderNames() {
  static const std::vector<std::string> names = {"chatgpt",    "openai",           "anthropic",
                                                 "google",     "deepseek",         "openrouter",
                                                 "openai-compatible", "anthropic-compatible"};
  return names;
}

// chatgpt is in the list but does not count here, since its credential rests on a refresh token
// instead of an API key.
bool IsKeyProvider(std::string_view name) {
  const auto& all = ProviderNames();
  return name != kChatGPT && std::find(all.begin(), all.end(), name) != all.end();
}

namespace {
bool Compatible(std::string_view p) { return p == "openai-compatible" || p == "anthropic-compatible"; }
}  // namespace

// For chatgpt a refresh token and an account ID suffice, and an API key is ignored. Other known
// providers need a key, and the compatible ones also a base URL that NormalizeBaseURL accepts.
bool Credential::Valid() const {
  if (Provider == kChatGPT) return !RefreshToken.empty() && !AccountID.empty();
  if (!IsKeyProvider(Provider) || APIKey.empty()) return false;
  if (Compatible(Provider)) return NormalizeBaseURL(BaseURL).has_value();
  return true;
}

// Empty fields other than provider are left out. FromJson reads a missing key back as empty, so a
// round trip keeps the values.
std::string Credential::ToJson() const {
  nlohmann::ordered_json j;
  j["provider"] = Provider;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("apiKey", APIKey);
  put("refreshToken", RefreshToken);
  put("accountId", AccountID);
  put("email", Email);
  put("model", Model);
  put("baseUrl", BaseURL);
  return j.dump();
}

support::Result<Credential> Credential::FromJson(std::string_view text) {
  auto parsed = support::ParseJson(text);
  if (!parsed || !parsed->is_object()) return support::Fail(support::NewError("credential is not a JSON object"));
  const nlohmann::json& j = *parsed;
  Credential c;
  for (auto [key, field] : {std::pair{"provider", &c.Provider}, {"apiKey", &c.APIKey}, {"refreshToken", &c.RefreshToken},
                            {"accountId", &c.AccountID}, {"email", &c.Email}, {"model", &c.Model}, {"baseUrl", &c.BaseURL}}) {
    auto it = j.find(key);
    // A missing or null key leaves the field empty, while a number or an object fails the whole
    // parse. Unknown keys are ignored.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return support::Fail(support::NewError(std::string("credential field ") + key + " is not a string"));
    *field = it->get<std::string>();
  }
  return c;
}

support::Result<std::string> NormalizeBaseURL(std::string_view text) {
  std::string trimmed(support::TrimSpace(text));
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto bad = [] { return support::Fail(support::NewError("base URL must be an http or https address")); };
  if (trimmed.empty()) return bad();
  // The parser is lenient with "http:///path"; an address needs its host after the slashes.
  if (auto sep = trimmed.find("://"); sep == std::string::npos || sep + 3 >= trimmed.size() ||
                                      trimmed[sep + 3] == '/') {
    return bad();
  }
  using platform::UrlPart;
  const auto url = platform::Url::Parse(trimmed);
  if (!url) return bad();
  const auto scheme = url->Get(UrlPart::kScheme);
  // User, password, query and fragment are refused, which leaves a scheme and host with an
  // optional port and path.
  if (!scheme || (*scheme != "http" && *scheme != "https") || url->Get(UrlPart::kUser) ||
      url->Get(UrlPart::kPassword) || url->Get(UrlPart::kQuery) || url->Get(UrlPart::kFragment))
    return bad();
  return trimmed;
}

namespace {
class CatalogSecrets : public SecretStore {
 public:
  explicit CatalogSecrets(keystore::Catalog catalog) : catalog_(std::move(catalog)) {}
  support::Result<std::string> Get(const std::string& key) override { return catalog_.Get(key); }
  support::Err Put(const std::string& key, const std::string& value) override { return catalog_.Put(key, value); }
  support::Err Delete(const std::string& key) override { return catalog_.Delete(key); }

 private:
  keystore::Catalog catalog_;
};
}  // namespace

std::shared_ptr<SecretStore> CatalogStore(keystore::Catalog catalog) {
  return std::make_shared<CatalogSecrets>(std::move(catalog));
}

bool IsNotFound(const support::Err& err) { return accounterror::Matches(err, "SECURE_STORE", "not_found"); }

}  // namespace tovami::cloudpolish
