#include "desktop/infrastructure/browser/browser.h"

#include <curl/curl.h>

#include <memory>

#include "platform/url_launch.h"

namespace tovami::browser {
namespace {

std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

support::Err Validate(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return support::NewError("out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return support::NewError(curl_url_strerror(rc));
  const std::string scheme = Part(u.get(), CURLUPART_SCHEME);  // the parser lowers it
  char* user = nullptr;
  const bool has_user = curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
  if (user) curl_free(user);
  if ((scheme != "https" && scheme != "http") || Part(u.get(), CURLUPART_HOST).empty() || has_user)
    return support::NewError("browser url must be http or https");
  return nullptr;
}

support::Err OpenWith(const std::string& program, const std::string& address) {
  if (auto err = Validate(address)) return err;
  return platform::StartDetached(program, {address});
}

support::Err Open(const std::string& address) { return OpenWith(platform::kOpenProgram, address); }

}  // namespace tovami::browser
