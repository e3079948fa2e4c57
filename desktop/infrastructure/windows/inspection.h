// What the focused element of the application in front is: whether it takes typed text,
// whether it is a password field, and where it is.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/infrastructure/focusclass/focusclass.h"
#include "platform/desktop/desktop.h"

namespace tovami::windows {

namespace desktop = platform::desktop;

struct HistoryRect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const HistoryRect&, const HistoryRect&) = default;
};

struct HistoryInput {
  desktop::ElementRef element;
  HistoryRect bounds;  // screen pixels; zero unless editable
  bool editable = false;
  bool secure = false;
};

struct HistoryRead {
  std::optional<HistoryInput> input;  // only when decided
  bool decided = false;
};

// Ancestors walked for a caret: the element and up to five above it.
inline constexpr int kLongestWalk = 6;

// The facts of an element as the classification wants them.
focusclass::FieldFacts FactsOf(desktop::Desktop& d, const desktop::Element& e);
// The control-type id for an accessibility role name.
std::int32_t ControlTypeOf(const std::string& role);

// Reads and classifies the focused element of process `pid`.
HistoryRead ReadHistoryInput(desktop::Desktop& d, std::uint32_t pid);

struct InputAnswer {
  bool editable = false;
  bool secure = false;
  bool decided = false;
};
InputAnswer DictationInput(desktop::Desktop& d, std::uint32_t pid);

// The application in front has no text input at all; false when unsure.
bool NoInput(desktop::Desktop& d, std::uint32_t own_pid);

struct DipRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool ok = false;
  friend bool operator==(const DipRect&, const DipRect&) = default;
};
// Screen pixels to device-independent pixels at `dpi`, truncating.
DipRect HistoryDIP(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom, int dpi);

}  // namespace tovami::windows
