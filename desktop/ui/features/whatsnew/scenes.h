// The three what's-new scenes: scripted screen recordings on a 560 × 300 stage. Each frame is a
// pure function of the loop time; the timelines and the table are built once and only read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/screencast/screencast.h"

namespace tovami::ui::whatsnew {

using screencast::Cursor;
using screencast::Lens;
using screencast::Point;
using screencast::Time;

constexpr float kStageWidth = 560, kStageHeight = 300;

// Stage points the timelines aim at (see the mock elements for what lies there).
namespace points {
constexpr Point centre{280, 150};
constexpr Point rest{280, 200};
constexpr float barLine = 142;
constexpr float vocabularyEdge = 362;
constexpr Point claude{132, 142};
constexpr Point menuRow1{150, 209};
constexpr Point vocabularyButton{384, 142};
constexpr Point assistantView{280, 160};
constexpr Point assistantComposer{320, 244};
constexpr Point termRow{280, 105};
constexpr Point vocabularyRest{390, 175};
constexpr Point draftSwitch{456, 60};
constexpr Point pill{280, 190};
}  // namespace points

// The phrase a scene selects: its key, left edge and drawn width on the stage.
struct Desk {
  std::string_view key;
  float X = 0, W = 0;
  Point Start() const { return {X - 1, 108}; }
  Point end() const { return {X + W + 2, 108}; }
};
const Desk& SelectionDesk();
const Desk& TermDesk();

enum class SceneKind { Ask, Term, Draft };

struct Scene {
  std::string_view title, body, label;  // catalogue keys
  Time cycle{};
  Time final{};  // the still frame shown with reduced motion
  SceneKind draw{};
};

// Slide id → scene.
const std::map<std::string, Scene, std::less<>>& Scenes();
// nullptr for an id without a scene.
const Scene* SceneOf(std::string_view id);

// The menu row under p, -1 for none.
int RowUnder(Point p);
constexpr int kMenuRows = 4;

struct AskState {
  float selection = 0;
  bool bar = false, menu = false;
  std::string_view hot;  // "claude" or empty
  int row = -1;
  bool assistant = false;
  Cursor cursor;
  Lens lens;
  bool operator==(const AskState&) const = default;
};

struct TermState {
  float selection = 0;
  bool bar = false, hot = false, window = false, term = false;
  Cursor cursor;
  Lens lens;
  bool operator==(const TermState&) const = default;
};

struct DraftState {
  float on = 1;      // the switch: 1 on, 0 off
  float typed = 0;   // typing progress
  bool count = false;  // the pill shows the word count
  Cursor cursor;
  Lens lens;
  bool operator==(const DraftState&) const = default;
};

// Each first reduces t modulo its own cycle.
AskState AskAt(Time t);
TermState TermAt(Time t);
DraftState DraftAt(Time t);

// Still frames are never zoomed.
Lens Shown(const Lens& lens, bool still);

}  // namespace tovami::ui::whatsnew
