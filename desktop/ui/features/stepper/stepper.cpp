/*
 * Draws the row of step dots, each moving to its width and colour when the step changes.
 */
#include "desktop/ui/features/stepper/stepper.h"

namespace tovami::ui::stepper {

namespace tk = platform::ui;

void Render(tk::Frame& frame, const copy::Catalog& catalog, int current, int last, const theme::Tokens& tokens) {
  static const tk::Motion width = tk::Motion::Springy(tk::Spring::FromDuration(0.42f, 0));
  static const tk::Motion colour = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
  tk::Element row = frame.Row().Gap(6).AlignItems(tk::Align::Center);
  // The catalogue text counts from one: `current` 0 and `last` 3 read as step 1 of 4.
  row.AccessibleRole(tk::Role::Group).AccessibleName(catalog.Step(current + 1, last + 1));
  row.Children([&] {
    for (int i = 0; i <= last; ++i) {
      const bool now = i == current;
      // With `current` 1 and `last` 3, dot 0 is faint, dot 1 has the text colour, and 2 and 3 the
      // border colour.
      const tk::Color c = now ? tokens.Text : i < current ? tokens.Faint : tokens.CardBorder;
      frame.Key(i);
      tk::Element dot = frame.Box().Height(6).Radius(3);
      dot.Width(dot.Animate("w", now ? 22.0f : 6.0f, width));
      dot.Background(dot.AnimateColor("c", c, colour));
    }
  });
}

}  // namespace tovami::ui::stepper
