/*
 * Draws the scene card as a select whose trigger shows the scene polishing will use and whether it
 * was chosen or found automatically. Card first asks Shown, then takes domain::DecideScene's
 * answer for the target and the saved overrides. LookOf turns that scene into a name key and an
 * icon, for the trigger and for the popup's rows. Nothing is stored here: a changed choice goes
 * out through actions.ChooseScene, and the next drawing reads the state again.
 */
#include "desktop/ui/features/scene/scene.h"

#include <algorithm>
#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/select.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::scene {

namespace tk = platform::ui;
namespace keys = copy::keys;

Look LookOf(const domain::Scene& scene) {
  if (scene == domain::Scene::kWork) return {keys::SceneWork, "briefcase"};
  if (scene == domain::Scene::kEmail) return {keys::SceneEmail, "mail"};
  if (scene == domain::Scene::kPrompt) return {keys::ScenePrompt, "code"};
  if (scene == domain::Scene::kSearch) return {keys::SceneSearch, "search"};
  return {keys::SceneChat, "message-circle"};
}

// An "unsupported" local engine hides the card only while the engine is not "cloud".
bool Shown(const runtime::State& state) {
  const application::Preferences& p = state.Preferences;
  return state.SceneTarget.Known && p.Polish && p.MatchApp &&
         (p.PolishEngine == "cloud" || state.Polish.State != "unsupported");
}

// The bounds win over the room: 20 gives 56, 100 gives 90 and 900 gives 256.
float PopupHeight(float s) { return std::min(256.0f, std::max(56.0f, s - 10)); }

void Card(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  if (!Shown(state)) return;
  static const tk::Motion fade = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const runtime::SceneTarget& target = state.SceneTarget;
  const domain::SceneDecision decision = domain::DecideScene(target.Hints, state.Preferences.SceneOverrides);
  const bool user = decision.source == "user";
  // The empty scene stands for automatic, so a scene that was not the user's choice must not be
  // put here.
  domain::Scene value = user ? decision.scene : domain::Scene();
  const std::string subtitle = catalog.Text(user ? keys::SceneChosen : keys::SceneAutomatic);
  const std::string& place = target.Hints.Site.empty() ? target.AppName : target.Hints.Site;
  const Look look = LookOf(decision.scene);

  frame.Key("scene");
  auto parts = frame.SelectFor(value);
  tk::Element trigger = parts.Trigger();
  trigger.Height(48).Padding({0, 12}).Gap(10).AlignItems(tk::Align::Center).Radius(10).Border(1, tokens.Hairline);
  trigger.AccessibleRole(tk::Role::ComboBox).AccessibleName(catalog.Text(keys::SceneCardLabel));
  kit::Press(trigger);
  const bool lit = trigger.Hovered() || parts.Open();
  trigger.Background(trigger.AnimateColor("face", lit ? tokens.AccentSoft : tk::kTransparent, fade));
  trigger.Children([&] {
    frame.Key("icon");
    frame.Icon(icons::Get(look.icon), 16).TextColor(tokens.Text);
    frame.Column().Gap(2).Grow(1).Shrink(1).Children([&] {
      const std::string name = catalog.Text(look.key);
      frame.Text(name).FontSize(13).FontWeight(600).SingleLine().ContentTransition(name);
      frame.Row().Gap(6).AlignItems(tk::Align::Center).Children([&] {
        if (!place.empty()) {
          frame.Text(place).FontSize(11.5f).TextColor(tokens.Muted).SingleLine().Shrink(1);
          frame.Box().Size(3, 3).Radius(1.5f).Background(tokens.Faint);
        }
        frame.Text(subtitle).FontSize(11.5f).TextColor(tokens.Muted).SingleLine();
      });
    });
    frame.Icon(icons::Get("chevrons-up-down"), 14).TextColor(tokens.Muted);
  });
  // In a window 600 high, a card at y 100 and 48 high has 96 above and 448 below, so room is 448.
  const tk::Rect card = trigger.Bounds();
  const float window = frame.Root().Bounds().h;
  const float room = std::max(card.y - 4, window - (card.y + card.h) - 4);
  kit::SelectPopup(frame, parts, [&] {
    frame.ScrollArea(PopupHeight(room)).Children([&] {
      kit::SelectItem(parts, frame, domain::Scene(), catalog.Text(keys::SceneAutomatic), value.empty(), tokens);
      kit::SelectSeparator(frame, tokens);
      for (const domain::Scene& s : runtime::Scenes()) {
        // In automatic mode value is empty, so no scene row is marked even though the trigger
        // names the decided scene.
        kit::SelectItem(parts, frame, s, catalog.Text(LookOf(s).key), s == value, tokens);
      }
    });
  });
  // Read after the popup is drawn, when value holds the pick; an empty value asks for automatic.
  if (parts.Changed()) actions.ChooseScene(value);
}

}  // namespace tovami::ui::scene
