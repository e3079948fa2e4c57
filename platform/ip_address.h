// Telling a numeric IP address from a host name, for the URL rules of the product notifications.
#pragma once

#include <string>

namespace tovami::platform {

// Whether the text is an IPv4 address in dotted form or an IPv6 address (without brackets).
bool IsIpAddress(const std::string& text);

}  // namespace tovami::platform
