/*
 * Draws the software update interface from `State.Update`: a settings card, a reminder and the
 * text of a short notice. The phase string decides the title, the detail and which button appears.
 * Nothing here writes the state; clicks and switches call `Actions`, and the picture changes when
 * a later frame reads a changed state. The card puts the status row first and the preference
 * switches below it, while the reminder and the notice choose their own phases.
 */
#include "desktop/ui/features/update/update.h"

#include <algorithm>
#include <functional>

#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "desktop/ui/features/links/links.h"
#include "desktop/ui/shared/copy/copy.h"

namespace tovami::ui::update {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using copy::Catalog;

constexpr std::string_view kReleasePage = "https://tovami.app/releases/";

// Exact, case-sensitive comparison; an unknown phase matches no list.
bool Is(const std::string& phase, std::initializer_list<std::string_view> phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

// A status button keyed by its label text.
void Command(Frame& frame, int kind, const std::string& label, bool enabled, const std::function<void()>& run,
             Tokens tokens) {
  // The key follows the label, so a button whose text changes, such as from check to checking,
  // counts as a different element. `run` may be empty, as it is for the disabled checking button.
  frame.Key(label);
  if (kit::Button(frame, kind, label, enabled, tokens).Clicked() && run) run();
}

// Stands in for the usual status row while a restart is waiting, and offers only its cancellation.
void RestartQueued(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = copy::For(state.Preferences.UILanguage);
  kit::Row(frame, c.Text(keys::UpdateRestartQueued), c.Text(keys::UpdateRestartQueuedDetail), tokens, [&] {
    frame.Key("cancel-restart");
    if (kit::Button(frame, kit::KindPlain, c.Text(keys::UpdateCancelRestart), true, tokens).Clicked()) {
      actions.CancelUpdateRestart();
    }
  });
}

void Progress(Frame& frame, const State& state, Tokens tokens, const Catalog& c) {
  const auto& u = state.Update;
  frame.Column().Padding({12, 16}).Gap(8).Children([&] {
    frame.Text(c.UpdateAvailable(u.Version)).FontSize(13).FontWeight(500);
    // A negative fraction stands for an unknown total, which also avoids dividing by zero; the
    // byte counts are then left out too.
    float fraction = -1;
    if (u.Total > 0) {
      // Dividing as double keeps the fraction: 3 of 4 gives 0.75. A count above the total is held
      // at 1.
      fraction = std::min(1.0f, static_cast<float>(static_cast<double>(u.Downloaded) / static_cast<double>(u.Total)));
    }
    frame.Key("update-bar");
    frame.Progress(fraction).AccessibleName(c.Text(keys::UpdateDownloading));
    frame.Row().AlignItems(tk::Align::Center).Children([&] {
      frame.Text(c.Text(keys::UpdateDownloading)).FontSize(11.5f).TextColor(tokens.Muted);
      frame.Box().Grow(1);
      if (u.Total > 0) {
        frame.Text(c.Progress(u.Downloaded, u.Total)).FontSize(11.5f).TextColor(tokens.Muted).Features({"tnum"});
      }
    });
  });
}

// Picks a title, a detail and a control for the phase, then draws them as one row. A queued
// restart and a running download have layouts of their own and return early. The queued restart is
// tested first because its phases, ready and staged, would otherwise show the restart button.
void Status(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = copy::For(state.Preferences.UILanguage);
  const auto& u = state.Update;
  const std::string& phase = u.Phase;
  if (Is(phase, {"ready", "staged"}) && u.RestartQueued) {
    RestartQueued(frame, state, actions, tokens);
    return;
  }
  if (phase == "downloading") {
    Progress(frame, state, tokens, c);
    return;
  }
  const std::string available = c.UpdateAvailable(u.Version);
  // The failure rows use this so that they name a version only when there is one.
  const std::string known = u.Version.empty() ? "" : available;
  auto check = [&] { Command(frame, kit::KindPlain, c.Text(keys::UpdateCheck), true, [&] { actions.CheckForUpdates(); }, tokens); };
  auto restart = [&] {
    Command(frame, kit::KindPrimary, c.Text(keys::UpdateRestart), true, [&] { actions.RestartToUpdate(); }, tokens);
  };
  std::string title = c.Text(keys::AboutUpdates), detail;
  // These defaults also serve phases not listed below: the general updates title with a check
  // button. A branch replaces only what differs, so "current" changes the title and keeps the
  // button.
  kit::Content control = check;
  if (phase == "ready") {
    title = c.Text(keys::UpdateReady), detail = available, control = restart;
  } else if (phase == "staged") {
    title = c.Text(keys::UpdateStaged), detail = available, control = restart;
  } else if (phase == "current") {
    title = c.Text(keys::UpdateCurrent);
  } else if (phase == "applying") {
    // An empty control leaves the row without a button, so nothing can be started while the update
    // is applied.
    title = c.Text(keys::UpdateApplying), detail = c.Text(keys::UpdateApplyingDetail), control = {};
  } else if (phase == "checking") {
    control = [&] { Command(frame, kit::KindPlain, c.Text(keys::UpdateChecking), false, {}, tokens); };
  } else if (phase == "available") {
    title = available;
    control = [&] {
      frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
        // The link appears only when the version yields an address; the install button does not
        // depend on it.
        const std::string address = ReleaseNotesAddress(u.Version);
        if (!address.empty()) {
          frame.Key("release-notes");
          if (frame.Link(c.Text(keys::UpdateNotes)).FontSize(11.5f).Clicked()) links::Open(address);
        }
        Command(frame, kit::KindPrimary, c.Text(keys::UpdateInstall), true, [&] { actions.InstallUpdate(); }, tokens);
      });
    };
  } else if (phase == "no-release") {
    title = c.Text(keys::UpdateNoRelease);
  } else if (phase == "unsupported") {
    detail = c.Text(keys::UpdateUnsupported), control = {};
  } else if (phase == "check-failed") {
    title = c.Text(keys::UpdateCheckFailed), detail = known;
  } else if (phase == "prepare-failed") {
    title = c.Text(keys::UpdatePrepareFailed), detail = known;
    // Retry repeats the step that failed: here the install, and after a failed restart the
    // restart.
    control = [&] { Command(frame, kit::KindPlain, c.Text(keys::Retry), true, [&] { actions.InstallUpdate(); }, tokens); };
  } else if (phase == "restart-failed") {
    title = c.Text(keys::UpdateRestartFailed), detail = c.Text(keys::UpdateRestartFailedDetail);
    control = [&] { Command(frame, kit::KindPlain, c.Text(keys::Retry), true, [&] { actions.RestartToUpdate(); }, tokens); };
  } else if (phase == "recovery-failed") {
    title = c.Text(keys::UpdateRecoveryRequired), detail = c.Text(keys::UpdateRecoveryDetail);
    control = [&] { Command(frame, kit::KindPlain, c.Text(keys::Quit), true, [&] { actions.Quit(); }, tokens); };
  }
  frame.Key("update-status");
  kit::Row(frame, title, detail, tokens, control);
}

