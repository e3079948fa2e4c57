// Hold keys as the keyboard hook sees them: the key table, the matcher that turns key
// transitions into hold events, the shortcut recorder and the interpreter of raw key
// messages (Windows virtual-key numbering, which the X11 hook maps its keysyms to).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application/hold_keys.h"

namespace tovami::holdkey {

using application::HoldKey;
using application::KeyModifiers;

enum class Event : int {
  Press = 0,
  Release = 1,
  Other = 2,
  Recorded = 3,
  RecordInvalid = 4,
  RecordCancelled = 5,
  DeferredPress = 6,
};

struct KeySpec {
  std::int64_t mac = -1;
  std::uint32_t win = 0;
  std::uint64_t flag = 0;
  KeyModifiers modifier = 0;
};

// The 96 names in table order.
const std::vector<std::pair<std::string, KeySpec>>& KeyTable();
const KeySpec* FindKey(std::string_view name);
// `win` on "windows", `mac` elsewhere.
std::int64_t PlatformCode(std::string_view platform, const KeySpec& spec);

// One outcome; `reported` false means nothing happened.
struct Outcome {
  HoldKey key;
  Event event = Event::Other;
  bool reported = false;
};

class Recording {
 public:
  explicit Recording(std::string platform);
  Outcome OnKey(std::int64_t code, bool down, KeyModifiers mods);
  // The hook's snapshot at start: the key states, arming when any is down.
  void SetDown(std::int64_t code, bool down);
  const std::map<std::int64_t, std::string>& Keys() const { return keys_; }
  bool Arming() const { return arming_; }

 private:
  std::string platform_;
  std::map<std::int64_t, std::string> keys_;
  std::map<std::int64_t, bool> down_;
  std::string solo_;
  std::string chord_;
  bool invalid_ = false;
  bool done_ = false;
  bool arming_ = false;
  bool AnyDown() const;
  int CountDown() const;
};

struct Target {
  HoldKey key;
  std::int64_t code = 0;
  KeyModifiers mods = 0;
  bool deferred = false;
};

class Matcher {
 public:
  // Nothing when the list yields no target or holds an unusable key.
  static std::optional<Matcher> New(std::string_view platform, const std::vector<HoldKey>& keys);

  Outcome OnKey(std::int64_t code, bool down, KeyModifiers mods);
  void SetDown(std::int64_t code, bool down);

  const std::vector<Target>& Targets() const { return targets_; }
  Recording* Recorder() { return recording_ ? &*recording_ : nullptr; }

 private:
  std::vector<Target> targets_;
  std::map<std::int64_t, bool> down_;
  std::optional<std::size_t> active_;
  bool pending_ = false;
  std::optional<Recording> recording_;
  std::optional<std::size_t> Match(std::int64_t code, KeyModifiers mods, bool skip_deferred) const;
};

// Window messages of the raw key records.
inline constexpr std::uint32_t kKeyDown = 0x0100;
inline constexpr std::uint32_t kKeyUp = 0x0101;
inline constexpr std::uint32_t kSysKeyDown = 0x0104;
inline constexpr std::uint32_t kSysKeyUp = 0x0105;
// AltGr's synthetic left Ctrl carries this scan code.
inline constexpr std::uint32_t kAltGrCtrlScan = 0x21D;

// The eight modifier virtual keys, in the order the hook reads them.
inline constexpr std::uint32_t kModifierKeys[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};
KeyModifiers ModifierBit(std::uint32_t vk);

class Windows {
 public:
  explicit Windows(holdkey::Matcher matcher) : matcher_(std::move(matcher)) {}
  Outcome InterpretKey(std::uint32_t message, std::uint32_t vk, std::uint32_t scan);
  // The key snapshot taken when the hook starts.
  void Snapshot(std::uint32_t vk, bool down);
  holdkey::Matcher& Matcher() { return matcher_; }

 private:
  holdkey::Matcher matcher_;
  std::map<std::uint32_t, bool> modifiers_;
  KeyModifiers Bits() const;
};

}  // namespace tovami::holdkey
