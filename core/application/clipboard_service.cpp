/*
 * Reads written shortcuts into canonical text, changes the stored clip history and tells new
 * clipboard content from seen content. Refresh, Capture and Pin each wrap a domain function in a
 * lambda and hand it to Update, which loads, changes, compares and saves under one mutex. An error
 * from the load or the change returns before anything is saved. The gate keeps its own revision
 * apart from the history: Pending asks, Accept confirms.
 */
#include "core/application/clipboard_service.h"

#include <algorithm>

#include "core/application/hold_keys.h"
#include "core/support/text.h"

namespace tovami::application {
namespace {

// Same clips in the same order with the same pin, copy time and file access.
bool SameHistory(const std::vector<domain::Clip>& a, const std::vector<domain::Clip>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The ID stands for the content: new payload text under an unchanged ID compares as equal, and
    // Update would not save it.
    if (a[i].ID != b[i].ID || a[i].Pinned != b[i].Pinned || a[i].Copied != b[i].Copied ||
        a[i].Payload.FileAccess != b[i].Payload.FileAccess) {
      return false;
    }
  }
  return true;
}

}  // namespace

const support::Err& ErrClipboardItemNotFound() {
  static const support::Err e = support::NewError("clipboard item not found");
  return e;
}

ClipboardShortcut ClipboardShortcutKey(std::string_view platform, std::string_view text) {
  std::string lower = support::ToLowerSimple(support::TrimSpace(text));
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  // "ctrl+shift+v" gives the parts "ctrl" and "shift" and leaves "v" as the key. The views point
  // into `lower`, which must outlive them.
  for (std::size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest = rest.substr(plus + 1)) {
    parts.push_back(rest.substr(0, plus));
  }
  std::string_view key = rest;
  unsigned mods = 0;
  for (std::string_view part : parts) {
    unsigned bit = 0;
    if (part == "ctrl" || part == "control") bit = kModCtrl;
    else if (part == "alt" || part == "option") bit = kModAlt;
    else if (part == "shift") bit = kModShift;
    else if (part == "super" || part == "cmd" || part == "command" || part == "win") bit = kModSuper;
    else if (part == "cmdorctrl") bit = platform == "darwin" ? kModSuper : kModCtrl;
    // An unknown name and a repeated modifier are both refused: in "alt+option+v" the second part
    // maps to kModAlt again.
    if (bit == 0 || (mods & bit)) return {};
    mods |= bit;
  }
  ShortcutText canonical = HoldShortcut(platform, mods, key);
  if (!canonical.ok) return {};
  // A lone key that is no function key keeps its canonical text but is not usable, as with
  // "right_alt".
  bool usable = mods != 0 || IsFunctionKey(key);
  return {canonical.text, usable};
}

Clipboard::Clipboard(std::shared_ptr<ports::ClipboardRepository> repository) : repository_(std::move(repository)) {}

support::Result<std::vector<domain::Clip>> Clipboard::Update(const Change& change) {
  std::lock_guard lock(mu_);
  auto loaded = repository_->Load();
  if (!loaded) return loaded;
  auto changed = change(*loaded);
  if (!changed) return changed;
  if (!SameHistory(*loaded, *changed)) {
    if (support::Err err = repository_->Save(*changed)) return support::Fail(err);
  }
  return changed;
}

support::Result<std::vector<domain::Clip>> Clipboard::Refresh(const domain::ClipLimits& limits) {
  return Update([&limits](std::vector<domain::Clip> clips) { return domain::PruneClips(clips, limits); });
}

support::Result<std::vector<domain::Clip>> Clipboard::Capture(domain::ClipPayload payload,
                                                              const domain::ClipLimits& limits,
                                                              support::WallTime copied) {
  return Update([&](std::vector<domain::Clip> clips) {
    // The payload is moved out, so this lambda may run only once; Update calls it once.
    return domain::CaptureClip(clips, limits, copied, std::move(payload));
  });
}

support::Result<std::vector<domain::Clip>> Clipboard::Pin(std::string_view id, bool pinned,
                                                          const domain::ClipLimits& limits) {
  return Update([&](std::vector<domain::Clip> clips) -> support::Result<std::vector<domain::Clip>> {
    bool found = false;
    for (domain::Clip& c : clips) {
      if (c.ID == id) {
        c.Pinned = pinned;
        found = true;
      }
    }
    // Failing here, before Update compares, leaves the store untouched.
    if (!found) return support::Fail(ErrClipboardItemNotFound());
    return domain::PruneClips(clips, limits);
  });
}

void ClipboardCapture::Configure(bool active, std::uint64_t sequence) {
  if (active == active_) return;
  active_ = active;
  revision_ = sequence;
}

bool ClipboardCapture::Pending(std::uint64_t sequence, bool ignore) {
  if (!active_) return false;
  if (ignore) {
    revision_ = sequence;
    return false;
  }
  // Any different number counts, a lower one too. Nothing is stored here, so the answer stays true
  // until Accept or an ignored call.
  return sequence != revision_;
}

void ClipboardCapture::Accept(std::uint64_t sequence) { revision_ = sequence; }

}  // namespace tovami::application
