// The reader's walk over one window's accessible tree, with its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <atspi/atspi.h>

#include "core/support/error.h"

namespace tovami::platform::desktop::reader {

inline constexpr int kMaxDepth = 32;
inline constexpr int kMaxNodes = 512;
inline constexpr std::size_t kMaxUnits = 32768;  // UTF-16 units of text, in total

// The UTF-16 length of UTF-8 text (a four-byte sequence counts two).
std::size_t Utf16Units(const std::string& utf8);

// The element of an X window: the frame of its process whose title matches, else the active
// frame, else its only frame. Null when none.
AtspiAccessible* FrameOf(std::uint64_t window);

// The visible text under `frame`, one contribution a line: the text of
// elements that offer it, else the name of labels. Password and hidden elements are skipped
// with what is under them; an element that gave text ends its branch.
support::Result<std::string> VisibleText(AtspiAccessible* frame);

}  // namespace tovami::platform::desktop::reader
