// The shell's windows and its life on the application framework: the entry's options, `New`
// and `Run` with the single-instance lock, the listeners of `Start`, the quit order, the tray
// icon with its panel and hint, the dictation overlay, the settings, onboarding and feedback
// windows, and the cues. UI thread only, except where a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application/preferences.h"
#include "core/support/error.h"
#include "platform/app/app.h"
#include "platform/sound.h"

namespace tovami::diagnostics {
class Recorder;
}
namespace tovami::platform::app {
class Tray;
}

namespace tovami::bootstrap {

struct Options {
  std::string DataDir;          // TOVAMI_DATA_DIR; the default folder when empty
  int Threads = 0;              // 0: half the processors, 2 to 4
  bool SkipOnboarding = false;  // TOVAMI_E2E_CONTROL set
  bool Offline = false;         // TOVAMI_OFFLINE exactly "1"
  std::string E2EControl;       // the harness's control socket; on when not empty
  std::vector<std::string> Args;  // the command line after the program
};

// "tovami:" in any case before the first ':'.
bool isAppURL(const std::string& text);
// An app URL whose first path part (after an optional "//", before '/' and '?') is "feedback".
bool isFeedbackURL(const std::string& text);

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

// What the shell keeps for each tracked window.
struct View {
  std::string Content;           // placeholder content until the window pages exist
  std::function<void()> Close;   // runs when the window closes
};

class Shell {
 public:
  // `New`: the data folder, preferences, diagnostics and the framework.
  static support::Result<std::unique_ptr<Shell>> New(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Takes the instance lock ("Tovami is already running" when another instance has it), then
  // Start and the main loop until the program quits. Diagnostics are closed on every way out.
  support::Err Run();
  void Start();
  void ready();
  void closeDiagnostics();

  // Windows.
  void track(const std::shared_ptr<platform::app::Window>& window, View view, std::function<void()> on_close);
  void invalidate();
  void createTray();
  void updateTray();
  void togglePanel();
  void showTrayHint();
  void closeTrayHint();
  void createOverlay();
  void positionOverlay();
  void openSettings();
  void openOnboarding();
  void openFeedback();
  void revealWindow();
  void updateLanguage();
  std::map<std::string, std::shared_ptr<platform::app::Window>> Windows();
  int panelHeight() const;

  // Dictation state as far as the windows follow it ("capturing" shows the badge).
  void SetDictationState(const std::string& state);
  void playCue(bool start);

  platform::app::Application& framework() { return *app_; }
  application::Preferences& preferences() { return prefs_; }
  bool trayHintBelow() const { return tray_hint_below_; }
  std::uint64_t imeSetupGeneration() const { return ime_setup_generation_; }
  std::function<void()> imeSetupCancel;
  // Counts of what the shell did, for tests.
  int trayIconDraws() const { return tray_draws_; }

 private:
  Shell() = default;
  bool harnessOrSkip() const { return !options_.E2EControl.empty() || options_.SkipOnboarding; }
  void record(const std::string& event);
  void cancelImeSetup();
  std::string text(std::string_view key) const { return ShellText(prefs_.UILanguage, key); }

  Options options_;
  std::string data_dir_;
  application::Preferences prefs_;
  std::unique_ptr<diagnostics::Recorder> diagnostics_;
  bool diagnostics_closed_ = false;
  std::unique_ptr<platform::app::Application> app_;

  std::unique_ptr<platform::app::Tray> tray_;
  bool badge_drawn_ = false;
  int tray_draws_ = 0;
  std::string dictation_ = "idle";
  std::shared_ptr<platform::app::Window> panel_, tray_hint_, overlay_, settings_, onboarding_, feedback_, clipboard_;
  std::map<platform::app::Window*, View> views_;
  bool tray_hint_below_ = false;
  std::uint64_t ime_setup_generation_ = 0;

  std::shared_ptr<const platform::Sound> start_cue_, stop_cue_;
  std::unique_ptr<platform::SoundPlayer> player_;
};

// `New`, then `Run`; the entry reports what they return.
support::Result<std::unique_ptr<Shell>> New(Options options);

}  // namespace tovami::bootstrap
