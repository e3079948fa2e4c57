#include "platform/redirect_hops.h"

#include <cctype>
#include <optional>

#include "platform/url.h"

namespace tovami::platform {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string OriginOf(const Url& url) {
  const std::string scheme = Lower(url.Get(UrlPart::kScheme).value_or(""));
  const std::string port = url.Get(UrlPart::kPort).value_or(scheme == "https" ? "443" : scheme == "http" ? "80" : "");
  return scheme + "://" + Lower(url.Get(UrlPart::kHost).value_or("")) + ":" + port;
}

// The address as a loop is told by: without its user part, as libcurl writes it.
std::string VisitKey(Url url) {
  url.Set(UrlPart::kUser, std::nullopt);
  url.Set(UrlPart::kPassword, std::nullopt);
  return url.Text();
}

std::optional<Url> Read(const std::string& text) { return Url::Parse(text, {.AnyScheme = true, .PathAsIs = true}); }

}  // namespace

std::string CredentialOrigin(const std::string& url) {
  const auto parsed = Read(url);
  return parsed ? OriginOf(*parsed) : std::string();
}

RedirectHops::RedirectHops(const std::string& first, int max_redirects) : max_(max_redirects) {
  const auto parsed = Read(first);
  first_origin_ = parsed ? OriginOf(*parsed) : std::string();
  visited_.insert(parsed ? VisitKey(*parsed) : first);
}

RedirectHops::Hop RedirectHops::Follow(const std::string& current, const std::string& location) {
  Hop hop;
  const auto here = Url::Parse(current, {.AnyScheme = false, .PathAsIs = true});
  if (!here) {
    hop.refusal = Refusal::kUnreadable;
    return hop;
  }
  const auto next = here->Resolve(location);
  if (!next) {
    hop.refusal = Refusal::kNotAnAddress;
    return hop;
  }
  hop.url = next->Text();
  hop.scheme = Lower(next->Get(UrlPart::kScheme).value_or(""));
  if (hop.scheme != "http" && hop.scheme != "https") {
    hop.refusal = Refusal::kScheme;
    return hop;
  }
  // An address reached over TLS is never left for one in the clear: the path, the traffic and
  // what the next hop answers would all be open to the network.
  if (hop.scheme == "http" && Lower(here->Get(UrlPart::kScheme).value_or("")) == "https") {
    hop.refusal = Refusal::kLeavesTls;
    return hop;
  }
  if (!visited_.insert(VisitKey(*next)).second) {
    hop.refusal = Refusal::kLoop;
    return hop;
  }
  if (++followed_ > max_) {
    hop.refusal = Refusal::kTooMany;
    return hop;
  }
  if (OriginOf(*next) != first_origin_) on_origin_ = false;
  hop.credential = on_origin_;
  return hop;
}

}  // namespace tovami::platform
