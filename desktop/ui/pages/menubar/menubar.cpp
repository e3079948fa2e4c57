#include "desktop/ui/pages/menubar/menubar.h"

#include <cmath>
#include <string>
#include <utility>

#include "desktop/ui/features/dictate/dictate.h"
#include "desktop/ui/features/provision/provision.h"
#include "desktop/ui/features/scene/scene.h"
#include "desktop/ui/features/statusheader/statusheader.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::menubar {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

// The scene card's own condition, kept here so the height never depends on layout.
bool SceneShown(const runtime::State& s) {
  const auto& p = s.Preferences;
  return s.SceneTarget.Known && p.Polish && (p.PolishEngine == "cloud" || s.Polish.State != "unsupported") &&
         p.MatchApp;
}

constexpr int kPanelWidth = 330;
constexpr int kPadding = 16;
constexpr int kGap = 14;
// The bottom rows share the cards' columns: their buttons start at the column's edge and set
// the icon and label where the cards above set theirs (icon slot, then the label after a gap).
constexpr float kInset = 12;
constexpr float kIconSlot = kit::kIconSlot;
constexpr float kIconGap = kit::kIconGap;

// The toolkit's short preset: 120 ms, ease-out.
const tk::Motion& Short() {
  static const tk::Motion m = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  return m;
}

// The speech model's block, inset as the footer's buttons are: its notice's icon on their
// icon column, its text where the cards' and the footer's contents begin.
tk::Element ModelBlock(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                       const theme::Tokens& tokens) {
  frame.Key("model");
  tk::Element block = frame.Column().Padding({0, kInset});
  block.Children([&] { provision::Progress(frame, state, actions, tokens); });
  return block;
}

}  // namespace

int ModelBlockHeight(const runtime::State& state, runtime::Actions& actions) {
  if (state.Model.State == "ready") return 0;
  // Laid out alone at the column's width, so that a notice of any length fits: the block is
  // drawn from the same state in the panel, where the column's gap comes before it.
  platform::ui::Offscreen measure(kPanelWidth - 2 * kPadding, 4000, [&](tk::Frame& f) {
    const theme::Tokens tokens = theme::Apply(f);
    f.Root().Children([&] { ModelBlock(f, state, actions, tokens).Width(kPanelWidth - 2 * kPadding); });
  });
  const platform::ui::ElementInfo* block = measure.Find("model");
  const float h = block != nullptr ? block->bounds.h : 0;
  return kGap + static_cast<int>(std::ceil(h));
}

int HeightFor(const runtime::State& state, runtime::Actions& actions) {
  int h = SceneShown(state) ? 214 : 152;
  h += ModelBlockHeight(state, actions);
  if (update::Notice(state, actions).second) h += 30;
  return h;
}

void FooterButton(tk::Frame& frame, std::string_view icon, std::string_view label,
                  const std::function<void()>& action, const theme::Tokens& tokens) {
  frame.Key(std::string(label));
  tk::Element b = frame.Button();
  b.Gap(kIconGap).Height(30).Padding({0, kInset}).Radius(8).AlignItems(tk::Align::Center).Shrink(0);
  b.AccessibleName(std::string(label));
  kit::Press(b);
  const tk::Motion& quick = Short();
  const bool hover = b.Hovered();
  b.Background(b.AnimateColor("bg", hover ? tokens.AccentSoft : tk::AlphaScale(tokens.AccentSoft, 0), quick));
  b.TextColor(b.AnimateColor("fg", hover ? tokens.Text : tokens.Muted, quick));
  b.Children([&] {
    frame.Key("icon");
    frame.Row().Width(kIconSlot).Shrink(0).Center().Children([&] { frame.Icon(icons::Get(icon), 13); });
    frame.Text(label).FontSize(11.5f).SingleLine();
  });
  if (b.Clicked()) action();
}

void Panel::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) const {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const theme::Tokens tokens = theme::Apply(frame);
  frame.Root().Background(tk::kTransparent).Children([&] {
    // No translucent backdrop on X11, so the column always paints the canvas.
    frame.Column().Fill().Padding(kPadding).Gap(kGap).Background(tokens.Canvas).Children([&] {
      statusheader::Render(frame, state, actions, tokens);
      dictate::Toggle(frame, state, actions, tokens);
      scene::Card(frame, state, actions, tokens);
      if (state.Model.State != "ready") ModelBlock(frame, state, actions, tokens);
      const std::pair<std::string, bool> notice_shown = update::Notice(state, actions);
      const std::string& notice = notice_shown.first;
      if (notice_shown.second) {
        frame.Key("update");
        frame.Row().Margin({-4, 0, -10, 0}).Children([&] {
          FooterButton(frame, "download", notice, [&] { actions.OpenUpdate(); }, tokens);
        });
      }
      frame.Key("footer");
      frame.Row().Gap(4).AlignItems(tk::Align::Center).Margin({-4, 0, -4, 0}).Children([&] {
        FooterButton(frame, "settings", c.Text(keys::SettingsMenu), [&] { actions.OpenSettings(); }, tokens);
        frame.Box().Grow(1);
        FooterButton(frame, "power", c.Text(keys::Quit), [&] { actions.Quit(); }, tokens);
      });
    });
  });
}

}  // namespace tovami::ui::menubar
