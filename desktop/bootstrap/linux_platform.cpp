#include "desktop/bootstrap/linux_platform.h"

#include <utility>

#include "core/domain/errors.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/fcitx/addon.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/infrastructure/windows/hold_hook.h"
#include "desktop/infrastructure/windows/selection.h"
#include "platform/child_process.h"
#include "platform/desktop/consents.h"
#include "platform/desktop/desktop.h"
#include "platform/url_launch.h"

namespace tovami::bootstrap {

bool ClipboardDelivery(const std::string& word) { return word == "clipboard"; }

LinuxPlatform::LinuxPlatform(Options options) : o_(std::move(options)) {}
LinuxPlatform::~LinuxPlatform() = default;

Consent LinuxPlatform::Accessibility() {
  auto enabled = platform::desktop::AccessibilityEnabled();
  // Not enabled yet: the request can enable it, so the user has not decided.
  return enabled && *enabled ? kGranted : "undetermined";
}

Consent LinuxPlatform::InputMonitoring() {
  std::lock_guard lock(mu_);
  if (!xinput_) {
    auto present = platform::desktop::InputExtension22(o_.Display);
    if (!present) return "undetermined";  // no display yet: asked again next time
    xinput_ = *present;
  }
  // Without the extension no consent can make the hook work.
  return *xinput_ ? kGranted : "restricted";
}

Consent LinuxPlatform::Microphone() { return MicrophoneAuthorized() ? kGranted : "denied"; }

bool LinuxPlatform::MicrophoneAuthorized() {
  // The desktop has no microphone permission of its own: only the sound server or the device
  // refusing this program denies it. No source, or no sound server, is a missing device, which
  // the capture's start tells as such.
  auto devices = audio::Devices();
  return devices || domain::CodeOf(devices.error()) != domain::ErrorCode::kPermissionDenied;
}

std::unique_ptr<tsf::IME> LinuxPlatform::NewInputMethod(std::function<support::Result<std::string>()> resources,
                                                        std::function<void()> leave, std::function<void()> dictate,
                                                        const std::string& installed_root) {
  tsf::IMEOptions options;
  options.InstalledRoot = installed_root;
  options.Resources = std::move(resources);
  options.OnLeave = std::move(leave);
  options.OnDictate = std::move(dictate);
  // Without the registration program among the resources, the text service is the user's own
  // Fcitx 5 input method when the resources hold its addon; its clients are trusted in the
  // user's Fcitx data folder.
  tsf::IME probe(options);
  if (!probe.PayloadFolder()) {
    fcitx::AddonOptions o;
    o.Resources = options.Resources;
    auto addon = std::make_shared<fcitx::Addon>(std::move(o));
    auto root = addon->Root();
    if (addon->PayloadFolder() && root) {
      if (options.InstalledRoot.empty()) options.InstalledRoot = *root;
      options.InstalledOwner = fcitx::Addon::Owner();
      tsf::UserInstall user;
      user.Folder = [addon] { return addon->PayloadFolder(); };
      user.Build = [addon] { return addon->PayloadBuild(); };
      user.Query = [addon]() -> support::Result<tsf::State> {
        const fcitx::Status s = addon->Query();
        tsf::State state;
        state.Registered = s.Installed;
        state.Enabled = s.Enabled;
        state.Selected = s.Selected;
        state.Build = s.Build;
        // A new build is taken only by starting the daemon again: never unattended while it is
        // the input method in use.
        state.Loader = false;
        return state;
      };
      options.UserInstall = std::move(user);
    }
  }
  return std::make_unique<tsf::IME>(std::move(options));
}

std::shared_ptr<windows::Targets> LinuxPlatform::NewTargets(DeliveryGetter delivery, TargetGates gates) {
  auto d = Desktop();
  if (!d) return nullptr;
  windows::Targets::Options options;
  options.desktop = *d;
  options.delivery = [delivery = std::move(delivery)] {
    return delivery && ClipboardDelivery(delivery()) ? windows::Delivery::Clipboard : windows::Delivery::Automatic;
  };
  // The site and the cursor gates are not used by these targets.
  options.read_screen = std::move(gates.Screen);
  options.paster = o_.Paster;
  options.reader = o_.Reader;
  return std::make_shared<windows::Targets>(std::move(options));
}

void LinuxPlatform::OpenMicrophoneSettings() {
  auto program = platform::ResolveProgram("pavucontrol");
  if (!program) return;
  // Its input tab.
  (void)platform::StartDetached(*program, {"--tab=4"});
}

support::Result<SelectedTextRead> LinuxPlatform::ReadSelection() {
  auto d = Desktop();
  if (!d) return tl::unexpected(d.error());
  auto read = windows::ReadSelectedText(**d);
  if (!read) return tl::unexpected(read.error());
  SelectedTextRead out;
  out.Secure = read->secure;
  if (!out.Secure) out.Text = std::move(read->text);
  return out;
}

void LinuxPlatform::RequestAccessibility() { (void)platform::desktop::EnableAccessibility(); }

windows::DipRect LinuxPlatform::SelectionAnchor() {
  auto d = Desktop();
  if (!d) return {};
  return windows::SelectedTextAnchor(**d);
}

support::Err LinuxPlatform::StartHoldKeys(const std::vector<holdkey::HoldKey>& keys, HoldCallback callback) {
  return windows::StartHoldKeys(keys, std::move(callback));
}

support::Err LinuxPlatform::StartSelectionWatch(std::function<void()> callback) {
  return windows::StartSelectionWatch(std::move(callback), o_.Display);
}

void LinuxPlatform::StopHoldKey() { windows::StopHold(); }
void LinuxPlatform::StopSelectionWatch() { windows::StopSelectionWatch(); }

support::Result<std::vector<ui::runtime::Device>> LinuxPlatform::Devices() {
  auto listed = audio::Devices();
  if (!listed) return tl::unexpected(listed.error());
  std::vector<ui::runtime::Device> out;
  out.reserve(listed->size());
  for (auto& d : *listed) out.push_back({std::move(d.ID), std::move(d.Name), d.Default});
  return out;
}

support::Result<std::shared_ptr<platform::desktop::Desktop>> LinuxPlatform::Desktop() {
  std::lock_guard lock(mu_);
  if (o_.Desktop) return o_.Desktop;
  auto opened = platform::desktop::OpenDesktop(o_.Display);
  if (!opened) return tl::unexpected(opened.error());
  o_.Desktop = *opened;
  return o_.Desktop;
}

}  // namespace tovami::bootstrap
