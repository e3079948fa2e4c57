/*
 * Keeps the global shortcut that opens the clipboard in step with the preferences, and asks for
 * consent in a small window before files are included. A request to include files goes from
 * SetClipboardFilesEnabled to that window, and on confirmation to SetClipboardFiles, which saves
 * before it changes anything else. Windows, shortcuts and saving are reached through hooks_.
 * Callbacks that may run later hold a weak pointer to life_ and do nothing once the object is
 * gone.
 */
#include "desktop/bootstrap/controllers/clipboard_consent.h"

#include <map>

#include "core/application/clipboard_service.h"

namespace tovami::bootstrap {

// Only the part after the last plus is translated: "ctrl+page_up" becomes "ctrl+PageUp". A name
// that is not in the table passes unchanged.
std::string ClipboardAccelerator(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"page_up", "PageUp"}, {"page_down", "PageDown"}, {"minus", "-"},          {"equal", "="},
      {"comma", ","},        {"period", "."},           {"slash", "/"},          {"semicolon", ";"},
      {"quote", "'"},        {"bracket_left", "["},     {"bracket_right", "]"},  {"backslash", "\\"},
      {"grave", "`"}};
  const auto plus = key.rfind('+');
  const std::string head = plus == std::string::npos ? "" : key.substr(0, plus + 1);
  const std::string last = plus == std::string::npos ? key : key.substr(plus + 1);
  auto it = names.find(last);
  return head + (it == names.end() ? last : it->second);
}

// Centres the window in the work area: 1920 by 1040 at 0,0 gives x 780 and y 420.
ScreenRect ConsentBounds(const ScreenRect& w) {
  return {w.x + (w.width - 360) / 2, w.y + (w.height - 200) / 2, 360, 200};
}

namespace {

bool IsSet(const std::string& key) { return !key.empty() && key != "off"; }

bool Collides(const application::Preferences& p, const std::string& key) {
  for (const auto* k : {&p.HoldKey, &p.SecondHoldKey, &p.TranslateKey})
    if (IsSet(*k) && *k == key) return true;
  return false;
}

}  // namespace

void ClipboardConsent::RegisterClipboardShortcut() {
  auto& state = *hooks_.state;
  // The old shortcut is released first, so repeated calls never hold two and a disabled clipboard
  // holds none.
  if (!shortcut_.empty()) {
    hooks_.unregisterShortcut(shortcut_);
    shortcut_.clear();
  }
  const auto& prefs = state.Preferences;
  if (!prefs.Clipboard.Enabled) {
    state.Clipboard.ShortcutFailed = false;
    return;
  }
  // While a hold key is being recorded the shortcut stays released; this method has to be called
  // again afterwards to bring it back.
  if (!state.Hold.Recording.empty()) return;
  // Assumed failed up front, so the early returns below need not set it.
  state.Clipboard.ShortcutFailed = true;
  const auto key = application::ClipboardShortcutKey("windows", prefs.Clipboard.Shortcut);
  if (!key.usable || Collides(prefs, key.text)) return;
  const std::string accelerator = ClipboardAccelerator(key.text);
  const bool registered = hooks_.registerShortcut(accelerator, [this, life = std::weak_ptr<bool>(life_)] {
    if (life.lock() && hooks_.state->Hold.Recording.empty()) hooks_.openClipboard();
  });
  if (!registered) return;
  shortcut_ = accelerator;
  state.Clipboard.ShortcutFailed = false;
  if (state.Clipboard.Error == "ClipboardShortcutFailed") state.Clipboard.Error.clear();
}

void ClipboardConsent::SetClipboardShortcut(const std::string& accelerator) {
  auto& state = *hooks_.state;
  const auto key = application::ClipboardShortcutKey("windows", accelerator);
  if (!key.usable || Collides(state.Preferences, key.text)) {
    state.Clipboard.Error = "ClipboardShortcutFailed";
    return;
  }
  hooks_.updatePreferences([&](application::Preferences& p) { p.Clipboard.Shortcut = accelerator; });
}

