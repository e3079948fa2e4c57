/*
 * Wraps a libcurl URL handle in a value type. Parse fills a handle and hands it to a Url, the
 * getters copy parts out through Read, and Set changes the handle in place. Query parameters are
 * split here and then decoded by FormDecode. A Url that was moved from, or whose copy could not be
 * allocated, holds no usable handle, and the accessors then answer as if the part were missing.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace tovami::platform {

struct Url::Handle {
  CURLU* url = nullptr;
  ~Handle() { curl_url_cleanup(url); }
};

namespace {

// Has no default case, so a compiler can warn when a part is added to the enum but not here.
CURLUPart CurlPart(UrlPart part) {
  switch (part) {
    case UrlPart::kScheme: return CURLUPART_SCHEME;
    case UrlPart::kUser: return CURLUPART_USER;
    case UrlPart::kPassword: return CURLUPART_PASSWORD;
    case UrlPart::kHost: return CURLUPART_HOST;
    case UrlPart::kPort: return CURLUPART_PORT;
    case UrlPart::kPath: return CURLUPART_PATH;
    case UrlPart::kQuery: return CURLUPART_QUERY;
    case UrlPart::kFragment: return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

// libcurl allocates the text, so it is copied and released with curl_free. A part the URL lacks
// comes back as an error code and so becomes nothing, not an empty string.
std::optional<std::string> Read(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

// A query's name or value as a form writes it; nothing for a "%" without two hex digits, which
// libcurl's decoder would pass on as it stands.
std::optional<std::string> FormDecode(std::string_view text) {
  // '+' becomes a space before the escapes are decoded, so an encoded plus survives: "x+y%2Bz"
  // gives "x y+z". In the other order both would end as spaces.
  std::string plus(text);
  for (std::size_t i = 0; i < plus.size(); ++i) {
    if (plus[i] == '+') plus[i] = ' ';
    if (plus[i] == '%' && (i + 2 >= plus.size() || !std::isxdigit(static_cast<unsigned char>(plus[i + 1])) ||
                           !std::isxdigit(static_cast<unsigned char>(plus[i + 2])))) {
      return std::nullopt;
    }
  }
  int size = 0;
  // A length of 0 makes libcurl measure the text itself, which works for an empty value because
  // std::string ends in a NUL. The returned size, not a NUL, bounds the result, so a decoded "%00"
  // is kept.
  char* decoded = curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &size);
  if (decoded == nullptr) return std::nullopt;
  std::string out(decoded, static_cast<std::size_t>(size));
  curl_free(decoded);
  return out;
}

}  // namespace

std::optional<Url> Url::Parse(const std::string& text) { return Parse(text, Options{}); }

std::optional<Url> Url::Parse(const std::string& text, Options options) {
  auto handle = std::make_unique<Handle>();
  handle->url = curl_url();
  if (handle->url == nullptr) return std::nullopt;
  unsigned flags = 0;
  if (options.AnyScheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (options.PathAsIs) flags |= CURLU_PATH_AS_IS;
  if (curl_url_set(handle->url, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto host = Read(handle->url, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return Url(std::move(handle));
}

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

// The handle is duplicated rather than shared, because Set on one copy would otherwise change the
// other.
Url::Url(const Url& other) : handle_(std::make_unique<Handle>()) { handle_->url = curl_url_dup(other.handle_->url); }

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    // The duplicate is complete before the old handle is let go, so an exception in make_unique
    // leaves this Url as it was.
    auto copy = std::make_unique<Handle>();
    copy->url = curl_url_dup(other.handle_->url);
    handle_ = std::move(copy);
  }
  return *this;
}

// Defaulted here and not in the header, since destroying the unique_ptr needs the full definition
// of Handle.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::optional<std::string> Url::Get(UrlPart part) const {
  if (!handle_ || handle_->url == nullptr) return std::nullopt;
  return Read(handle_->url, CurlPart(part));
}

bool Url::Set(UrlPart part, const std::optional<std::string>& value) {
  if (!handle_ || handle_->url == nullptr) return false;
  // With no flags the value is not encoded for the caller, and a scheme libcurl does not support
  // is refused even if the URL was parsed with AnyScheme.
  return curl_url_set(handle_->url, CurlPart(part), value ? value->c_str() : nullptr, 0) == CURLUE_OK;
}

int Url::Port() const {
  if (!handle_ || handle_->url == nullptr) return 0;
  auto port = Read(handle_->url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port ? std::atoi(port->c_str()) : 0;
}

std::string Url::Origin() const {
  std::string origin = Get(UrlPart::kScheme).value_or("") + "://" + Get(UrlPart::kHost).value_or("");
  if (auto port = Get(UrlPart::kPort)) origin += ":" + *port;
  return origin;
}

std::optional<std::vector<std::pair<std::string, std::string>>> Url::QueryParameters() const {
  std::vector<std::pair<std::string, std::string>> out;
  // The string views below point into this copy, so it must outlive the loop.
  const std::string query = Get(UrlPart::kQuery).value_or("");
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" is "a" with "b=c", and "flag" has an empty value.
    // Splitting comes before decoding, which keeps an encoded '&' or '=' inside its value.
    const auto eq = pair.find('=');
    auto name = FormDecode(pair.substr(0, eq));
    auto value = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string Url::Text() const {
  if (!handle_ || handle_->url == nullptr) return {};
  return Read(handle_->url, CURLUPART_URL).value_or("");
}

std::optional<Url> Url::Resolve(const std::string& reference) const {
  if (!handle_ || handle_->url == nullptr) return std::nullopt;
  auto handle = std::make_unique<Handle>();
  handle->url = curl_url_dup(handle_->url);
  if (handle->url == nullptr) return std::nullopt;
  if (curl_url_set(handle->url, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Url(std::move(handle));
}

}  // namespace tovami::platform
