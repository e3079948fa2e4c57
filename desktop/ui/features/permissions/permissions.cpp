/*
 * Shows the state of the microphone and accessibility permissions, offers the button that fits
 * each state, and draws the guide for the system settings. Status and Request both read the
 * consent through ConsentOf and sort it with Blocked, so the line and the button agree on what
 * counts as refused. Guide picks its message by pane and adds AppTile where the user has to drag
 * the app. Consents are compared as plain strings, and user choices leave through
 * runtime::Actions.
 */
#include "desktop/ui/features/permissions/permissions.h"

#include <string>
#include <vector>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::permissions {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {
// A kind other than kMicrophone reads the accessibility consent, so a third kind would need a
// branch of its own here and in Request. The result refers into state and lives no longer than it.
const runtime::Consent& ConsentOf(const runtime::State& state, Kind kind) {
  return kind == kMicrophone ? state.Permissions.Microphone : state.Permissions.Accessibility;
}
bool Blocked(const runtime::Consent& c) { return c == "denied" || c == "restricted"; }
}  // namespace

bool Missing(const runtime::State& state) {
  return state.Permissions.Microphone != "granted" || state.Permissions.Accessibility != "granted";
}

// A consent that is neither granted nor blocked, including an empty one, is shown as undetermined.
void Status(tk::Frame& frame, const runtime::State& state, runtime::Actions&, Kind kind, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const runtime::Consent& consent = ConsentOf(state, kind);
  if (consent == "granted") {
    kit::Status(frame, "circle-check", catalog.Text(keys::StatusGranted), tokens.Success, tokens);
  } else if (Blocked(consent)) {
    kit::Status(frame, "triangle-alert", catalog.Text(keys::StatusDenied), tokens.Danger, tokens);
  } else {
    kit::Status(frame, "info", catalog.Text(keys::StatusUndetermined), tokens.Muted, tokens);
  }
}

void Request(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, Kind kind,
             std::string_view label, bool primary, const theme::Tokens& tokens) {
  const runtime::Consent& consent = ConsentOf(state, kind);
  if (consent == "granted") return;
  const bool blocked = Blocked(consent);
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  // A blocked permission replaces the caller's label, because its button opens the settings
  // instead of asking.
  const std::string text = blocked ? catalog.Text(keys::OpenSettings) : std::string(label);
  // The kind serves as the key, so the buttons for both permissions can share a parent without
  // clashing.
  frame.Key(kind);
  if (!kit::Button(frame, primary ? kit::KindPrimary : kit::KindPlain, text, true, tokens).Clicked()) return;
  if (kind == kMicrophone) {
    blocked ? actions.OpenMicrophoneSettings() : actions.RequestMicrophone();
  } else {
    blocked ? actions.OpenAccessibilitySettings() : actions.RequestAccessibility();
  }
}

void AppTile(tk::Frame& frame, const copy::Catalog& catalog, const runtime::Guide& guide, const theme::Tokens& tokens) {
  static const tk::Motion fade = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  frame.Key("app");
  tk::Element tile = frame.Row().Height(48).Padding({0, 12, 0, 8}).Gap(10).AlignItems(tk::Align::Center);
  tile.Radius(4).Border(1, tokens.CardBorder).AccessibleName(catalog.Text(keys::Title));
  std::vector<std::string> uris;
  // Without an app URI the tile is still drawn, but its drag source gets an empty list.
  if (!guide.App.empty()) uris.push_back(guide.App);
  frame.DragSource(tile, uris);
  // The half-strength accent is blended over the canvas colour first, so the hover colour is
  // animated as a finished background.
  const tk::Color face = tile.Hovered() ? kit::Over(tk::AlphaScale(tokens.AccentSoft, 0.5f), tokens.Canvas) : tokens.Canvas;
  tile.Background(tile.AnimateColor("face", face, fade));
  tile.Children([&] {
    kit::Mark(frame, 32);
    frame.Text(catalog.Text(keys::Title)).FontSize(13).FontWeight(500).Grow(1).Shrink(1).SingleLine();
    frame.Icon(icons::Get("grip-vertical"), 14).TextColor(tokens.Faint);
  });
}

void Guide(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const runtime::Guide& guide = state.Guide;
  if (guide.Pane.empty()) return;
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  // Panes not named here are treated as lists to drag into, so "accessibility" and
  // "input-monitoring" both get the tile.
  const bool drag = guide.Pane != "microphone" && guide.Pane != "screen-recording";
  const std::string_view message = guide.Pane == "microphone"          ? keys::GuideMicrophone
                                   : guide.Pane == "screen-recording" ? keys::GuideScreenRecording
                                                                      : keys::GuideDrag;
  // Stays empty for panes without dragging, and the callout is then drawn without a tile.
  kit::Content tile;
  if (drag) tile = [&] { AppTile(frame, catalog, guide, tokens); };
  // The Shown count identifies the callout, so its parts sit under paths such as "3/close", and a
  // new count makes the entrance play again.
  kit::Callout(frame, guide.Shown, "arrow-up", catalog.Text(message), catalog.Text(keys::GuideClose),
               [&] { actions.CloseGuide(); }, tile, tokens);
}

}  // namespace tovami::ui::permissions
