/*
 * Draws the version line that unlocks developer mode by repeated taps, the card with that mode's
 * switch, and the card that exports diagnostics. The widgets are rebuilt from `state`, which they
 * only read; changes leave through `actions` once the widgets concerned are built. The tap count
 * and the unlocked flag live in `DeveloperEntry`, so the same entry has to serve successive
 * frames.
 */
#include "desktop/ui/features/diagnostics/diagnostics.h"

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::diagnostics {

namespace tk = platform::ui;
namespace keys = copy::keys;

// The five seconds run from the first tap and do not slide. Nine taps within 4 s and a tenth at 6
// s leave the count at 1, because the late tap opens a new window; one at exactly 5 s still
// counts.
bool DeveloperEntry::Tap(support::TimePoint now) {
  if (!started || now - *started > std::chrono::seconds(5)) {
    started = now;
    taps = 0;
  }
  ++taps;
  if (taps < 10) return false;
  taps = 0;
  unlocked = true;
  return true;
}

void DeveloperEntry::Version(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                             const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  frame.Key("developer-entry");
  tk::Element row = frame.Button();
  row.AccessibleRole(tk::Role::Label).AccessibleName(catalog.Version(state.Version));
  row.Children([&] { frame.Text(catalog.Version(state.Version)).FontSize(11.5f).TextColor(tokens.Muted); });
  // `Tap` comes second so that only frames with a click add to the count.
  if (row.Clicked() && Tap(clock->Now())) {
    actions.UpdatePreferences([](application::Preferences& p) { p.DeveloperMode = true; });
  }
}

void DeveloperEntry::Card(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                          const theme::Tokens& tokens) {
  // `unlocked` keeps the card in place after the switch is turned off, so the mode can be turned
  // on again from it.
  if (!unlocked && !state.Preferences.DeveloperMode) return;
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  // The switch edits this copy, and a difference from the stored value below means the user
  // flipped it.
  bool on = state.Preferences.DeveloperMode;
  kit::Card(frame, tokens).Children([&] {
    kit::Row(frame, catalog.Text(keys::DeveloperMode), catalog.Text(keys::DeveloperModeDetail), tokens, [&] {
      frame.Key("developer-mode");
      frame.Switch(on, catalog.Text(keys::DeveloperMode));
    });
  });
  if (on != state.Preferences.DeveloperMode) {
    actions.UpdatePreferences([on](application::Preferences& p) { p.DeveloperMode = on; });
  }
}

void Card(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const std::string& phase = state.Diagnostics.Phase;
  std::string_view detail;
  if (phase == "saved") detail = keys::DiagnosticsSaved;
  if (phase == "failed") detail = runtime::DiagnosticsFailedKey(state.Diagnostics);
  const bool exporting = phase == "exporting";
  bool clicked = false;
  // Both row variants take this builder, and one of them runs per frame, so the key appears once.
  // It is disabled during an export, so a second one can't be started from here.
  const kit::Content button = [&] {
    frame.Key("export-diagnostics");
    clicked = kit::Button(frame, kit::KindPlain, catalog.Text(exporting ? keys::DiagnosticsExporting : keys::DiagnosticsExport),
                          !exporting, tokens)
                  .Clicked();
  };
  kit::Card(frame, tokens).Children([&] {
    if (!detail.empty()) {
      kit::Row(frame, catalog.Text(keys::DiagnosticsTitle), catalog.Text(detail), tokens, button);
    } else {
      kit::TipRow(frame, catalog.Text(keys::DiagnosticsTitle), catalog.Text(keys::DiagnosticsDetail), tokens, button);
    }
  });
  if (clicked) actions.ExportDiagnostics();
}

}  // namespace tovami::ui::diagnostics
