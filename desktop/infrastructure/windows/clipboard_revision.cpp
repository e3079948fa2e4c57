#include "desktop/infrastructure/windows/clipboard_revision.h"

#include <algorithm>
#include <atomic>

namespace tovami::windows {
namespace {

std::atomic<std::uint64_t> last_own_write{0};

bool Has(const std::vector<std::string>& formats, const char* name) {
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

}  // namespace

ClipboardVerdict ClipboardRevision(platform::ClipboardService& clipboard) {
  ClipboardVerdict v;
  v.revision = clipboard.Revision();
  if (v.revision != 0 && v.revision == last_own_write.load()) {
    v.ignore = true;
    return v;
  }
  auto formats = clipboard.Formats();
  if (!formats || Has(*formats, platform::kClipInternalMarker)) {
    v.ignore = true;
    return v;
  }
  if (!Has(*formats, platform::kClipPasswordHint)) return v;
  auto hint = clipboard.Read(platform::kClipPasswordHint, 64);
  v.ignore = !hint || *hint == "secret";
  return v;
}

support::Result<std::uint64_t> MarkInternalClipboard(platform::ClipboardService& clipboard,
                                                     platform::ClipContent content) {
  bool marked = std::any_of(content.begin(), content.end(),
                            [](const auto& r) { return r.format == platform::kClipInternalMarker; });
  if (!marked) content.push_back({platform::kClipInternalMarker, std::string(1, '\1')});
  auto revision = clipboard.Write(content);
  if (!revision) return revision;
  last_own_write.exchange(*revision);
  return revision;
}

support::Result<std::uint64_t> MarkInternalRestore(platform::ClipboardService& clipboard,
                                                   platform::ClipSnapshot snapshot) {
  auto& content = snapshot.content;
  bool marked = std::any_of(content.begin(), content.end(),
                            [](const auto& r) { return r.format == platform::kClipInternalMarker; });
  if (!marked) content.push_back({platform::kClipInternalMarker, std::string(1, '\1')});
  if (auto err = clipboard.Restore(snapshot)) return support::Fail(err);
  const std::uint64_t revision = clipboard.Revision();
  last_own_write.exchange(revision);
  return revision;
}

std::uint64_t MarkInternalHandOver(platform::ClipboardService& clipboard, std::uint64_t revision) {
  if (!clipboard.HandOver()) return revision;
  revision = clipboard.Revision();
  last_own_write.exchange(revision);
  return revision;
}

std::uint64_t LastOwnWriteRevision() { return last_own_write.load(); }

platform::ClipboardLock::Hold TryClipboard() { return platform::ProcessClipboardLock().TryTake(); }

}  // namespace tovami::windows
