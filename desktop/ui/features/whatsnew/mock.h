// The mock desktop of the what's-new scenes on the 560 × 300 stage: document, selection bar,
// prompt menu, assistant and vocabulary windows, the settings card with its switch, and the
// pill. Each builder returns the boxes, colours and texts to draw, in stage coordinates unless
// noted, so that the cursor targets of the scenes land on them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/features/whatsnew/scenes.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/screencast/screencast.h"

namespace tovami::ui::whatsnew {

using screencast::Box;
using screencast::Color;
using screencast::Tokens;
using screencast::Transition;

// The document window with the desk's phrase highlighted to a progress 0 … 1. Lines, phrase and
// highlight are in the window's own coordinates.
struct HighlightBox {
  float Left = 0, Top = 75, Height = 20, Radius = 3;
  std::optional<float> Width;  // none: the natural width of the phrase with its padding
};
struct DocumentView {
  Box window{50, 22, 460, 150, 12};
  std::array<Box, 6> lines;  // 6 high, radius 3, in `Hairline`
  Box phrase;
  std::string_view phraseKey;
  std::optional<HighlightBox> highlight;
};
DocumentView Document(const Desk& d, float progress);

struct BarButton {
  std::string_view id;  // empty for a divider
  std::optional<float> width;  // none: natural width
  std::string_view icon, label;  // label: catalogue key, empty for none
  bool chevron = false;
  std::optional<Color> background;  // only on the hot button
  Color iconColor;
};
struct BarView {
  Box frame{80, 124, 0, 37, 12};  // natural width
  Transition transition;
  std::vector<BarButton> items;
};
BarView Bar(std::string_view hot, const Tokens& tokens);
// The left edge of a button on the stage, counting fixed widths and dividers from the bar's
// left edge (a button of natural width ends the count).
float BarLeft(const BarView& v, std::string_view id);

struct MenuRow {
  std::string_view label;  // catalogue key
  Box box;                 // stage coordinates
  std::optional<Color> background;
  Color text;
};
struct MenuView {
  Box frame{80, 165, 224, 0, 10};  // natural height
  Transition transition;
  std::array<MenuRow, kMenuRows> rows;
};
MenuView Menu(int hover, const Tokens& tokens);

struct WindowView {
  std::string_view key;
  Box frame;
  Transition transition;
};
WindowView Assistant();
WindowView Vocabulary();
// The new term's row inside the vocabulary window.
Transition TermRowTransition();

// The hidden-draft scene's settings card, switch and pill.
struct DraftView {
  Box card{70, 28, 420, 64, 14};
  Box track{438, 50, 36, 20, 10};
  Color trackColor;
  Box knob;
  Color knobColor;
  Box pill{100, 168, 360, 0, 0};
  std::string pillText;
  Color pillTextColor;
};
// The switch's track: `CardBorder` mixed 15 % towards `Text`, then towards `Accent` by the
// switch position.
Color TrackColor(const Tokens& tokens, float on);
DraftView Draft(const copy::Catalog& catalog, const DraftState& s, const Tokens& tokens);

}  // namespace tovami::ui::whatsnew
