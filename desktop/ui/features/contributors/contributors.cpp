/*
 * Draws contributors from one shared avatar builder in two layouts: a link row with a few
 * overlapping pictures and a count of the rest, and a card where each avatar is a button that pops
 * in. The overloads without a list forward `assets::Contributors()` to the ones that take it, so a
 * test can pass its own. The row reports a click through its return value, the page through
 * `open`.
 */
#include "desktop/ui/features/contributors/contributors.h"

#include <algorithm>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::contributors {

namespace tk = platform::ui;
namespace keys = copy::keys;

tk::Element Avatar(tk::Frame& frame, std::string_view login, std::string_view, const tk::Bitmap& bitmap, float size,
                   const theme::Tokens& tokens) {
  tk::Element e = frame.Avatar(bitmap, size, login);
  e.Border(2, tokens.Card).Shrink(0);
  return e;
}

bool Row(tk::Frame& frame, const runtime::State& state, runtime::Actions&, const theme::Tokens& tokens) {
  return Row(frame, state, assets::Contributors(), tokens);
}

bool Row(tk::Frame& frame, const runtime::State& state, const std::vector<assets::Contributor>& list,
         const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const int n = static_cast<int>(list.size());
  const int k = std::min(n, kRowAvatars);
  // Neighbours share half their width: five avatars take 24 + 4 × 12 = 72 points, while an empty
  // list gives a box of width 0.
  constexpr float kSize = 24, kOverlap = 12;
  return kit::LinkRowWith(frame, catalog.Text(keys::AboutContributors), {}, [&] {
    frame.Row().Gap(6).AlignItems(tk::Align::Center).Children([&] {
      // Built last to first so that the first lies on top, each 12 points right of the one before.
      tk::Element stack = frame.Box().Size(k > 0 ? kSize + static_cast<float>(k - 1) * kOverlap : 0, kSize);
      stack.Children([&] {
        for (int i = k - 1; i >= 0; --i) {
          const assets::Contributor& c = list[static_cast<std::size_t>(i)];
          frame.Key(c.Login);
          Avatar(frame, c.Login, c.Profile, c.Avatar, kSize, tokens).Absolute(static_cast<float>(i) * kOverlap, 0);
        }
      });
      // With 11 contributors and 5 avatars the text counts 6; when all of them fit there is no
      // text.
      if (n > k) frame.Text(catalog.MoreContributors(n - k)).FontSize(11.5f).TextColor(tokens.Muted).SingleLine();
    });
  }, tokens);
}

void Page(tk::Frame& frame, const theme::Tokens& tokens, const OpenAddress& open) {
  Page(frame, assets::Contributors(), tokens, open);
}

void Page(tk::Frame& frame, const std::vector<assets::Contributor>& list, const theme::Tokens& tokens,
          const OpenAddress& open) {
  static const tk::Spring pop = tk::Spring::FromDuration(0.38f, 0.18f);
  // Holds the clicked profile until the card is complete, so `open` runs once the nested builders
  // have returned.
  std::string clicked;
  kit::Card(frame, tokens).Children([&] {
    frame.Row().Wrap().Gap(14).Padding(18).Children([&] {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const assets::Contributor& c = list[i];
        frame.Key(c.Login);
        tk::Element b = frame.Button();
        b.Radius(26).AccessibleName(c.Login);
        tk::Transition entry;
        entry.from = tk::Pose{0, 6, 0.6f, 1};
        // The delay grows with the index: the first avatar starts at once, the eleventh after 0.35
        // s.
        entry.motion = tk::Motion::Springy(pop).Delayed(0.035f * static_cast<float>(i));
        entry.exit = false;
        b.EnterExit(entry);
        // Read before the children are built because the avatar's margin depends on it. The
        // margins of -2 and 2 cancel out, so the lift moves the picture without changing the space
        // it takes.
        const bool lifted = b.Hovered();
        b.Children([&] {
          Avatar(frame, c.Login, c.Profile, c.Avatar, 48, tokens).Margin(lifted ? tk::Edges{-2, 0, 2, 0} : tk::Edges{});
        });
        kit::Tooltip(frame, b, c.Login, tokens);
        if (b.Clicked()) clicked = c.Profile;
      }
    });
  });
  // An empty profile or an unset `open` makes the click do nothing.
  if (!clicked.empty() && open) open(clicked);
}

}  // namespace tovami::ui::contributors
