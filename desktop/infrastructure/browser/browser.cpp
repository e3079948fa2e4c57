/*
 * Starts a detached program with a web address as its argument. Open and OpenWith both go through
 * Validate, so an address refused there starts nothing.
 */
#include "desktop/infrastructure/browser/browser.h"

#include "platform/url.h"
#include "platform/url_launch.h"

namespace tovami::browser {

support::Err Validate(const std::string& address) {
  auto u = platform::Url::Parse(address, {.AnyScheme = true});
  if (!u) return support::NewError("browser url is not a url with a host");
  const std::string scheme = u->Get(platform::UrlPart::kScheme).value_or("");  // the parser lowers it
  if ((scheme != "https" && scheme != "http") || u->Get(platform::UrlPart::kUser))
    return support::NewError("browser url must be http or https");
  return nullptr;
}

support::Err OpenWith(const std::string& program, const std::string& address) {
  if (auto err = Validate(address)) return err;
  return platform::StartDetached(program, {address});
}

support::Err Open(const std::string& address) { return OpenWith(platform::kOpenProgram, address); }

}  // namespace tovami::browser
