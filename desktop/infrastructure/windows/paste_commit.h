// The clipboard half of a commit: pasting with the user's clipboard put back, and publishing
// the text when pasting is impossible or unsafe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/support/clock.h"
#include "platform/clipboard.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/keyboard.h"

namespace tovami::windows {

// Words of a paste.
inline constexpr std::string_view kPasteUnopened = "";
inline constexpr std::string_view kPastePrepared = "prepared";
inline constexpr std::string_view kPasteCopied = "copied";
inline constexpr std::string_view kPasteLeft = "left";
inline constexpr std::string_view kPasteRestored = "restored";
inline constexpr std::string_view kPasteRestoreFailed = "restore-failed";
// The user's clipboard could not be saved whole (too large, or a format unreadable), so it
// was not taken: nothing was pasted.
inline constexpr std::string_view kPasteKept = "kept";

class Paster {
 public:
  virtual ~Paster() = default;
  // Pastes into the focused element of `process`; gives one of the words above.
  virtual std::string Paste(const std::string& text, std::uint32_t process,
                            const platform::desktop::ElementRef& focus, bool standard_edit) = 0;
  // Only puts the text on the clipboard.
  virtual bool Publish(const std::string& text) = 0;
};

// How long a paste is watched, from the moment Ctrl+V was sent.
struct HoldSchedule {
  std::chrono::milliseconds first{300};     // before the probe is first asked
  std::chrono::milliseconds landed{600};    // restore time once it landed
  std::chrono::milliseconds second{500};    // more, before the probe is asked again
  std::chrono::milliseconds last{1100};     // after `first`, before the last question
  std::chrono::milliseconds step{50};       // the board is read at least this often
};

// Board: 0 untouched, 1 changed but still our content, 2 replaced by another program.
enum class HoldVerdict { Restore = 0, Leave = 1, KeepCopied = 2 };
HoldVerdict HoldPaste(const std::function<int()>& board, const std::function<bool()>& landed,
                      support::Clock& clock, const std::function<void(support::Duration)>& sleep,
                      const HoldSchedule& schedule = {});

class ClipboardPaster final : public Paster {
 public:
  struct Options {
    std::shared_ptr<platform::ClipboardService> clipboard;
    std::shared_ptr<platform::desktop::Desktop> desktop;
    std::shared_ptr<platform::desktop::Keyboard> keyboard;
    support::Clock* clock = nullptr;                         // absent: real
    std::function<void(support::Duration)> sleep;            // absent: real sleep
    HoldSchedule schedule;
  };
  explicit ClipboardPaster(Options options);

  std::string Paste(const std::string& text, std::uint32_t process,
                    const platform::desktop::ElementRef& focus, bool standard_edit) override;
  bool Publish(const std::string& text) override;

  // Puts the user's saved clipboard back while the clipboard is still ours; an empty one
  // leaves the clipboard empty.
  std::string RestoreOwnedClipboard(bool still_ours, const platform::ClipSnapshot& saved);

 private:
  void Sleep(support::Duration d);
  Options o_;
};

}  // namespace tovami::windows
