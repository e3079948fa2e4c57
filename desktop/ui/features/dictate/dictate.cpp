/*
 * Builds the dictation button from the session state, the model state and the preferences, and
 * turns a click into `ToggleDictation`. `Enabled` and `Listening` are read once before the
 * button's content is built, so its label, icon and style agree within a frame.
 */
#include "desktop/ui/features/dictate/dictate.h"

#include <string>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/marks.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::dictate {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {
bool Listening(const runtime::State& state) { return state.Dictation.State.Text() == "capturing"; }
}  // namespace

bool Enabled(const runtime::State& state) {
  // Capturing is an active step too, but there the button has to stay usable to stop it;
  // `preparing`, for one, is active without listening and so disables it.
  const bool busy = runtime::Active(state.Dictation) && !Listening(state);
  return !busy && state.Model.State == "ready";
}

void Toggle(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const bool listening = Listening(state);
  const bool enabled = Enabled(state);
  frame.Key("dictate");
  tk::Element b = frame.Button();
  // The tray panel's cards set their icon and label 12 in from their edge, and so does the button.
  b.Height(40).Padding({0, 12}).Gap(10).AlignItems(tk::Align::Center).Radius(10).Disabled(!enabled);
  const std::string text = catalog.Text(listening ? keys::StopDictate : keys::StartDictate);
  b.AccessibleName(text);
  kit::Style(frame, b, listening ? kit::KindLive : kit::KindPrimary, enabled, tokens);
  b.Children([&] {
    if (listening) {
      frame.Key("levels");
      // Five bars, 3 wide with gaps of 2, make 5 * 3 + 4 * 2 = 23 across and at most 16 high.
      kit::LevelBars(frame, state.Dictation.Levels, 5, 3, 16, 2, tokens.OnFill);
    } else {
      frame.Icon(icons::Get("mic"), 16);
    }
    frame.Text(text).FontSize(13).FontWeight(600).SingleLine().ContentTransition(text);
    // Takes the free width, which pushes the key cap to the right end.
    frame.Box().Grow(1);
    // Key names follow the PC keyboard on every platform.
    frame.Key("kbd");
    kit::Kbd(frame, holdkey::Legend(state.Preferences.HoldKey, "windows"), false, tokens);
  });
  if (b.Clicked()) actions.ToggleDictation();
}

}  // namespace tovami::ui::dictate
