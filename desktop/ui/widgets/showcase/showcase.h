// The dictation showcase: over the backdrop a light editor and, overlapping its lower edge, a
// look-alike of the pill. Looping, the pill listens while the sentence is typed into it, then
// turns to "Inserted" and the editor shows the sentence. It only draws: no action, no state.
// A frame is a pure function of the values below, so the toolkit can draw it as it is.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "desktop/ui/shared/screencast/screencast.h"

namespace tovami::ui::showcase {

using screencast::Color;
using screencast::Time;
using screencast::Tokens;

// 0 looping, 1 still listening, 2 still inserted.
enum Mode : int { Looping = 0, Listening = 1, Inserted = 2 };

constexpr Time kLoop = screencast::Ms(6400), kTyping = screencast::Ms(3600);

// Reduced motion turns the loop into the inserted still.
int ModeOf(int mode, bool reducedMotion);

// Nine voice levels that swell and fade with the wall clock.
std::array<float, 9> Breathing(support::WallTime now);

struct Frame {
  int mode = Looping;
  bool inserted = false;
  float progress = 0;  // of the typing, 0 … 1
  bool animating = false;  // another frame is asked for
  std::vector<float> levels;
};
// The loop position comes from the wall clock, so every copy on screen shows the same moment.
Frame FrameAt(int mode, support::WallTime now, bool reducedMotion, std::span<const float> levels);

// Corner radii top-left, top-right, bottom-right, bottom-left: one value rounds all four, four
// give each, any other count none.
struct Corners {
  float TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;
  bool operator==(const Corners&) const = default;
};
Corners CornersOf(std::span<const float> radii);

// The backdrop's two shades: vertical gradients of `Scrim` over the full width.
struct Shade {
  bool top = true;  // at the top, else at the bottom
  float height = 0;
  Color from, to;  // at the top edge and at the bottom edge
};
std::array<Shade, 2> Shades(const Tokens& tokens);

// The editor window.
namespace editor {
constexpr float width = 248, radius = 12, titleHeight = 26, dot = 7;
constexpr float padTop = 14, padRight = 16, padBottom = 34, padLeft = 16, gap = 8;
constexpr float line1 = 168, line2 = 124, lineHeight = 6, rowMinHeight = 36;
constexpr float caretWidth = 1.5f, caretHeight = 16;
constexpr Time blink = screencast::Ms(1100);
}  // namespace editor
// The caret's opacity at a time since its blink started: 0 → 1 → 0, eased on each half.
float CaretOpacity(Time sinceStart);

// The pill: it overlaps the editor by 22 and is at most 272 wide.
namespace pill {
constexpr float marginTop = -22, maxWidth = 272, typedMaxWidth = 150;
}

struct PillContent {
  std::string_view key;  // "inserted" or "listening": the two rows cross-fade
  bool check = false;    // the check mark and "PillInserted"
  std::string typed;     // the typed text shown, when not empty
  std::string legend;    // the key cap, when not empty
};
PillContent PillOf(const Frame& f, std::string_view legend, std::string_view sentence);

// The first ⌊n × progress⌋ code points of the sentence.
std::string Head(std::string_view sentence, float progress);
// The head of the sentence at that progress, less a word of a spaced script still incomplete.
std::string TypedAt(std::string_view sentence, float progress);
// "…" and the last 8 code points when the text is longer than 8, started at a whole word (and
// not at a space) when a word of a spaced script would be cut.
std::string Tail(std::string_view typed);

}  // namespace tovami::ui::showcase
