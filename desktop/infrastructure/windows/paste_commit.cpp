#include "desktop/infrastructure/windows/paste_commit.h"

#include <thread>

#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "desktop/infrastructure/windows/keys.h"

namespace tovami::windows {
namespace {

// What the user's clipboard may hold in all and still be put back: the largest clipboard item.
constexpr std::int64_t kSaveBudget = 50 << 20;
constexpr auto kRestoreDeadline = std::chrono::seconds(3);
constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

HoldVerdict HoldPaste(const std::function<int()>& board, const std::function<bool()>& landed,
                      support::Clock& clock, const std::function<void(support::Duration)>& sleep,
                      const HoldSchedule& s) {
  const auto sent = clock.Now();
  // Waits until `at` in steps; a board other than untouched ends the hold.
  auto wait_until = [&](support::Duration at) -> std::optional<HoldVerdict> {
    for (;;) {
      if (int b = board(); b != 0) return b == 2 ? HoldVerdict::Leave : HoldVerdict::Restore;
      const auto left = sent + at - clock.Now();
      if (left <= support::Duration::zero()) return std::nullopt;
      sleep(std::min<support::Duration>(left, s.step));
    }
  };
  if (auto v = wait_until(s.first)) return *v;
  if (landed()) {
    if (auto v = wait_until(s.landed)) return *v;
    return HoldVerdict::Restore;
  }
  if (auto v = wait_until(s.first + s.second)) return *v;
  const bool at_second = landed();
  if (auto v = wait_until(s.first + s.last)) return *v;
  if (at_second) return HoldVerdict::Restore;
  return landed() ? HoldVerdict::Restore : HoldVerdict::KeepCopied;
}

ClipboardPaster::ClipboardPaster(Options options) : o_(std::move(options)) {
  if (o_.clock == nullptr) o_.clock = &support::Clock::Real();
}

void ClipboardPaster::Sleep(support::Duration d) {
  if (o_.sleep) o_.sleep(d);
  else std::this_thread::sleep_for(d);
}

bool ClipboardPaster::Publish(const std::string& text) {
  auto hold = platform::ProcessClipboardLock().Take();
  if (text.empty() || !o_.clipboard) return false;
  auto own = MarkInternalClipboard(*o_.clipboard, {{platform::kClipText, text}});
  if (!own) return false;
  // The copy is the user's to paste from now on, so it must not end with this program.
  MarkInternalHandOver(*o_.clipboard, *own);
  return true;
}

std::string ClipboardPaster::RestoreOwnedClipboard(bool still_ours, const platform::ClipSnapshot& saved) {
  const auto deadline = o_.clock->Now() + kRestoreDeadline;
  for (;;) {
    if (!still_ours || !o_.clipboard->Owned()) return std::string(kPasteLeft);
    support::Err err;
    if (!saved.content.empty()) {
      auto r = MarkInternalRestore(*o_.clipboard, saved);
      if (r) return std::string(kPasteRestored);
      err = r.error();
    } else {
      err = o_.clipboard->Restore({});
      if (!err) return std::string(kPasteRestored);
    }
    if (o_.clock->Now() >= deadline) return std::string(kPasteRestoreFailed);
    Sleep(kRetry);
  }
}

std::string ClipboardPaster::Paste(const std::string& text, std::uint32_t process,
                                   const platform::desktop::ElementRef& focus, bool) {
  auto hold = platform::ProcessClipboardLock().Take();
  auto& cb = *o_.clipboard;
  // Every format the owner offers is saved, so an image or a file list survives the paste.
  platform::ClipSnapshot saved;
  if (auto r = cb.Save(kSaveBudget)) {
    saved = std::move(*r);
  } else if (support::IsIn(r.error(), *platform::ErrClipboardUnavailable())) {
    return std::string(kPasteUnopened);
  } else {
    saved.complete = false;
  }
  // What could not be saved could not be put back: the user's clipboard is left as it is.
  if (!saved.complete) return std::string(kPasteKept);
  // The hint keeps clipboard managers from recording the dictated text.
  auto own = MarkInternalClipboard(cb, {{platform::kClipText, text}, {platform::kClipPasswordHint, "secret"}});
  if (!own) {
    if (!saved.content.empty()) (void)MarkInternalRestore(cb, saved);
    return std::string(kPastePrepared);
  }
  const std::uint64_t revision = *own;
  FieldProbe probe(*o_.desktop, process, focus);
  if (!o_.keyboard || !PostCtrlV(*o_.keyboard, [this](std::chrono::milliseconds d) { Sleep(d); }))
    return std::string(kPasteCopied);
  auto board = [&]() -> int {
    if (cb.Revision() == revision) return 0;
    return cb.Owned() ? 1 : 2;
  };
  const auto verdict = HoldPaste(board, [&] { return probe.Landed(); }, *o_.clock,
                                 [this](support::Duration d) { Sleep(d); }, o_.schedule);
  if (verdict == HoldVerdict::Leave) return std::string(kPasteLeft);
  if (verdict == HoldVerdict::KeepCopied) {
    // Left on the clipboard for the user to paste: it must not end with this program.
    if (board() == 0) MarkInternalHandOver(cb, revision);
    return std::string(kPasteCopied);
  }
  return RestoreOwnedClipboard(board() != 2, saved);
}

}  // namespace tovami::windows
