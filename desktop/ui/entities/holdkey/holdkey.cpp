/*
 * Turns a stored key combination into readable text, either in the catalogue's language (Name) or
 * as a keycap (Legend). Both first look up the whole combination, so that a lone key gets its own
 * wording. Otherwise Joined splits it at the plus signs, rewrites each part with the caller's
 * rules and puts the signs back. The tables are built on first use and only read afterwards, and
 * their lookups are exact, so stored names must be in lower case.
 */
#include "desktop/ui/entities/holdkey/holdkey.h"

#include <map>
#include <vector>

#include "core/support/text.h"

namespace tovami::ui::holdkey {
namespace {

namespace keys = copy::keys;

// The values are message keys, not text, so one table serves every language and the catalogue
// passed to Name picks the wording.
const std::map<std::string_view, std::string_view>& NamedKeys() {
  static const std::map<std::string_view, std::string_view> table{
      {"off", keys::HoldKeyOff},
      {"left_option", keys::HoldKeyLeftOption},
      {"left_command", keys::HoldKeyLeftCommand},
      {"left_ctrl", keys::HoldKeyLeftCtrl},
      {"left_alt", keys::HoldKeyLeftAlt},
      {"left_shift", keys::HoldKeyLeftShift},
      {"right_shift", keys::HoldKeyRightShift},
      {"menu", keys::HoldKeyMenu},
      {"space", keys::HoldKeySpace},
      {"enter", keys::HoldKeyEnter},
      {"tab", keys::HoldKeyTab},
      {"backspace", keys::HoldKeyBackspace},
      {"delete", keys::HoldKeyDelete},
      {"home", keys::HoldKeyHome},
      {"end", keys::HoldKeyEnd},
      {"page_up", keys::HoldKeyPageUp},
      {"page_down", keys::HoldKeyPageDown},
      {"left", keys::HoldKeyLeft},
      {"right", keys::HoldKeyRight},
      {"up", keys::HoldKeyUp},
      {"down", keys::HoldKeyDown},
      {"fn", keys::HoldKeyFn},
      {"right_option", keys::HoldKeyRightOption},
      {"right_command", keys::HoldKeyRightCommand},
      {"right_alt", keys::HoldKeyRightAlt},
      {"right_ctrl", keys::HoldKeyRightCtrl},
  };
  return table;
}

const std::map<std::string_view, std::string_view>& Punctuation() {
  static const std::map<std::string_view, std::string_view> table{
      {"minus", "-"},     {"equal", "="},        {"comma", ","},          {"period", "."},
      {"slash", "/"},     {"semicolon", ";"},    {"quote", "'"},          {"bracket_left", "["},
      {"bracket_right", "]"}, {"backslash", "\\"}, {"grave", "`"},
  };
  return table;
}

// Matched against a whole combination only. "left_ctrl" gives "Ctrl", but the "ctrl" in
// "ctrl+space" goes through Legend's part rules and gives "CTRL".
const std::map<std::string_view, std::string_view>& Legends() {
  static const std::map<std::string_view, std::string_view> table{
      {"fn", "fn"},          {"left_option", "⌥"},   {"right_option", "⌥"}, {"left_command", "⌘"},
      {"right_command", "⌘"}, {"left_ctrl", "Ctrl"}, {"right_ctrl", "Ctrl"}, {"left_alt", "Alt"},
      {"right_alt", "Alt"},  {"left_shift", "Shift"}, {"right_shift", "Shift"}, {"menu", "Menu"},
  };
  return table;
}

// The parts are views into the combination, so its text must outlive them. Empty parts are kept:
// "ctrl+" gives "ctrl" and an empty part.
std::vector<std::string_view> Parts(std::string_view combination) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = combination.find('+', start);
    // For the last part plus is npos, so the count is far too large and substr cuts it at the end
    // of the text.
    parts.push_back(combination.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

template <typename Rewrite>
std::string Joined(std::string_view combination, Rewrite rewrite) {
  std::string out;
  // A flag, not a test for empty output, so the separator stays even when the first part rewrites
  // to nothing.
  bool first = true;
  for (auto part : Parts(combination)) {
    if (!first) out += '+';
    first = false;
    out += rewrite(part);
  }
  return out;
}

}  // namespace

std::string Name(const copy::Catalog& catalog, std::string_view combination) {
  if (combination.empty()) combination = "off";
  const auto& named = NamedKeys();
  if (auto it = named.find(combination); it != named.end()) return catalog.Text(it->second);
  return Joined(combination, [&](std::string_view part) -> std::string {
    // The modifiers without a side are not in the named table. Without these lines the fallback
    // would turn "ctrl" into "CTRL", as Legend does.
    if (part == "ctrl") return "Ctrl";
    if (part == "alt") return "Alt";
    if (part == "shift") return "Shift";
    if (part == "super") return "Win";
    // Named keys also work inside a combination: "super+space" becomes "Win+" and the catalogue's
    // word for space.
    if (auto it = named.find(part); it != named.end()) return catalog.Text(it->second);
    if (auto it = Punctuation().find(part); it != Punctuation().end()) return std::string(it->second);
    // Letters and function keys end here: "k" gives "K" and "f5" gives "F5".
    return support::ToUpperSimple(part);
  });
}

std::string Legend(std::string_view combination, std::string_view platform) {
  // The platform has no say here: "left_option" gives the same symbol on each. It only changes
  // "alt" and "super" as parts.
  if (auto it = Legends().find(combination); it != Legends().end()) return std::string(it->second);
  const bool darwin = platform == "darwin";
  return Joined(combination, [&](std::string_view part) -> std::string {
    if (part == "alt") return darwin ? "Option" : "Alt";
    if (part == "super") return darwin ? "Command" : "Win";
    if (auto it = Punctuation().find(part); it != Punctuation().end()) return std::string(it->second);
    return support::ToUpperSimple(part);
  });
}

}  // namespace tovami::ui::holdkey