// Draws a switch from the saved value and reports a flip through `changed`. The local `on` is what
// the toolkit may flip, and a difference from `saved` means the user switched it in this frame.
void Toggle(Frame& frame, std::string key, bool saved, const std::string& label, bool enabled,
            const std::function<void(bool)>& changed) {
  bool on = saved;
  frame.Key(std::move(key));
  tk::Element sw = frame.Switch(on, "");
  // The switch is shown with the saved value, so a flip stays visible only once the state holds
  // it.
  sw.AccessibleName(label).Checked(saved).Disabled(!enabled);
  if (on != saved && enabled) changed(on);
}

}  // namespace

// Returns an empty string for text that is not a version, and callers take that as no link. For an
// accepted "2.1.0" the address ends in "v2.1.0".
std::string ReleaseNotesAddress(const std::string& version) {
  if (!whatsnew::IsVersion(version)) return "";
  return std::string(kReleasePage) + "v" + version;
}

void Card(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = copy::For(state.Preferences.UILanguage);
  const auto& u = state.Update;
  const auto& prefs = state.Preferences;
  kit::Card(frame, tokens).Children([&] {
    Status(frame, state, actions, tokens);
    // Independent of the phase, so this warning can appear beneath any status row.
    if (u.StateError) {
      frame.Key("update-state-failed");
      kit::Notice(frame, c.Text(keys::UpdateStateFailed), tokens.Warning, tokens, {}).Padding({0, 16, 10, 16});
    }
    // Leaves only the lambda that fills the card: the status stays and the three switches are
    // dropped.
    if (Is(u.Phase, {"unsupported", "recovery-failed"})) return;
    // The first two switches share one condition, and the prerelease switch adds more. While
    // "downloading", the first two work and prerelease is locked; in "ready" all three are locked;
    // in "staged" all three work unless a restart is queued, which locks prerelease alone.
    const bool automatic = !Is(u.Phase, {"applying", "ready", "restart-failed"});
    const bool prerelease = automatic && !Is(u.Phase, {"checking", "downloading"}) && !u.RestartQueued;
    using P = application::Preferences;
    // Builds the handler for one boolean preference from a pointer to its member. The mutator
    // holds the member and the new value by copy and sets that field alone, leaving the other
    // preferences as they are.
    auto set = [&](bool P::*field) {
      return [&actions, field](bool on) { actions.UpdatePreferences([field, on](P& p) { p.*field = on; }); };
    };
    kit::Divider(frame, tokens);
    const std::string auto_label = c.Text(keys::UpdateAuto);
    kit::TipRow(frame, auto_label, c.Text(keys::UpdateAutoDetail), tokens, [&] {
      Toggle(frame, "auto-update", prefs.CheckUpdates, auto_label, automatic, set(&P::CheckUpdates));
    });
    kit::Divider(frame, tokens);
    const std::string install_label = c.Text(keys::UpdateAutoInstall);
    kit::TipRow(frame, install_label, c.Text(keys::UpdateAutoInstallDetail), tokens, [&] {
      Toggle(frame, "auto-install-update", prefs.AutoInstallUpdates, install_label, automatic,
             set(&P::AutoInstallUpdates));
    });
    kit::Divider(frame, tokens);
    const std::string pre_label = c.Text(keys::UpdatePrerelease);
    kit::Row(frame, pre_label, "", tokens, [&] {
      Toggle(frame, "prerelease-updates", prefs.AllowPrereleaseUpdates, pre_label, prerelease,
             set(&P::AllowPrereleaseUpdates));
    });
  });
}

