// Floating overlay windows that never take the focus, have no taskbar or pager entry and stay
// above the others.
#pragma once

#include <cstdint>
#include <string>

#include "core/support/error.h"

namespace tovami::platform::desktop {

// No input hint and no take-focus protocol, utility type, skip taskbar and pager, above.
// Failures are not reported: a window that is gone is simply left.
void ConfigureOverlay(std::uint64_t window, const std::string& display = "");

}  // namespace tovami::platform::desktop
