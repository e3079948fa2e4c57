// The kit's pieces that move with data: level bars, the statistic tile with its rolling figure,
// and the animated voice mark. Each draws inside a box whose size it sets and animates through
// that box's keyed channels.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::kit {

// Bar i animates its height in the channel of entry i mod 64: "baraa", "barba", ... "barab".
const std::array<std::string, 64>& BarKeys();

// Level spring: stiffness 520, damping 32; mode spring: 380 ms, bounce 0.18; digit spring:
// 900 ms, no bounce.
const platform::ui::Motion& LevelMotion();
const platform::ui::Motion& ModeMotion();
const platform::ui::Spring& DigitSpring();
inline constexpr double kDigitStagger = 0.035;  // seconds between neighbouring digits

// The level shown by a bar `e` places away from the centre: the newest at the centre, older
// ones further out; 0 when there is none.
float SampleLevel(std::span<const float> levels, int e, int bars);

// A row of `count` rounded bars w wide, at most h high, g apart; levels 0..1, newest last.
Element LevelBars(Frame& frame, std::span<const float> levels, int count, float w, float h, float g,
                  Color colour);

// The rolling state of the figures of one view, kept by the caller across frames.
struct Rolls {
  // Per digit key, the digit steps rolled so far; only grows.
  std::map<std::string, float, std::less<>> turns;
};

struct FigureStyle {
  float Size = 13;
  int Weight = 400;
  platform::ui::Color Color;
};

// A statistic tile: the icon and label over the value content and its unit.
Element Stat(Frame& frame, std::string_view icon, std::string_view label, std::string_view unit,
             const Content& value, Tokens tokens);
// A number whose digits roll forward like a counter; `delay` (seconds) starts the leftmost digit.
Element Figure(Frame& frame, Rolls& rolls, std::string_view key, std::string_view text, bool restart,
               double delay, const FigureStyle& style);

// One drawn piece of the voice mark, relative to its box.
struct MarkShape {
  platform::ui::Rect Rect;
  float Alpha = 0;
};

struct MarkState {
  std::array<float, 5> bars{};
  float live = 0, fold = 0, orbit = 0, wave = 0;
  std::array<float, 3> spin{};
};

struct MarkLayout {
  float width = 0;
  platform::ui::Rect dot;
  float dot_alpha = 0;
  std::array<MarkShape, 5> shapes{};
};

// Modes: 0 listening, 1 folded, 2 orbiting, 3 full, anything else resting.
enum MarkMode : int { MarkListening = 0, MarkFolded = 1, MarkOrbiting = 2, MarkFull = 3 };

// The pure geometry of the voice mark of size `s`.
MarkLayout MarkLayoutOf(float s, const MarkState& state);
// The three dots' spin at loop phase x.
std::array<float, 3> MarkSpinAt(float x);
// The product mark as a live figure; the caller keys it.
Element VoiceMark(Frame& frame, std::span<const float> levels, int mode, float size, Color bar, Color dot);

}  // namespace tovami::ui::kit