// The flag tells whether to show the notice; when it is false the text is empty. Failed phases
// count only with a known version, since the text names it. A failed check is never shown here.
std::pair<std::string, bool> Notice(const State& state, Actions& /*actions*/) {
  const auto& u = state.Update;
  const bool shown = Is(u.Phase, {"ready", "staged", "applying", "available", "downloading"}) ||
                     (Is(u.Phase, {"prepare-failed", "restart-failed", "recovery-failed"}) && !u.Version.empty());
  if (!shown) return {"", false};
  return {copy::For(state.Preferences.UILanguage).UpdateTo(u.Version), true};
}

void Reminder(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const auto& u = state.Update;
  // Draws nothing unless the flag is set and the phase has something to offer, so a flag left on
  // during "downloading" gives an empty frame.
  if (!u.ReminderVisible || !Is(u.Phase, {"available", "staged", "ready"})) return;
  const Catalog c = copy::For(state.Preferences.UILanguage);
  // The last branch can only be "available", because the check above let just three phases
  // through.
  std::string text = u.Phase == "staged"  ? c.UpdateDownloaded(u.Version)
                     : u.Phase == "ready" ? c.UpdateReadyVersion(u.Version)
                                          : c.UpdateAvailable(u.Version);
  frame.Column().Fill().Padding(16).Gap(12).Radius(14).Background(tokens.Card).Children([&] {
    frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
      kit::Mark(frame, 28);
      frame.Text(text).FontSize(13).Grow(1).Shrink(1);
      frame.Key("dismiss-update");
      if (kit::IconButton(frame, "x", c.Text(keys::UpdateDismiss), tokens).Clicked()) actions.DismissUpdateReminder();
    });
    frame.Row().Gap(8).JustifyContent(tk::Justify::End).Children([&] {
      frame.Key("later-update");
      // The element is kept because both the tooltip and the click test need it.
      tk::Element later = kit::Button(frame, kit::KindFlat, c.Text(keys::UpdateLater), true, tokens);
      kit::Tooltip(frame, later, c.Text(keys::UpdateLaterDetail), tokens);
      if (later.Clicked()) actions.LaterUpdate();
      frame.Key("view-update");
      if (kit::Button(frame, kit::KindPlain, c.Text(keys::UpdateView), true, tokens).Clicked()) actions.OpenUpdate();
    });
  });
}

}  // namespace tovami::ui::update
