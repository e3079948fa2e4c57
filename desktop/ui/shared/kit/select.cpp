/*
 * Holds the non-template half of the selects: the templates in the header get the trigger, items
 * and popup from the toolkit and pass them here to be styled and filled. One pair of functions
 * follows the toolkit theme and its spacing, the other uses the design tokens with fixed sizes;
 * both share the popup panel.
 */
#include "desktop/ui/shared/kit/select.h"

#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::kit {

namespace tk = platform::ui;

// At spacing 4 the box is 10 wide and the stroke runs (1, 3), (5, 7), (9, 3). The painter captures
// the colour by value, so it does not depend on `theme` staying alive.
void Chevron(Frame& frame, const tk::Theme& theme) {
  const float side = 2.5f * Spacing(theme);
  const Color ink = theme.muted_text;
  frame.Box().Size(side, side).Shrink(0).Paint([ink](tk::Painter& p, tk::Size s) {
    p.StrokePath({{0.1f * s.w, 0.3f * s.h}, {0.5f * s.w, 0.7f * s.h}, {0.9f * s.w, 0.3f * s.h}}, false, 1.5f, ink);
  });
}

Element SelectSeparator(Frame& frame, Tokens tokens) {
  return frame.Box().Height(1).Margin({4, 8}).Background(tokens.Hairline);
}

namespace detail {

void StyleSelectTrigger(Frame& frame, Element trigger) {
  const tk::Theme& t = frame.Theme();
  ControlFrame(frame, trigger);
  // Pressed is asked first because a pressed trigger is normally hovered too; the other way round
  // its colour would not show.
  trigger.Background(trigger.Pressed() ? t.surface_pressed : trigger.Hovered() ? t.surface_hovered : t.surface);
}

void StyleSelectItem(Frame& frame, Element item, bool current, std::string label) {
  const tk::Theme& t = frame.Theme();
  const float s = Spacing(t);
  item.Padding({1.5f * s, 2.5f * s}).Gap(1.5f * s).AlignItems(tk::Align::Center).Radius(t.corner_radius);
  item.AccessibleName(std::move(label));
  // The highlight wins over the current value, so an item that is both gets the accent and its
  // matching text colour.
  if (item.Highlighted()) {
    item.Background(t.accent).TextColor(t.text_on_accent);
  } else if (current) {
    item.Background(t.surface);
  }
}

Element FillSelectTrigger(Frame& frame, Element trigger, std::string_view label, Tokens tokens) {
  trigger.AccessibleName(std::string(label));
  trigger.Height(28).Padding({0, 8, 0, 10}).Gap(6).MinWidth(96).Radius(10).AlignItems(tk::Align::Center);
  Style(frame, trigger, KindPlain, true, tokens);
  trigger.Children([&] {
    frame.Text(label).FontSize(13).FontWeight(500).SingleLine().Grow(1).ContentTransition(label);
    frame.Icon(icons::Get("chevrons-up-down"), 13).TextColor(tokens.Muted);
  });
  return trigger;
}

Element FillSelectItem(Frame& frame, Element item, std::string_view label, bool checked, Tokens tokens) {
  item.MinHeight(28).Padding({4, 16, 4, 8}).Gap(8).AlignItems(tk::Align::Center).Radius(6);
  item.AccessibleName(std::string(label));
  if (item.Highlighted()) item.Background(tokens.AccentSoft);
  item.Children([&] {
    // The column is built even when unchecked, which keeps the labels of all items aligned.
    frame.Box().Size(16, 16).Shrink(0).Center().Children([&] {
      if (checked) frame.Icon(icons::Get("check"), 14).TextColor(tokens.Text);
    });
    frame.Text(label).FontSize(13).SingleLine().Shrink(1);
  });
  return item;
}

void RaisedPopup(Frame& frame, Element& popover, float spacing, float margin, float radius,
                 const Content& content) {
  popover.Margin({margin, 0, 0, 0}).Padding(spacing);
  Popover(frame, popover, radius);
  // The content runs inside the raised layer, so kit buttons built there take the raised face.
  popover.Children([&] { quelmira::Layer(quelmira::kRaised, content); });
}

}  // namespace detail
}  // namespace tovami::ui::kit
