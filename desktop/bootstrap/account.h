// The account picture download of the account shell.
#pragma once

#include <functional>
#include <string>

#include "core/support/context.h"
#include "core/support/error.h"
#include "platform/http_client.h"

namespace tovami::bootstrap {

// The sign-in's browser: the address opens with the user's default browser (xdg-open), after
// the http/https check.
// `program` replaces the opener (for tests).
std::function<support::Err(const std::string& url)> SystemBrowser(std::string program = "");

// GET of an https address with the general client's settings: status 200, an image type and
// at most 2 MiB; redirects are followed only while they stay on https.
support::Result<std::string> DownloadPicture(const support::Context& ctx, const platform::HttpClientOptions& general,
                                             std::string address);

}  // namespace tovami::bootstrap
