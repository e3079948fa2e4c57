/*
 * Keeps the embedded SVG icons parsed and ready by name. `Load` parses the file of each listed
 * name and fills one map shared by the whole process; `Get` reads that map, so icons are found
 * only after a successful `Load`. The map has no lock, so loading must not overlap with lookups on
 * other threads.
 */
#include "desktop/ui/shared/icons/icons.h"

#include <map>

namespace tovami::ui::icons {
namespace embedded {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kFileCount;
}  // namespace embedded

namespace {

std::map<std::string, platform::ui::Svg, std::less<>>& Loaded() {
  static std::map<std::string, platform::ui::Svg, std::less<>> icons;
  return icons;
}

}  // namespace

// Drives the loading: a name here without its svg/NAME.svg file makes `Load` fail, while an
// embedded file that is not listed is never parsed.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "arrow-down", "arrow-right", "arrow-up", "audio-lines", "book-open", "briefcase", "chart-line", "check",
      "chevron-down", "chevron-left", "chevron-right", "chevrons-up-down", "circle-alert", "circle-check",
      "circle-help", "circle-user", "clipboard", "clock", "code", "copy", "corner-down-left", "cpu", "download",
      "external-link", "file", "gauge", "grip-vertical", "hard-drive-download", "info", "keyboard", "lock", "mail",
      "message-circle", "mic", "mic-off", "minus", "pencil", "pin", "plus", "power", "search", "settings",
      "shield-check", "sparkles", "trash", "triangle-alert", "type", "x",
      "github", "google", "logos-discord", "lobe-openai", "lobe-anthropic", "lobe-openrouter", "lobe-deepseek",
      "lobe-gemini", "pointer"};
  return names;
}

support::Result<std::vector<std::pair<std::string, platform::ui::Svg>>> Parse(
    const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  std::vector<std::pair<std::string, platform::ui::Svg>> out;
  for (const std::string& name : Names()) {
    const std::string file = "svg/" + name + ".svg";
    const std::pair<std::string_view, std::string_view>* hit = nullptr;
    // Runs to the end without a break, so of two files with the same path the later one counts.
    for (const auto& f : files) {
      if (f.first == file) hit = &f;
    }
    if (!hit) return tl::make_unexpected(support::NewError("icons: open " + file + ": file does not exist"));
    auto svg = platform::ui::Svg::Parse(hit->second);
    if (!svg) return tl::make_unexpected(support::Wrap("icons: " + file, svg.error()));
    out.emplace_back(name, *svg);
  }
  return out;
}

support::Err Load() {
  std::vector<std::pair<std::string_view, std::string_view>> files(embedded::kFiles,
                                                                   embedded::kFiles + embedded::kFileCount);
  auto parsed = Parse(files);
  if (!parsed) return parsed.error();
  // The map is touched only after the whole set has parsed, so a failed call leaves earlier icons
  // in place.
  auto& icons = Loaded();
  for (auto& [name, svg] : *parsed) icons[name] = svg;
  return nullptr;
}

const platform::ui::Svg& Get(std::string_view name) {
  static const platform::ui::Svg none;
  auto it = Loaded().find(name);
  // An unknown name, or a call before `Load`, gives the shared default-constructed icon instead of
  // failing.
  return it == Loaded().end() ? none : it->second;
}

}  // namespace tovami::ui::icons
