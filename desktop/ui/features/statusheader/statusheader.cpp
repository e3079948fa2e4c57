/*
 * Works out the one status worth showing and draws it as a chip between the product title and the
 * help button. `Status` holds all the rules and draws nothing; `Render` calls it in each frame and
 * animates from the last result to the new one.
 */
#include "desktop/ui/features/statusheader/statusheader.h"

#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::statusheader {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {
// Built once and shared, so the chip's fade and the dot's colour change take the same 0.12.
const tk::Motion& Fade() {
  static const tk::Motion m = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  return m;
}
}  // namespace

Shown Status(const runtime::State& state, const theme::Tokens& tokens) {
  const std::string& session = state.Dictation.State.Text();
  const std::string& model = state.Model.State;
  // Comes before the permission check, so a capture under way shows as listening even if the
  // microphone reads "denied".
  if (session == "capturing") return {runtime::Key(keys::StatusListening), true, tokens.Live};
  // Anything but "granted" counts as missing, the empty string included.
  if (state.Permissions.Microphone != "granted" || state.Permissions.Accessibility != "granted") {
    return {runtime::Key(keys::StatusPermission), true, tokens.Warning};
  }
  // A running session hides the model's state: "committing" with a failed model still shows as
  // transcribing.
  if (runtime::Active(state.Dictation)) return {runtime::Key(keys::StatusTranscribing), true, tokens.Muted};
  if (model == "provisioning" || model == "loading") {
    return {runtime::Key(keys::StatusPreparing), true, tokens.Muted};
  }
  if (model == "failed" || model == "unselected") {
    return {runtime::Key(keys::StatusModelFailed), true, tokens.Danger};
  }
  return {};
}

void Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const Shown status = Status(state, tokens);
  bool help = false;
  frame.Row().Gap(10).AlignItems(tk::Align::Center).Children([&] {
    // The mark bleeds 2 out at the top, left and bottom; the title starts on the cards' label column.
    kit::Mark(frame, 30).Margin({-2, 0, -2, -2});
    frame.Text(catalog.Text(keys::Title)).FontSize(15).FontWeight(600).SingleLine();
    frame.Box().Grow(1);
    if (status.shown) {
      // A fixed key keeps it the same chip when the status changes, so the colour blends instead
      // of restarting.
      frame.Key("status");
      tk::Element chip = frame.Row().Gap(6).AlignItems(tk::Align::Center);
      tk::Transition fade;
      fade.motion = Fade();
      chip.EnterExit(fade);
      chip.Children([&] {
        frame.Key("color");
        tk::Element dot = frame.Box().Size(6, 6).Radius(3);
        dot.Background(dot.AnimateColor("color", status.colour, Fade()));
        const std::string text = catalog.Text(status.text);
        frame.Text(text).FontSize(11.5f).FontWeight(500).TextColor(tokens.Muted).SingleLine().ContentTransition(text);
      });
    }
    frame.Key("feedback");
    tk::Element button = kit::IconButton(frame, "circle-help", catalog.Text(keys::FeedbackHelp), tokens);
    button.Size(22, 22).Margin({0, -4, 0, -2});
    help = button.Clicked();
  });
  // Sent after the row is complete, so nothing the action changes can affect a half-built row.
  if (help) actions.OpenFeedback();
}

}  // namespace tovami::ui::statusheader
