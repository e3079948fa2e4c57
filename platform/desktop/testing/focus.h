// Waiting for the keyboard focus of a test's window to reach an element, read over the
// accessibility bus as the text targets read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/desktop/desktop.h"

namespace tovami::platform::desktop::testing {

// Whether the focused element of process `pid` comes to have `role`, with `window` in front
// when it is not 0, within `bound`: a bound, not a timing, since the accessibility bus of a
// loaded machine can take seconds a read.
bool FocusReaches(Desktop& desktop, std::uint32_t pid, const std::string& role, WindowId window = 0,
                  std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace tovami::platform::desktop::testing
