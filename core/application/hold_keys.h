// The keys held to dictate: their texts per platform, shortcut parsing and canonical form,
// and the gesture that turns presses and releases into start, stop and cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"

namespace tovami::application {

// A bare hold key ("right_alt"), a shortcut ("ctrl+shift+v"), or "off" for the optional keys.
using HoldKey = std::string;

inline constexpr std::string_view kKeyOff = "off";

// Bit set: ctrl 1, alt 2, shift 4, super 8.
using KeyModifiers = std::uint8_t;
inline constexpr KeyModifiers kModCtrl = 1;
inline constexpr KeyModifiers kModAlt = 2;
inline constexpr KeyModifiers kModShift = 4;
inline constexpr KeyModifiers kModSuper = 8;

// A fresh list on every call; empty for platforms other than "windows" and "darwin".
std::vector<HoldKey> HoldKeysFor(std::string_view platform);
std::vector<HoldKey> ShortcutKeysFor(std::string_view platform);

// "f" followed by a decimal 1 to 24 ("f01" counts).
bool IsFunctionKey(std::string_view key);

struct ShortcutText {
  std::string text;
  bool ok = false;
};
ShortcutText HoldShortcut(std::string_view platform, unsigned modifiers, std::string_view key);

struct ParsedShortcut {
  KeyModifiers modifiers = 0;
  std::string key;
  bool ok = false;
};
// Only the canonical text is ok; the parts are given back even for a text out of order.
ParsedShortcut ParseHoldShortcut(std::string_view platform, std::string_view text);

bool KnownHoldKey(std::string_view platform, std::string_view key);
bool KnownSecondHoldKey(std::string_view platform, std::string_view key);
bool KnownTranslateKey(std::string_view platform, std::string_view key);
// The first is not empty, not "off" and equal to the second.
bool HoldKeysConflict(std::string_view a, std::string_view b);

// What the caller knows of dictation when the key goes down.
enum class HoldSession : int {
  kIdleReady = 0,  // a press may start a dictation
  kRunning = 1,    // preparing or capturing: a press stops it
  kBusy = 2,       // anything else: a press does nothing
};

enum class HoldAction : int { kNone = 0, kStart = 1, kStop = 2, kCancel = 3 };

// Press and hold to dictate, release to stop; a short tap leaves the dictation running so
// the next press stops it. Used from one thread at a time.
class HoldGesture {
 public:
  static constexpr support::Duration kDefaultThreshold = std::chrono::milliseconds(300);

  // Zero or negative means the default.
  support::Duration Threshold{0};

  HoldAction Press(support::TimePoint at, HoldSession session);
  HoldAction Release(support::TimePoint at);
  // Another key went down while the hold key is held.
  HoldAction Other();
  void Reset();

 private:
  bool down_ = false;
  bool started_ = false;
  support::TimePoint pressed_at_{};
};

}  // namespace tovami::application
