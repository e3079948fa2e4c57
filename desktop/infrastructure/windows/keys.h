// Paste keys and the field probe: Ctrl+V injected after releasing modifiers the user still
// holds, and a probe that tells whether the focused field's text length changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/keyboard.h"

namespace tovami::windows {

namespace desktop = platform::desktop;

// Virtual-key codes of the hold-key table for X keysyms; 0 for none.
std::uint32_t VirtualKeyOf(std::uint32_t keysym);
// The keysym injected for a virtual key; 0 for none.
std::uint32_t KeysymOf(std::uint32_t vk);

// The modifiers that would turn Ctrl+V into another shortcut, in release order, from the
// virtual keys held now. Ctrl is never among them.
std::vector<std::uint32_t> HeldInterferingModifiers(const std::vector<std::uint32_t>& held_vks);

struct PastePlan {
  std::vector<std::uint32_t> releases;  // virtual keys to let go first
  std::vector<std::pair<std::uint32_t, bool>> press;  // Ctrl down, V down, V up
  std::pair<std::uint32_t, bool> ctrl_release{0xA2, false};
};
PastePlan PlanPaste(const std::vector<std::uint32_t>& held_vks);

// Releases held modifiers, waits 30 ms, sends Ctrl+V, waits 30 ms, lets Ctrl go.
bool PostCtrlV(desktop::Keyboard& keyboard, const std::function<void(std::chrono::milliseconds)>& sleep = {});

class FieldProbe {
 public:
  // Measures the focused element of `process` now.
  FieldProbe(desktop::Desktop& d, std::uint32_t process, const desktop::ElementRef& focus);
  // The length changed since the first measurement.
  bool Landed();
  bool Known() const { return before_.has_value(); }

 private:
  std::optional<std::int32_t> Measure();
  desktop::Desktop& d_;
  desktop::ElementRef element_;
  std::optional<std::int32_t> before_;
};

}  // namespace tovami::windows
