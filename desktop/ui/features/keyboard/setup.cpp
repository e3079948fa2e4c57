/*
 * Turns the input method's runtime state into one card: Shown gives the title, StatusKey the
 * detail text, and the state flags pick the buttons. A click in Source calls a runtime action, and
 * card.Error keeps just a refusal to start; progress and later failures come back through
 * runtime::State, which is read here and not written. SettingsOffered rules the button below the
 * card, and Guide draws a separate callout from the same state.
 */
#include "desktop/ui/features/keyboard/setup.h"

#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::keyboard {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

// Pending counts as present but discovering does not, so an update flag has no effect until
// discovery has ended.
bool Present(const runtime::InputMethodState& s) { return s == "installed" || s == "selected" || s == "pending"; }

}  // namespace

bool UpdateOffered(const runtime::State& state) { return state.InputMethodUpdate && Present(state.InputMethod); }

std::string_view StatusKey(const runtime::State& state) {
  const runtime::InputMethodState& im = state.InputMethod;
  // A value outside this list, an empty one included, reads as unsupported.
  std::string_view key = im == "absent"        ? keys::IMEAbsent
                         : im == "pending"     ? keys::IMEPending
                         : im == "installed"   ? keys::IMEInstalled
                         : im == "selected"    ? keys::IMESelected
                         : im == "discovering" ? keys::IMEDiscovering
                                               : keys::IMEUnsupported;
  // The assignments from here on override each other in order. Installed with an update reads
  // IMEUpdateAvailable; once the update has failed it reads IMEInstalled again.
  if (UpdateOffered(state) && !state.InputMethodUpdateFailed && im != "pending") key = keys::IMEUpdateAvailable;
  if (state.InputMethodActivating) key = keys::IMEActivating;
  // Linux installs into the user's own Fcitx 5 without a prompt and turns on in its profile.
  const bool on_linux = state.Platform.rfind("linux-", 0) == 0;
  // Absent overrides even activation, while pending gives way to it: pending and activating stays
  // IMEActivating.
  if (im == "absent")
    key = on_linux ? keys::IMELinuxInstallHint : keys::IMEWindowsInstallHint;
  else if (im == "pending" && !state.InputMethodActivating)
    key = on_linux ? keys::IMELinuxPending : keys::IMEWindowsPending;
  return key;
}

// A key with no form for the platform comes back as it is, so the result may point into the
// caller's string and must not outlive it.
std::string_view Shown(const runtime::State& state, std::string_view key) {
  // Linux's input method is the user's Fcitx 5: its failures say what to do there.
  if (state.Platform.rfind("linux-", 0) == 0) {
    if (key == keys::IMEDiscoveryFailed) return keys::IMELinuxDiscoveryFailed;
    if (key == keys::IMEEnableFailed) return keys::IMELinuxEnableFailed;
    if (key == keys::IMESelectFailed) return keys::IMELinuxSelectFailed;
    if (key == keys::IMEConnectionFailed) return keys::IMELinuxConnectionFailed;
    if (key == keys::IMESettingsFailed) return keys::IMELinuxSettingsFailed;
    if (key == keys::IMERemovePending) return keys::IMELinuxRemovePending;
    if (key == keys::IMEObservationFailed) return keys::IMELinuxObservationFailed;
    return key;
  }
  if (!runtime::UsesWindowsTexts(state.Platform)) return key;
  if (key == keys::IMEName) return keys::IMEWindowsName;
  if (key == keys::IMESettingsFailed) return keys::IMEWindowsSettingsFailed;
  if (key == keys::IMEDiscoveryFailed) return keys::IMEWindowsDiscoveryFailed;
  if (key == keys::IMEEnableFailed) return keys::IMEWindowsEnableFailed;
  return key;
}

bool SettingsOffered(const runtime::State& state) {
  if (state.Platform.rfind("linux-", 0) == 0) return false;
  if (state.InputMethodInstalling || state.InputMethodActivating || state.InputMethodRemoving) return false;
  const runtime::InputMethodState& im = state.InputMethod;
  // Selected gets the button just while a removal is pending.
  return im == "discovering" || im == "pending" || im == "installed" ||
         state.InputMethodError == keys::IMERemovePending;
}

