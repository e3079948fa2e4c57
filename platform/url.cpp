#include "platform/url.h"

#include <curl/curl.h>

namespace tovami::platform {

struct Url::Handle {
  CURLU* url = nullptr;
  ~Handle() { curl_url_cleanup(url); }
};

namespace {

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

std::optional<std::string> Read(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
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

Url::Url(const Url& other) : handle_(std::make_unique<Handle>()) { handle_->url = curl_url_dup(other.handle_->url); }

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    auto copy = std::make_unique<Handle>();
    copy->url = curl_url_dup(other.handle_->url);
    handle_ = std::move(copy);
  }
  return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::optional<std::string> Url::Get(UrlPart part) const {
  if (!handle_ || handle_->url == nullptr) return std::nullopt;
  return Read(handle_->url, CurlPart(part));
}

bool Url::Set(UrlPart part, const std::optional<std::string>& value) {
  if (!handle_ || handle_->url == nullptr) return false;
  return curl_url_set(handle_->url, CurlPart(part), value ? value->c_str() : nullptr, 0) == CURLUE_OK;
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
