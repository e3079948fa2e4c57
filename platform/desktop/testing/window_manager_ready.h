// Waiting for a window manager that was just started to take over a display.
#pragma once

#include <chrono>
#include <string>

namespace tovami::platform::desktop::testing {

// True once a manager owns the display's screen and its event loop answers requests; windows
// mapped before that would be taken over, and lose their focus, in the middle of a test.
bool WaitForWindowManager(const std::string& display, std::chrono::milliseconds limit);

}  // namespace tovami::platform::desktop::testing
