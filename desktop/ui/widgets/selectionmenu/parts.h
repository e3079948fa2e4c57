// Parts shared by the bar and the popups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::selectionmenu {

// The selection look: the frame's theme marked dark with the pill colours, restored on leaving.
class Scope {
 public:
  explicit Scope(platform::ui::Frame& frame);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  theme::Tokens tokens;

 private:
  platform::ui::Frame& frame_;
  platform::ui::Theme saved_;
};

// A 120 ms ease-out colour transition towards `background` and the pressed feedback.
platform::ui::Element Feel(platform::ui::Element e, platform::ui::Color background);

// Keys of this frame gathered from the focusable elements of a window.
struct Keys {
  std::vector<platform::ui::Key> pressed;
  void From(platform::ui::Frame& frame, const platform::ui::Element& e, bool button);
};

// The text of an action id; empty for an unknown id.
std::string Label(const copy::Catalog& copy, std::string_view id);

}  // namespace tovami::ui::selectionmenu
