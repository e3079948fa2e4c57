// The clipboard half of a commit: pasting with the user's clipboard put back, and publishing
// the text when pasting is impossible or unsafe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/desktop.h"

namespace tovami::windows {

// Words of a paste.
inline constexpr std::string_view kPasteUnopened = "";
inline constexpr std::string_view kPastePrepared = "prepared";
inline constexpr std::string_view kPasteCopied = "copied";
inline constexpr std::string_view kPasteLeft = "left";
inline constexpr std::string_view kPasteRestored = "restored";
inline constexpr std::string_view kPasteRestoreFailed = "restore-failed";

class Paster {
 public:
  virtual ~Paster() = default;
  // Pastes into the focused element of `process`; gives one of the words above.
  virtual std::string Paste(const std::string& text, std::uint32_t process,
                            const platform::desktop::ElementRef& focus, bool standard_edit) = 0;
  // Only puts the text on the clipboard.
  virtual bool Publish(const std::string& text) = 0;
};

}  // namespace tovami::windows
