// The shell's one way to the operating system: consents and their settings panes, the text
// targets, the input method, the hold-key hook, the selection reading and watch, and the
// capture devices. The rest of the shell never reaches the system any other way.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/application/selection_policy.h"
#include "core/support/error.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/holdkey/holdkey.h"
#include "desktop/infrastructure/windows/inspection.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::windows {
class Targets;
}
namespace tovami::tsf {
class IME;
struct State;
}

namespace tovami::bootstrap {

using ui::runtime::Consent;  // "granted", "denied", "restricted", "undetermined"
inline constexpr const char* kGranted = "granted";

// Whether the site, the text around the cursor and the screen may be read for a rewrite's
// context. The composition root supplies them from the preferences.
struct TargetGates {
  std::function<bool()> Site;
  std::function<bool()> Cursor;
  std::function<bool()> Screen;
};

// The delivery preference as the shell knows it ("clipboard", "automatic"); the targets only
// tell "clipboard" from everything else.
using DeliveryGetter = std::function<std::string()>;

// The system's settings window (none on this desktop: the zero record).
struct SettingsWindow {
  bool Running = false;
  bool Visible = false;
  bool Frontmost = false;
  windows::DipRect Bounds;
};

struct SelectedTextRead {
  std::string Text;     // empty for a password field's selection
  bool Secure = false;  // the selection is in a password field
};

using HoldCallback = std::function<void(const holdkey::HoldKey&, holdkey::Event)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Consent words; the first three are asked once a second by the permission poll.
  virtual Consent Accessibility() = 0;
  virtual std::string AppBundle() = 0;  // empty where the system has no bundle
  virtual Consent InputMonitoring() = 0;
  virtual Consent Microphone() = 0;
  // The microphone may be opened (the microphone's permission source).
  virtual bool MicrophoneAuthorized() = 0;

  // The input method over the text service (`resources` gives the resources folder; clients
  // are trusted only when installed under `installed_root`, the product's own when empty);
  // none when the platform has no input method.
  virtual std::unique_ptr<tsf::IME> NewInputMethod(std::function<support::Result<std::string>()> resources,
                                                   std::function<void()> leave, std::function<void()> dictate,
                                                   const std::string& installed_root) = 0;
  // Text targets delivering through the clipboard when `delivery` answers "clipboard" and
  // automatically otherwise, reading the screen only when the `Screen` gate allows it.
  virtual std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter delivery, TargetGates gates) = 0;

  virtual void OpenAccessibilitySettings() = 0;
  virtual void OpenGuidePane(const std::string& pane) = 0;
  virtual void OpenMicrophoneSettings() = 0;

  virtual support::Result<SelectedTextRead> ReadSelection() = 0;
  virtual void RequestAccessibility() = 0;
  virtual void RequestInputMonitoring() = 0;
  virtual void RequestMicrophone() = 0;
  virtual void RequestScreenRecording() = 0;
  virtual Consent ScreenRecording() = 0;
  virtual windows::DipRect SelectionAnchor() = 0;
  virtual application::SelectionSource SelectionSource() = 0;
  virtual bootstrap::SettingsWindow SettingsWindow() = 0;

  // The callbacks run on the hook's or watch's own thread and must only hand work elsewhere.
  virtual support::Err StartHoldKeys(const std::vector<holdkey::HoldKey>& keys, HoldCallback callback) = 0;
  virtual support::Err StartSelectionWatch(std::function<void()> callback) = 0;
  // Both wait for their thread; harmless when nothing runs.
  virtual void StopHoldKey() = 0;
  virtual void StopSelectionWatch() = 0;

  // The capture devices in listed order (DEVICE_UNAVAILABLE when they cannot be listed).
  virtual support::Result<std::vector<ui::runtime::Device>> Devices() = 0;
};

// The microphone's permission source: the platform's answer at each start.
class PlatformPermission : public audio::Permission {
 public:
  explicit PlatformPermission(Platform& platform) : platform_(platform) {}
  bool MicrophoneAuthorized() override { return platform_.MicrophoneAuthorized(); }

 private:
  Platform& platform_;
};

// The input method's state word from the text service's observed state: "selected",
// "installed" (enabled), "pending" (registered) or "absent".
std::string InputMethodStateWord(const tsf::State& observed);

// A platform that answers every consent with one word and lists the given devices; records
// what it was asked. For tests of the shell (it builds no targets and no input method).
class FixedPlatform : public Platform {
 public:
  Consent microphone = kGranted, accessibility = kGranted, inputMonitoring = kGranted,
          screenRecording = kGranted;
  support::Result<std::vector<ui::runtime::Device>> devices = std::vector<ui::runtime::Device>{};
  std::atomic<int> deviceListings{0};
  std::vector<std::string> calls;  // "OpenMicrophoneSettings", "RequestMicrophone", ...

  Consent Accessibility() override { return accessibility; }
  std::string AppBundle() override { return ""; }
  Consent InputMonitoring() override { return inputMonitoring; }
  Consent Microphone() override { return microphone; }
  bool MicrophoneAuthorized() override { return microphone == kGranted; }
  std::unique_ptr<tsf::IME> NewInputMethod(std::function<support::Result<std::string>()>, std::function<void()>,
                                           std::function<void()>, const std::string&) override;
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override { return nullptr; }
  void OpenAccessibilitySettings() override { calls.push_back("OpenAccessibilitySettings"); }
  void OpenGuidePane(const std::string& pane) override { calls.push_back("OpenGuidePane " + pane); }
  void OpenMicrophoneSettings() override { calls.push_back("OpenMicrophoneSettings"); }
  support::Result<SelectedTextRead> ReadSelection() override { return SelectedTextRead{}; }
  void RequestAccessibility() override { calls.push_back("RequestAccessibility"); }
  void RequestInputMonitoring() override { calls.push_back("RequestInputMonitoring"); }
  void RequestMicrophone() override { calls.push_back("RequestMicrophone"); }
  void RequestScreenRecording() override { calls.push_back("RequestScreenRecording"); }
  Consent ScreenRecording() override { return screenRecording; }
  windows::DipRect SelectionAnchor() override { return {}; }
  application::SelectionSource SelectionSource() override { return {}; }
  bootstrap::SettingsWindow SettingsWindow() override { return {}; }
  support::Err StartHoldKeys(const std::vector<holdkey::HoldKey>&, HoldCallback) override { return nullptr; }
  support::Err StartSelectionWatch(std::function<void()>) override { return nullptr; }
  void StopHoldKey() override {}
  void StopSelectionWatch() override {}
  support::Result<std::vector<ui::runtime::Device>> Devices() override {
    ++deviceListings;
    return devices;
  }
};

}  // namespace tovami::bootstrap