void Source(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, State& card,
            kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const runtime::InputMethodState& im = state.InputMethod;
  const bool update = UpdateOffered(state);
  // An operation button: clears the card's error, starts the action, keeps its error if it
  // could not start.
  const auto operation = [&](std::string key, int kind, std::string_view label, std::string_view failure,
                             support::Err (runtime::Actions::*start)()) {
    frame.Key(std::move(key));
    if (!kit::Button(frame, kind, c.Text(label), true, tokens).Clicked()) return;
    // Cleared before the start, so a retry that starts uncovers the runtime's own error again.
    card.Error.clear();
    // A set Err means the action did not start; the card keeps the copy key in failure, not the
    // Err.
    if ((actions.*start)()) card.Error = std::string(failure);
    // The status text was chosen before this click was handled, so a state changed by the action
    // needs another frame to show.
    frame.RequestFrame();
  };
  frame.Column().Gap(8).Children([&] {
    kit::Card(frame, tokens).Children([&] {
      kit::Row(frame, c.Text(Shown(state, keys::IMEName)), c.Text(StatusKey(state)), tokens, [&] {
        frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
          // Order is precedence: a running removal, installation or activation hides the buttons
          // that the state would otherwise offer.
          if (state.InputMethodRemoving) {
            frame.Key("removing");
            kit::Button(frame, kit::KindPlain, c.Text(keys::IMERemoving), false, tokens);
          } else if (state.InputMethodInstalling) {
            frame.Key("installing");
            kit::Button(frame, kit::KindPlain, c.Text(keys::IMEInstalling), false, tokens);
          } else if (state.InputMethodActivating) {
            frame.Key("cancel-setup");
            if (kit::Button(frame, kit::KindPlain, c.Text(keys::IMECancelSetup), true, tokens).Clicked()) {
              actions.CancelInputMethodSetup();
            }
          } else if (im == "absent") {
            operation("install", kit::KindPlain, keys::IMEInstall, keys::IMEFailed,
                      &runtime::Actions::InstallInputMethod);
          } else if (Present(im) || im == "discovering") {
            // An update on offer shows in the status text alone; its button appears after a failed
            // update or while pending.
            if (update && (state.InputMethodUpdateFailed || im == "pending")) {
              operation("update", kit::KindPrimary, keys::IMEUpdate, keys::IMEFailed,
                        &runtime::Actions::InstallInputMethod);
            }
            // A selected input method gets this button only if an error is set: selected with
            // IMESelectFailed shows activate, labelled IMEEnable.
            if (!update && (im != "selected" || !state.InputMethodError.empty())) {
              operation("activate", kit::KindPrimary, im == "installed" ? keys::IMESelect : keys::IMEEnable,
                        keys::IMEFailed, &runtime::Actions::ActivateInputMethod);
            }
            operation("remove", kit::KindPlain, keys::IMERemove, keys::IMERemoveFailed,
                      &runtime::Actions::RemoveInputMethod);
          }
        });
      });
    });
    if (SettingsOffered(state)) {
      frame.Row().Children([&] {
        operation("setup", kit::KindFlat, keys::IMESetup, keys::IMESettingsFailed,
                  &runtime::Actions::OpenInputMethodSettings);
      });
    }
    // The card's error hides the runtime's, so one notice is drawn at most.
    const runtime::Key& error = !card.Error.empty() ? card.Error : state.InputMethodError;
    if (!error.empty()) kit::Notice(frame, c.Text(Shown(state, error)), tokens.Danger, tokens, {});
  });
}

// Absent must count as supported, or the card that installs it would not be listed.
bool Supported(const runtime::State& state) { return state.InputMethod != "unsupported"; }

void Guide(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // Guide.Shown identifies the callout, so a new number makes it start afresh.
  kit::Callout(
      frame, state.Guide.Shown, "arrow-up", c.Text(keys::GuideKeyboardTitle), c.Text(keys::GuideClose),
      [&] { actions.CloseGuide(); },
      [&] {
        frame.Text(c.Text(keys::GuideKeyboardAdd))
            .FontSize(11.5f)
            .LineHeight(18)
            .TextColor(tokens.Muted)
            .Margin({0, 0, 0, 28})
            .Shrink(1);
      },
      tokens);
}

}  // namespace tovami::ui::keyboard
