/*
 * Turns raw keyboard messages into hold and recording outcomes. A message enters
 * Windows::InterpretKey, which tracks the modifier keys and passes the transition with the current
 * modifier bits to Matcher::OnKey. That tests it against the configured targets or, when the
 * matcher was built for recording, hands it to Recording::OnKey. Matcher and recorder keep
 * separate maps of pressed codes, so keys already held at the start have to go through Snapshot
 * before the first message. Names and codes for both come from one static table.
 */
#include "desktop/infrastructure/holdkey/holdkey.h"

#include <algorithm>

namespace tovami::holdkey {
namespace {

using application::kModAlt;
using application::kModCtrl;
using application::kModShift;
using application::kModSuper;

std::vector<std::pair<std::string, KeySpec>> BuildTable() {
  std::vector<std::pair<std::string, KeySpec>> t = {
      {"fn", {63, 0, 0x800000, 0}},
      {"right_option", {61, 0, 0x40, kModAlt}},
      {"left_option", {58, 0, 0x20, kModAlt}},
      {"right_command", {54, 0, 0x10, kModSuper}},
      {"left_command", {55, 0, 0x8, kModSuper}},
      {"right_ctrl", {62, 0xA3, 0x2000, kModCtrl}},
      {"left_ctrl", {59, 0xA2, 0x1, kModCtrl}},
      {"right_shift", {60, 0xA1, 0x4, kModShift}},
      {"left_shift", {56, 0xA0, 0x2, kModShift}},
      {"right_alt", {0, 0xA5, 0, kModAlt}},
      {"left_alt", {0, 0xA4, 0, kModAlt}},
      {"menu", {0, 0x5D, 0, 0}},
      {"minus", {27, 0xBD, 0, 0}},
      {"equal", {24, 0xBB, 0, 0}},
      {"comma", {43, 0xBC, 0, 0}},
      {"period", {47, 0xBE, 0, 0}},
      {"slash", {44, 0xBF, 0, 0}},
      {"semicolon", {41, 0xBA, 0, 0}},
      {"quote", {39, 0xDE, 0, 0}},
      {"bracket_left", {33, 0xDB, 0, 0}},
      {"bracket_right", {30, 0xDD, 0, 0}},
      {"backslash", {42, 0xDC, 0, 0}},
      {"grave", {50, 0xC0, 0, 0}},
      {"space", {49, 0x20, 0, 0}},
      {"enter", {36, 0x0D, 0, 0}},
      {"tab", {48, 0x09, 0, 0}},
      {"backspace", {51, 0x08, 0, 0}},
      {"delete", {117, 0x2E, 0, 0}},
      {"home", {115, 0x24, 0, 0}},
      {"end", {119, 0x23, 0, 0}},
      {"page_up", {116, 0x21, 0, 0}},
      {"page_down", {121, 0x22, 0, 0}},
      {"left", {123, 0x25, 0, 0}},
      {"right", {124, 0x27, 0, 0}},
      {"up", {126, 0x26, 0, 0}},
      {"down", {125, 0x28, 0, 0}},
  };
  // Indexed by letter: "z" is entry 25, which gives Mac code 6, while its Windows code is computed
  // as 0x41 + 25 = 0x5A.
  constexpr int kLetterMac[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
  for (int i = 0; i < 26; ++i)
    t.push_back({std::string(1, char('a' + i)), {kLetterMac[i], std::uint32_t(0x41 + i), 0, 0}});
  constexpr int kDigitMac[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int i = 0; i < 10; ++i)
    t.push_back({std::string(1, char('0' + i)), {kDigitMac[i], std::uint32_t(0x30 + i), 0, 0}});
  constexpr int kFunctionMac[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                  103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
  // The Mac list ends at f20, so f21 to f24 take -1 and the index stays inside the array. The
  // Windows code of f24 is 0x6F + 24 = 0x87.
  for (int n = 1; n <= 24; ++n)
    t.push_back({std::string("f").append(std::to_string(n)), {n <= 20 ? kFunctionMac[n - 1] : -1, std::uint32_t(0x6F + n), 0, 0}});
  return t;
}

bool HasModifierWord(std::string_view key) { return key.find('+') != std::string_view::npos; }

}  // namespace

const std::vector<std::pair<std::string, KeySpec>>& KeyTable() {
  // Built on the first call and kept until exit, so the pointers FindKey returns stay valid.
  static const auto table = BuildTable();
  return table;
}

const KeySpec* FindKey(std::string_view name) {
  for (const auto& [n, spec] : KeyTable())
    if (n == name) return &spec;
  return nullptr;
}

std::int64_t PlatformCode(std::string_view platform, const KeySpec& spec) {
  return platform == "windows" ? std::int64_t(spec.win) : spec.mac;
}

// ---- recording ----

Recording::Recording(std::string platform) : platform_(std::move(platform)) {
  // Names absent from the table are skipped. When two names share a code, the one added last
  // replaces the other.
  auto add = [&](const std::vector<HoldKey>& names) {
    for (const auto& name : names)
      if (const KeySpec* spec = FindKey(name)) keys_[PlatformCode(platform_, *spec)] = name;
  };
  add(application::HoldKeysFor(platform_));
  add(application::ShortcutKeysFor(platform_));
}

void Recording::SetDown(std::int64_t code, bool down) {
  down_[code] = down;
  if (down) arming_ = true;
}

bool Recording::AnyDown() const {
  return std::any_of(down_.begin(), down_.end(), [](const auto& kv) { return kv.second; });
}

int Recording::CountDown() const {
  return int(std::count_if(down_.begin(), down_.end(), [](const auto& kv) { return kv.second; }));
}

// Presses choose the candidate and the last release reports it, so the order in which a chord is
// let go does not matter.
Outcome Recording::OnKey(std::int64_t code, bool down, KeyModifiers mods) {
  if (done_) return {};
  if (down && down_[code]) return {};
  down_[code] = down;
  const std::int64_t escape = platform_ == "windows" ? 0x1B : 53;
  // Tested before arming, so Escape cancels even while keys held at the start are still down.
  if (down && code == escape) {
    done_ = true;
    return {"", Event::RecordCancelled, true};
  }
  // The transition that ends arming is swallowed too: with left Ctrl held at the start, its
  // release clears the flag and recording begins with the next press.
  if (arming_) {
    if (!AnyDown() && mods == 0) arming_ = false;
    return {};
  }
  if (down && chord_.empty()) {
    auto it = keys_.find(code);
    if (it == keys_.end()) {
      invalid_ = true;
      solo_.clear();
    } else {
      const KeySpec* spec = FindKey(it->second);
      const KeyModifiers own = spec != nullptr ? spec->modifier : 0;
      // fn carries no modifier bit and is therefore picked out by name.
      if (own != 0 || it->second == "fn") {
        // Ctrl followed by Shift makes CountDown() 2, which empties solo_, so releasing both
        // reports nothing and recording goes on.
        solo_ = (CountDown() == 1 && mods == own) ? it->second : std::string();
      } else {
        solo_.clear();
        auto text = application::HoldShortcut(platform_, mods, it->second);
        if (text.ok) chord_ = text.text;
        else invalid_ = true;
      }
    }
  }
  if (AnyDown() || mods != 0) return {};
  // An invalid key outweighs a chord built in the same attempt. done_ stays false, so another
  // attempt can follow.
  if (invalid_) {
    solo_.clear();
    chord_.clear();
    invalid_ = false;
    return {"", Event::RecordInvalid, true};
  }
  std::string result = chord_.empty() ? solo_ : chord_;
  if (result.empty()) return {};
  done_ = true;
  return {result, Event::Recorded, true};
}

// ---- matcher ----

std::optional<Matcher> Matcher::New(std::string_view platform, const std::vector<HoldKey>& keys) {
  Matcher m;
  if (keys.size() == 1 && keys[0] == "record_shortcut") {
    m.recording_.emplace(std::string(platform));
    return m;
  }
  for (const auto& key : keys) {
    if (key.empty() || key == application::kKeyOff) continue;
    if (std::any_of(m.targets_.begin(), m.targets_.end(), [&](const Target& t) { return t.key == key; }))
      continue;
    auto parsed = application::ParseHoldShortcut(platform, key);
    const KeySpec* spec = FindKey(parsed.key);
    // One unusable key rejects the whole list.
    if (!parsed.ok || spec == nullptr) return std::nullopt;
    // A modifier's own bit is added because InterpretKey includes it in that key's press:
    // right_ctrl arrives with kModCtrl set.
    m.targets_.push_back({key, PlatformCode(platform, *spec), KeyModifiers(parsed.modifiers | spec->modifier), false});
  }
  // A second pass, since a chord may stand after the solo key in the list. Beside ctrl+space,
  // right_ctrl is deferred because holding it may begin the chord; right_alt is not.
  for (auto& t : m.targets_) {
    if (HasModifierWord(t.key)) continue;
    const KeySpec* spec = FindKey(t.key);
    if (spec == nullptr || spec->modifier == 0) continue;
    for (const auto& other : m.targets_)
      if (other.code != t.code && (other.mods & spec->modifier) != 0 && HasModifierWord(other.key))
        t.deferred = true;
  }
  if (m.targets_.empty()) return std::nullopt;
  return m;
}

// Records the state without an event. A key held at the start then has its repeats dropped, and
// its release finds no active hold.
void Matcher::SetDown(std::int64_t code, bool down) { down_[code] = down; }

// Modifiers have to be equal, not merely included, so right Alt pressed with Shift held does not
// match right_alt. The earliest matching target wins.
std::optional<std::size_t> Matcher::Match(std::int64_t code, KeyModifiers mods, bool skip_deferred) const {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const auto& t = targets_[i];
    if (skip_deferred && t.deferred) continue;
    if (t.code == code && t.mods == mods) return i;
  }
  return std::nullopt;
}

Outcome Matcher::OnKey(std::int64_t code, bool down, KeyModifiers mods) {
  if (recording_) return recording_->OnKey(code, down, mods);
  bool& state = down_[code];
  const bool was = state;
  state = down;
  if (was == down) return {};
  if (!active_) {
    if (!down) return {};
    // The first target that matches, deferred or not.
    auto hit = Match(code, mods, false);
    if (!hit) return {};
    active_ = hit;
    pending_ = targets_[*hit].deferred;
    return {targets_[*hit].key, pending_ ? Event::DeferredPress : Event::Press, true};
  }
  // The chord takes over without a Release for the deferred key: right Ctrl then Space gives
  // DeferredPress for right_ctrl, then Press for ctrl+space.
  if (pending_ && down) {
    if (auto hit = Match(code, mods, true)) {
      active_ = hit;
      pending_ = false;
      return {targets_[*hit].key, Event::Press, true};
    }
  }
  const Target& t = targets_[*active_];
  // Extra modifiers do not end a hold, but losing a required one does. For ctrl+space, letting
  // Ctrl go first reports Release, and the later Space release finds nothing active.
  const bool mods_held = (mods & t.mods) == t.mods;
  if (down && mods_held) return {t.key, Event::Other, true};
  if (!down && code != t.code && mods_held) return {};
  if ((!down && code == t.code) || !mods_held) {
    HoldKey key = t.key;
    active_.reset();
    pending_ = false;
    return {key, Event::Release, true};
  }
  return {};
}

// ---- interpreter ----

KeyModifiers ModifierBit(std::uint32_t vk) {
  switch (vk) {
    case 0xA2: case 0xA3: return kModCtrl;
    case 0xA4: case 0xA5: return kModAlt;
    case 0xA0: case 0xA1: return kModShift;
    case 0x5B: case 0x5C: return kModSuper;
    default: return 0;
  }
}

// Left and right keys share a bit, so it stays set until both are up.
KeyModifiers Windows::Bits() const {
  KeyModifiers bits = 0;
  for (const auto& [vk, down] : modifiers_)
    if (down) bits |= ModifierBit(vk);
  return bits;
}

void Windows::Snapshot(std::uint32_t vk, bool down) {
  if (ModifierBit(vk) != 0) modifiers_[vk] = down;
  matcher_.SetDown(vk, down);
  if (Recording* r = matcher_.Recorder()) r->SetDown(vk, down);
}

Outcome Windows::InterpretKey(std::uint32_t message, std::uint32_t vk, std::uint32_t scan) {
  const bool up_message = message == kKeyUp || message == kSysKeyUp;
  const bool down_message = message == kKeyDown || message == kSysKeyDown;
  // Counting the synthetic Ctrl press would make right Alt arrive with Ctrl and Alt, which fails
  // the exact match for right_alt. Its release is still applied, because Snapshot may have marked
  // this Ctrl as down.
  if (vk == 0xA2 && scan == kAltGrCtrlScan) {
    if (!up_message) return {};
    modifiers_[vk] = false;
    matcher_.SetDown(vk, false);
    if (Recording* r = matcher_.Recorder()) {
      r->SetDown(vk, false);
      // The recorder needs the transition itself, as this may be the release that ends arming.
      return matcher_.OnKey(vk, false, Bits());
    }
    return {};
  }
  if (!up_message && !down_message) return {};
  // Updated before Bits() is read, so a modifier's press already includes its own bit.
  if (ModifierBit(vk) != 0) modifiers_[vk] = down_message;
  return matcher_.OnKey(vk, down_message, Bits());
}

}  // namespace tovami::holdkey
