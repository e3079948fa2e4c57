// The shell's options and the rules of its windows: the entry's options, the program's own
// addresses, the window templates and places, and the interface texts. The App (app.h) owns
// the windows themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/ports.h"
#include "core/support/error.h"
#include "desktop/internal/account/service.h"
#include "desktop/ui/app/app.h"
#include "platform/app/app.h"

namespace tovami::bootstrap {

struct Options {
  // Replaces the microphone as the dictation's audio source when given.
  std::shared_ptr<ports::AudioCapture> Audio;
  std::string DataDir;          // TOVAMI_DATA_DIR; the default folder when empty
  int Threads = 0;              // 0: half the processors, 2 to 4
  bool SkipOnboarding = false;  // TOVAMI_E2E_CONTROL set
  bool Offline = false;         // TOVAMI_OFFLINE exactly "1"
  std::string E2EControl;       // the harness's control socket; on when not empty
  // The base account configuration; `New` completes it from the deployment profile.
  account::Config Account;
  std::vector<std::string> Args;  // the command line after the program
};

// "tovami:" in any case before the first ':'.
bool IsAppUrl(const std::string& text);
// An app URL whose first path part (after an optional "//", before '/' and '?') is "feedback".
bool IsFeedbackUrl(const std::string& text);

// The overlay's place: centred at the bottom of the work area, 720 x 180.
platform::app::Rect OverlayBounds(platform::app::Rect work_area);
// Whether the tray icon sits below the middle of its display's work area.
bool TrayHintBelow(platform::app::Rect icon, platform::app::Rect work_area);

// The window templates.
enum class WindowKind { kOverlay, kSettings, kOnboarding, kFeedback };
platform::app::WindowOptions WindowTemplate(WindowKind kind, const std::string& title);
platform::app::FlyoutOptions PanelTemplate(int height);
platform::app::FlyoutOptions TrayHintTemplate();
inline constexpr int kPanelWidth = 330;

// The interface text of a message key in a language, from the catalogue.
std::string ShellText(const std::string& language, std::string_view key);

// What the shell keeps for each tracked window: the content it mounts and the close function.
using View = ui::app::View;

}  // namespace tovami::bootstrap
