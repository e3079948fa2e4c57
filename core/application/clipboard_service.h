// The application side of the clipboard history: one serialised load-change-save transaction
// over the stored history, the shortcut that opens it, and the gate that decides whether a
// change of the system clipboard is new and is to be captured.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/clipboard.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::application {

// "clipboard item not found", compared by identity.
const support::Err& ErrClipboardItemNotFound();

struct ClipboardShortcut {
  std::string text;  // canonical hold-key text, or empty
  bool usable = false;
};
// Reads a shortcut as people write it ("CmdOrCtrl+Shift+V", any letter case, white space only
// around the whole) into its canonical form for the platform.
ClipboardShortcut ClipboardShortcutKey(std::string_view platform, std::string_view text);

// Every operation reloads the stored history under one lock, so concurrent captures and pins
// cannot lose each other's changes.
class Clipboard {
 public:
  using Change = std::function<support::Result<std::vector<domain::Clip>>(std::vector<domain::Clip>)>;

  explicit Clipboard(std::shared_ptr<ports::ClipboardRepository> repository);

  // Saves only when the change made a difference. `change` runs under the lock and must not
  // call back into the service.
  support::Result<std::vector<domain::Clip>> Update(const Change& change);
  support::Result<std::vector<domain::Clip>> Refresh(const domain::ClipLimits& limits);
  support::Result<std::vector<domain::Clip>> Capture(domain::ClipPayload payload, const domain::ClipLimits& limits,
                                                     support::WallTime copied);
  support::Result<std::vector<domain::Clip>> Pin(std::string_view id, bool pinned, const domain::ClipLimits& limits);

 private:
  std::mutex mu_;
  std::shared_ptr<ports::ClipboardRepository> repository_;
};

// Decides whether a clipboard sequence number is a change to capture. No lock: used from one
// thread. The zero value is inactive.
class ClipboardCapture {
 public:
  // Only a change of the active flag counts; switching on takes the current content as seen.
  void Configure(bool active, std::uint64_t sequence);
  // With `ignore` (our own write, or content that must not be kept) the number is taken as
  // seen and the answer is false.
  bool Pending(std::uint64_t sequence, bool ignore);
  void Accept(std::uint64_t sequence);

 private:
  std::uint64_t revision_ = 0;
  bool active_ = false;
};

}  // namespace tovami::application
