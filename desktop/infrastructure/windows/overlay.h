// The shell's two small window operations: the overlay style and opening a settings address.
#pragma once

#include <cstdint>
#include <string>

namespace tovami::windows {

// Never takes the focus, no taskbar or pager entry, above the others.
void ConfigureOverlay(std::uint64_t window);
// Hands the address to the desktop's opener; the result is not reported.
void OpenSettings(const std::string& address);

}  // namespace tovami::windows
