// The platform tag of this build, as model catalogues list it ("windows-amd64" on the product's
// Windows build).
#pragma once

#include <string_view>

namespace tovami::platform {

inline constexpr std::string_view kPlatformID = "linux-amd64";

}  // namespace tovami::platform
