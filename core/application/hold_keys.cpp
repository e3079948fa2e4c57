#include "core/application/hold_keys.h"

#include <algorithm>

namespace tovami::application {
namespace {

bool Desktop(std::string_view platform) { return platform == "windows" || platform == "darwin"; }

void AddFunctionKeys(std::vector<HoldKey>& keys, int last) {
  for (int i = 1; i <= last; ++i) keys.push_back(std::string("f").append(std::to_string(i)));
}

bool Contains(const std::vector<HoldKey>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

constexpr std::string_view kModifierNames[] = {"ctrl", "alt", "shift", "super"};

}  // namespace

std::vector<HoldKey> HoldKeysFor(std::string_view platform) {
  std::vector<HoldKey> keys;
  if (platform == "windows") {
    keys = {"right_alt", "right_ctrl", "left_alt", "left_ctrl", "left_shift", "right_shift", "menu"};
    AddFunctionKeys(keys, 24);
  } else if (platform == "darwin") {
    keys = {"fn",        "right_option", "right_command", "left_option", "left_command",
            "left_ctrl", "right_ctrl",   "left_shift",    "right_shift"};
    AddFunctionKeys(keys, 20);
  }
  return keys;
}

std::vector<HoldKey> ShortcutKeysFor(std::string_view platform) {
  if (!Desktop(platform)) return {};
  std::vector<HoldKey> keys = {"space", "enter", "tab", "backspace", "delete", "home", "end",
                               "page_up", "page_down", "left", "right", "up", "down", "minus",
                               "equal", "comma", "period", "slash", "semicolon", "quote",
                               "bracket_left", "bracket_right", "backslash", "grave"};
  for (char c = 'a'; c <= 'z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  AddFunctionKeys(keys, platform == "windows" ? 24 : 20);
  return keys;
}

bool IsFunctionKey(std::string_view key) {
  if (key.size() < 2 || key[0] != 'f') return false;
  int value = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 24) return false;
  }
  return value >= 1;
}

ShortcutText HoldShortcut(std::string_view platform, unsigned modifiers, std::string_view key) {
  if (modifiers >= 16) return {};
  if (modifiers == 0 && Contains(HoldKeysFor(platform), key)) return {std::string(key), true};
  if (!Contains(ShortcutKeysFor(platform), key)) return {};
  if (modifiers == 0 && !IsFunctionKey(key)) return {};
  std::string text;
  for (unsigned i = 0; i < 4; ++i) {
    if (modifiers & (1u << i)) {
      text += kModifierNames[i];
      text += '+';
    }
  }
  text += key;
  return {std::move(text), true};
}

ParsedShortcut ParseHoldShortcut(std::string_view platform, std::string_view text) {
  ParsedShortcut out;
  KeyModifiers mods = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) break;
    std::string_view part = text.substr(start, plus - start);
    unsigned bit = 0;
    for (unsigned i = 0; i < 4; ++i) {
      if (part == kModifierNames[i]) bit = 1u << i;
    }
    if (bit == 0 || (mods & bit)) return {};
    mods = static_cast<KeyModifiers>(mods | bit);
    start = plus + 1;
  }
  out.modifiers = mods;
  out.key = std::string(text.substr(start));
  ShortcutText canonical = HoldShortcut(platform, mods, out.key);
  out.ok = canonical.ok && canonical.text == text;
  return out;
}

bool KnownHoldKey(std::string_view platform, std::string_view key) {
  if (Desktop(platform)) return ParseHoldShortcut(platform, key).ok;
  return key.empty();
}

bool KnownSecondHoldKey(std::string_view platform, std::string_view key) {
  if (Desktop(platform)) return key == kKeyOff || KnownHoldKey(platform, key);
  return key.empty();
}

bool KnownTranslateKey(std::string_view platform, std::string_view key) {
  if (Desktop(platform)) return key == kKeyOff || KnownHoldKey(platform, key);
  return key.empty() || key == kKeyOff;
}

bool HoldKeysConflict(std::string_view a, std::string_view b) {
  return !a.empty() && a != kKeyOff && a == b;
}

HoldAction HoldGesture::Press(support::TimePoint at, HoldSession session) {
  if (down_) return HoldAction::kNone;  // key repeat
  down_ = true;
  started_ = false;
  pressed_at_ = at;
  switch (session) {
    case HoldSession::kIdleReady:
      started_ = true;
      return HoldAction::kStart;
    case HoldSession::kRunning:
      return HoldAction::kStop;
    default:
      return HoldAction::kNone;
  }
}

HoldAction HoldGesture::Release(support::TimePoint at) {
  if (!down_) return HoldAction::kNone;
  bool started = started_;
  down_ = false;
  started_ = false;
  if (!started) return HoldAction::kNone;
  support::Duration threshold = Threshold > support::Duration::zero() ? Threshold : kDefaultThreshold;
  return at - pressed_at_ >= threshold ? HoldAction::kStop : HoldAction::kNone;
}

HoldAction HoldGesture::Other() {
  if (down_ && started_) {
    started_ = false;
    return HoldAction::kCancel;
  }
  return HoldAction::kNone;
}

void HoldGesture::Reset() {
  down_ = false;
  started_ = false;
}

}  // namespace tovami::application
