// The account configuration and portal taken from the embedded deployment profile, and the page
// the browser shows once a loopback sign-in has finished.
#pragma once

#include <string>
#include <string_view>

#include "desktop/internal/account/oidc.h"
#include "desktop/internal/center/center.h"

namespace tovami::bootstrap {

// `base` with the profile's account settings; its waitlist, sign-in timeout and client stay.
account::Config CenterAccountConfig(const center::Profile& profile, account::Config base);
// The account portal address, or empty for a non-standard or device-only profile.
std::string AccountPortal(const center::Profile& profile);
// The portal address of an account server issuer: one trailing "/" dropped, then "/account".
std::string PortalOf(std::string_view issuer);
// The issuer's host as a request to it reads the address, lower case and without a trailing
// dot: what the interface tells a real account service from a reserved example name by.
// Empty when the issuer is not an address.
std::string IssuerHost(std::string_view issuer);
// The sign-in result page in `language` ("en" when empty), with a button to tovami://open.
std::string CallbackPage(std::string_view language);

// Text escaped for HTML element content and quoted attribute values.
std::string EscapeHTML(std::string_view text);

}  // namespace tovami::bootstrap
