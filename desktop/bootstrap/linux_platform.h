// The platform on a Linux X11 desktop. Consents: the microphone unless the sound server or the
// device refuses this program (a missing source is not a refusal), accessibility when the accessibility bus is enabled (the request enables it),
// input monitoring when the display has XInput 2.2, screen recording always. The microphone's
// settings are pavucontrol when installed. Everything else is handed to package `windows`.
// Every consent may be asked from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/bootstrap/platform.h"

namespace tovami::platform::desktop {
class Desktop;
}
namespace tovami::windows {
class Paster;
}

namespace tovami::bootstrap {

// The targets' delivery for the shell's delivery word: "clipboard" stays, anything else is
// automatic.
bool ClipboardDelivery(const std::string& word);

class LinuxPlatform : public Platform {
 public:
  struct Options {
    // The desktop the targets and the selection reading use; none: opened on first use.
    std::shared_ptr<platform::desktop::Desktop> Desktop;
    std::shared_ptr<windows::Paster> Paster;  // none: nothing can be pasted
    std::string Reader;                        // the context reader; empty: beside this program
    std::string Display;                       // empty: $DISPLAY
  };
  explicit LinuxPlatform(Options options);
  ~LinuxPlatform() override;

  Consent Accessibility() override;
  std::string AppBundle() override { return ""; }
  Consent InputMonitoring() override;
  Consent Microphone() override;
  bool MicrophoneAuthorized() override;
  std::unique_ptr<tsf::IME> NewInputMethod(std::function<support::Result<std::string>()> resources,
                                           std::function<void()> leave, std::function<void()> dictate,
                                           const std::string& installed_root) override;
  // None when the desktop cannot be opened.
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter delivery, TargetGates gates) override;
  void OpenAccessibilitySettings() override {}
  void OpenGuidePane(const std::string&) override {}
  void OpenMicrophoneSettings() override;
  support::Result<SelectedTextRead> ReadSelection() override;
  void RequestAccessibility() override;
  void RequestInputMonitoring() override {}
  void RequestMicrophone() override { OpenMicrophoneSettings(); }
  void RequestScreenRecording() override {}
  Consent ScreenRecording() override { return kGranted; }
  windows::DipRect SelectionAnchor() override;
  application::SelectionSource SelectionSource() override { return {}; }
  bootstrap::SettingsWindow SettingsWindow() override { return {}; }
  support::Err StartHoldKeys(const std::vector<holdkey::HoldKey>& keys, HoldCallback callback) override;
  support::Err StartSelectionWatch(std::function<void()> callback) override;
  void StopHoldKey() override;
  void StopSelectionWatch() override;
  support::Result<std::vector<ui::runtime::Device>> Devices() override;

 private:
  support::Result<std::shared_ptr<platform::desktop::Desktop>> Desktop();

  Options o_;
  std::mutex mu_;
  std::optional<bool> xinput_;  // asked once: the display's extensions do not change
};

}  // namespace tovami::bootstrap
