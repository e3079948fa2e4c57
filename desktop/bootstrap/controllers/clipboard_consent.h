// The clipboard history's global shortcut, kept free of the dictation keys and left
// unregistered while a shortcut is recorded, and the consent window that has to be passed
// before copied files are recorded. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/application/preferences.h"
#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

// The framework's accelerator for a key in hold-key form ("ctrl+bracket_left" → "ctrl+[").
std::string ClipboardAccelerator(const std::string& key);
// The consent window's first bounds: 360 × 200 centred in the work area.
ScreenRect ConsentBounds(const ScreenRect& workArea);

struct ClipboardConsentHooks {
  ui::runtime::State* state = nullptr;
  std::function<void(std::function<void()>)> post;
  std::function<bool()> updateGate = [] { return false; };
  // The framework's global shortcuts.
  std::function<bool(const std::string& accelerator, std::function<void()> callback)> registerShortcut;
  std::function<void(const std::string& accelerator)> unregisterShortcut;
  std::function<void()> openClipboard = [] {};
  std::function<void(const std::function<void(application::Preferences&)>&)> updatePreferences;
  std::function<bool(const application::Preferences&)> savePreferences;
  std::function<void(const application::ClipboardPreferences& previous)> configureClipboard = [](const auto&) {};
  std::function<void(const std::string& pane)> openGuidePane = [](const std::string&) {};
  // The consent window: created hidden with a title and bounds, resized to its content and
  // only then shown and focused by the controller's calls below; `closed` runs once when it
  // closes.
  std::function<ScreenRect()> workAreaNearPointer;
  std::function<void(const std::string& title, const ScreenRect& bounds, std::function<void()> closed)> createConsentWindow;
  std::function<ScreenRect()> consentWindowBounds;
  std::function<void(const ScreenRect&)> setConsentWindowBounds = [](const ScreenRect&) {};
  std::function<void(double)> setConsentWindowOpacity = [](double) {};
  std::function<void()> showConsentWindowInactive = [] {};
  std::function<void()> focusConsentWindow = [] {};
  std::function<void()> closeConsentWindow = [] {};
  std::function<std::string(const std::string& key)> text = [](const std::string& key) { return key; };
};

class ClipboardConsent {
 public:
  explicit ClipboardConsent(ClipboardConsentHooks hooks) : hooks_(std::move(hooks)) {}

  void RegisterClipboardShortcut();
  void SetClipboardShortcut(const std::string& accelerator);
  const std::string& Shortcut() const { return shortcut_; }

  void SetClipboardFilesEnabled(bool on);
  void ConfirmClipboardFiles();
  void DismissClipboardAccess();
  void OpenClipboardFileSettings();
  bool SetClipboardFiles(bool on);
  void ShowClipboardAccess();
  // The consent view's measured content height.
  void ReportHeight(int height);
  bool ConsentOpen() const { return window_ != nullptr; }

 private:
  struct Window {
    int height = 0;
    bool revealed = false;
  };
  void Apply(const std::shared_ptr<Window>& w, int height);
  void ForgetWindow();

  ClipboardConsentHooks hooks_;
  std::string shortcut_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tovami::bootstrap