void ClipboardConsent::SetClipboardFilesEnabled(bool on) {
  const auto& prefs = hooks_.state->Preferences.Clipboard;
  if (!prefs.Enabled || hooks_.updateGate()) return;
  if (!on) {
    SetClipboardFiles(false);
  } else if (!prefs.FilesEnabled) {
    ShowClipboardAccess();
  }
}

void ClipboardConsent::ConfirmClipboardFiles() {
  // Checked again, because the clipboard may have been turned off or the gate closed while the
  // window was open.
  if (!window_ || !hooks_.state->Preferences.Clipboard.Enabled || hooks_.updateGate()) return;
  SetClipboardFiles(true);
}

void ClipboardConsent::ForgetWindow() {
  window_.reset();
  hooks_.state->Clipboard.FileConfirmation = false;
}

void ClipboardConsent::DismissClipboardAccess() {
  const bool open = window_ != nullptr;
  // Forgotten before it is closed, so the window's close callback no longer matches window_ and
  // does nothing.
  ForgetWindow();
  if (open) hooks_.closeConsentWindow();
}

void ClipboardConsent::OpenClipboardFileSettings() {
  hooks_.openGuidePane("files-and-folders");
  hooks_.state->Clipboard.Error = "ClipboardAccessReCopy";
}

bool ClipboardConsent::SetClipboardFiles(bool on) {
  auto& state = *hooks_.state;
  // Copied before the save, which may change the state, because configureClipboard takes the
  // earlier settings.
  const auto previous = state.Preferences.Clipboard;
  auto next = state.Preferences;
  next.Clipboard.FilesEnabled = on;
  if (!hooks_.savePreferences(next)) {
    state.Clipboard.Error = "ClipboardPreferencesSaveFailed";
    return false;
  }
  DismissClipboardAccess();
  state.Clipboard.Error.clear();
  hooks_.configureClipboard(previous);
  return true;
}

void ClipboardConsent::ShowClipboardAccess() {
  auto& state = *hooks_.state;
  if (!state.Preferences.Clipboard.Enabled || hooks_.updateGate()) return;
  DismissClipboardAccess();
  state.Clipboard.FileConfirmation = true;
  // Each opening gets its own object; callbacks compare it with window_, so late events from an
  // earlier window are ignored.
  auto w = std::make_shared<Window>();
  window_ = w;
  hooks_.createConsentWindow(hooks_.text("ClipboardFilesEnabled"), ConsentBounds(hooks_.workAreaNearPointer()),
                             [this, life = std::weak_ptr<bool>(life_), w] {
                               if (life.lock() && window_ == w) ForgetWindow();
                             });
  // Shown only once it has its content's height (apply), so it never appears at another size.
  hooks_.setConsentWindowOpacity(0);
}

void ClipboardConsent::ReportHeight(int height) {
  auto w = window_;
  // A repeated height still goes through until the window is revealed, because Apply reveals it on
  // a matching height.
  if (!w || (w->revealed && w->height == height)) return;
  hooks_.post([this, life = std::weak_ptr<bool>(life_), w, height] {
    if (life.lock() && window_ == w) Apply(w, height);
  });
}

void ClipboardConsent::Apply(const std::shared_ptr<Window>& w, int height) {
  if (height <= 0) return;
  w->height = height;
  ScreenRect b = hooks_.consentWindowBounds();
  // A differing height only resizes the window around its centre: from y 420 and height 200, a
  // report of 260 gives y 390. The next report finds the height equal and reveals the window.
  if (b.height != height) {
    b.y += (b.height - height) / 2;
    b.height = height;
    hooks_.setConsentWindowBounds(b);
  } else if (!w->revealed) {
    w->revealed = true;
    hooks_.setConsentWindowOpacity(1);
    hooks_.showConsentWindowInactive();
    hooks_.focusConsentWindow();
  }
}

}  // namespace tovami::bootstrap
