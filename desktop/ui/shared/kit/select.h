// Selects: a complete input-like select for settings forms, and the parts of a select whose
// trigger and popup the caller builds. The toolkit's select primitive owns the open state, the
// highlight, the keys and the placement; the kit adds the look.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::kit {

// The handle of one select in this frame (trigger, open flag, items, popup).
template <typename T>
using SelectParts = platform::ui::Frame::Select<T>;

inline constexpr float kSelectPopupMaxHeight = 256;

// The small down-pointing chevron at the right of a `Select` trigger.
void Chevron(Frame& frame, const platform::ui::Theme& theme);
// A rule between groups of items.
Element SelectSeparator(Frame& frame, Tokens tokens);

namespace detail {
void StyleSelectTrigger(Frame& frame, Element trigger);
void StyleSelectItem(Frame& frame, Element item, bool current, std::string label);
Element FillSelectTrigger(Frame& frame, Element trigger, std::string_view label, Tokens tokens);
Element FillSelectItem(Frame& frame, Element item, std::string_view label, bool checked, Tokens tokens);
void RaisedPopup(Frame& frame, Element& popover, float spacing, float margin, float radius,
                 const Content& content);
}  // namespace detail

// The whole control; returns the trigger. `leading` (optional) adds elements before a label.
template <typename T>
Element Select(Frame& frame, T& value, const std::vector<T>& options,
               const std::type_identity_t<std::function<std::string(const T&)>>& format,
               const std::type_identity_t<std::function<void(const T&)>>& leading = {}) {
  const platform::ui::Theme theme = frame.Theme();
  const float s = Spacing(theme);
  auto parts = frame.SelectFor(value);
  Element trigger = parts.Trigger();
  detail::StyleSelectTrigger(frame, trigger);
  trigger.Children([&] {
    if (leading) leading(value);
    frame.Text(format(value)).SingleLine().Grow(1);
    Chevron(frame, theme);
  });
  parts.Popup([&](Element& popover) {
    detail::RaisedPopup(frame, popover, s, s, 12, [&] {
      frame.ScrollArea(kSelectPopupMaxHeight).Children([&] {
        for (const T& option : options) {
          const bool current = option == value;
          Element item = parts.Item(option);
          detail::StyleSelectItem(frame, item, current, format(option));
          item.Children([&] {
            if (leading) leading(option);
            frame.Text(format(option)).SingleLine();
          });
        }
      });
    });
  });
  return trigger;
}

// Styles the parts' trigger as a design button showing `label`; returns it.
template <typename T>
Element SelectTrigger(SelectParts<T>& parts, Frame& frame, std::string_view label, Tokens tokens) {
  return detail::FillSelectTrigger(frame, parts.Trigger(), label, tokens);
}

// The item of one option inside the open popup, with its check column.
template <typename T>
Element SelectItem(SelectParts<T>& parts, Frame& frame, const T& option, std::string_view label, bool checked,
                   Tokens tokens) {
  return detail::FillSelectItem(frame, parts.Item(option), label, checked, tokens);
}

// While the select is open: its popup panel with `content` inside, in the raised material.
template <typename T>
void SelectPopup(Frame& frame, SelectParts<T>& parts, const Content& content) {
  parts.Popup([&](Element& popover) { detail::RaisedPopup(frame, popover, 4, 4, 10, content); });
}

}  // namespace tovami::ui::kit
