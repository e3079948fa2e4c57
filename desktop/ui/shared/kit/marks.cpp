/*
 * Draws the kit's moving marks: level bars, a statistic tile, a figure with rolling digits and the
 * voice mark. The moving builders work out target values, hand them to the element's keyed
 * channels and get the current values back. They capture those by value in a paint callback, which
 * then needs nothing from the builder. Channel keys must stay the same from frame to frame, or the
 * motion starts over. Only the digit targets live outside the toolkit, in the caller's Rolls.
 */
#include "desktop/ui/shared/kit/marks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::kit {

namespace tk = platform::ui;

namespace {

// x limited to [0, 1]; −0 and NaN give 0.
float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

// The dot each bar folds into, and each bar's height as a fraction of the mark's size.
constexpr int kDotOf[5] = {0, 0, 1, 2, 2};
constexpr float kHeightOf[5] = {0.4107143f, 0.75f, 1.0f, 0.64285713f, 0.44642857f};

// Slow at both ends; the halves meet at 0.5. For example 0.25 gives 0.0625 and 0.75 gives 0.9375.
float CubicInOut(float x) {
  if (x < 0.5f) return 4 * x * x * x;
  const float y = 2 - 2 * x;
  return 1 - y * y * y / 2;
}

// There and back within one period.
float Bounce(float x) { return x < 0.5f ? CubicInOut(2 * x) : CubicInOut(2 - 2 * x); }

const tk::Easing& SpinEasing() {
  static const tk::Easing easing = tk::CubicBezier(0.7f, 0, 0.25f, 1);
  return easing;
}

// The code points of a UTF-8 text, each as its own text.
std::vector<std::string> Characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    // Starting at one byte makes the loop advance even on a stray continuation byte. Bytes of the
    // form 10xxxxxx are then added to the character before them.
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

bool IsDigit(const std::string& c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

}  // namespace

// Sixty-four distinct channel names, built once: the first letter counts i % 26, the second i /
// 26, so 0 is "baraa" and 27 is "barbb".
const std::array<std::string, 64>& BarKeys() {
  static const std::array<std::string, 64> keys = [] {
    std::array<std::string, 64> k;
    for (int i = 0; i < 64; ++i) {
      k[static_cast<std::size_t>(i)] = std::string("bar") + static_cast<char>('a' + i % 26) +
                                       static_cast<char>('a' + i / 26);
    }
    return k;
  }();
  return keys;
}

const tk::Motion& LevelMotion() {
  static const tk::Motion motion = tk::Motion::Springy(tk::Spring{520, 32, 1, 0.001f});
  return motion;
}

// The bounce lets values run slightly past 0 and 1, which is why MarkLayoutOf clamps what it
// receives.
const tk::Motion& ModeMotion() {
  static const tk::Motion motion = tk::Motion::Springy(tk::Spring::FromDuration(0.38f, 0.18f));
  return motion;
}

// Without bounce, so a digit does not roll past its target and back.
const tk::Spring& DigitSpring() {
  static const tk::Spring spring = tk::Spring::FromDuration(0.9f, 0);
  return spring;
}

// Picks the level for a bar e places from the centre: the last level for the centre, earlier ones
// further out. With 10 levels and 5 bars the stride is 2, so e = 0, 1, 2 read indices 9, 7, 5.
// Where the levels do not reach back far enough the result is 0.
float SampleLevel(std::span<const float> levels, int e, int bars) {
  if (levels.empty() || bars <= 0) return 0;
  const long len = static_cast<long>(levels.size());
  const long stride = std::max(1L, len / bars);
  const long j = len - e * stride - 1;
  return j >= 0 ? levels[static_cast<std::size_t>(j)] : 0;
}

// ---------------------------------------------------------------------------------------------
// Level bars

Element LevelBars(Frame& frame, std::span<const float> levels, int count, float w, float h, float g,
                  Color colour) {
  const int n = std::max(0, count);
  Element box = frame.Box();
  // There is no gap after the last bar: 5 bars of width 3 with gaps of 2 take 23. With no bars the
  // formula would give −g, hence the lower limit.
  box.Size(std::max(0.0f, static_cast<float>(n) * (g + w) - g), h);
  std::vector<float> heights(static_cast<std::size_t>(n));
  const int c = n / 2;
  for (int i = 0; i < n; ++i) {
    const int e = std::abs(i - c);
    // Tapers the bars outwards: with 5 bars the factors are about 0.63, 0.82, 1, 0.82, 0.63.
    // Dividing by c + 1 also keeps a single bar, where c is 0, from dividing by zero.
    const float f = 1 - static_cast<float>(e) * 0.55f / static_cast<float>(c + 1);
    // A silent bar is w high, which with a radius of w / 2 is a round dot; the centre bar reaches
    // h at level 1.
    const float target = w + f * SampleLevel(levels, e, n) * (h - w);
    heights[static_cast<std::size_t>(i)] = box.Animate(BarKeys()[static_cast<std::size_t>(i % 64)], target, LevelMotion());
  }
  box.Paint([heights, w, g, colour](tk::Painter& p, tk::Size size) {
    for (std::size_t i = 0; i < heights.size(); ++i) {
      const float bar = heights[i];
      p.FillRoundedRect({static_cast<float>(i) * (g + w), (size.h - bar) / 2, w, bar}, tk::Radii(w / 2), colour);
    }
  });
  return box;
}

// ---------------------------------------------------------------------------------------------
// Statistic tile and rolling figure

Element Stat(Frame& frame, std::string_view icon, std::string_view label, std::string_view unit,
             const Content& value, Tokens tokens) {
  Element card = Card(frame, tokens).Padding({14, 16, 16, 16}).Gap(10);
  card.Children([&] {
    frame.Row().Gap(6).AlignItems(tk::Align::Center).TextColor(tokens.Muted).Children([&] {
      frame.Icon(icons::Get(icon), 14);
      frame.Text(label).FontSize(11.5f).FontWeight(500).SingleLine().Shrink(1);
    });
    frame.Row().Gap(4).AlignItems(tk::Align::End).Children([&] {
      // An empty std::function throws when called, so a tile without a value skips it.
      if (value) value();
      if (!unit.empty()) {
        frame.Text(unit).FontSize(13).FontWeight(500).TextColor(tokens.Muted).SingleLine().Shrink(0).Margin(
            {0, 0, 3, 0});
      }
    });
  });
  return card;
}

// Every digit has a channel whose value only grows from roll to roll; its remainder by 10 is the
// digit shown. Changes therefore always roll in one direction, and 9 passes on to 0 like any other
// step. Other characters stand still.
Element Figure(Frame& frame, Rolls& rolls, std::string_view key, std::string_view text, bool restart,
               double delay, const FigureStyle& style) {
  const std::vector<std::string> chars = Characters(text);
  const int n = static_cast<int>(std::count_if(chars.begin(), chars.end(), IsDigit));
  frame.Key(std::string(key));
  Element box = frame.Box().Clip();
  std::vector<float> values(chars.size(), 0);
  int j = 0;
  // Going from the right makes j the place of a digit counted from the units, so the units keep
  // their channel when 99 becomes 100.
  for (std::size_t idx = chars.size(); idx-- > 0;) {
    if (!IsDigit(chars[idx])) continue;
    const int d = chars[idx][0] - '0';
    const std::string digit_key = std::string(key) + "/" + std::to_string(j);
    auto turn = rolls.turns.find(digit_key);
    float target = 0;
    if (restart || turn == rolls.turns.end()) {
      // A new or restarted digit begins at 0 and rolls up to d. Keep restart true for one frame
      // only: each frame with it puts the digits back to 0.
      box.SetValue(digit_key, 0);
      target = static_cast<float>(d);
    } else {
      const float t = turn->second;
      const int at = static_cast<int>(std::fmod(std::trunc(t), 10.0f));
      // Adds the steps up to the next value that ends in d: from 17 to digit 3 that is 6, giving
      // 23. An unchanged digit adds 0 and stays at rest.
      target = t + static_cast<float>((d - at + 10) % 10);
    }
    // The target is kept, not the value on screen, so a change in mid-roll still counts from a
    // whole digit.
    rolls.turns[digit_key] = target;
    // The leftmost digit waits only for delay and each one to its right a stagger longer, so the
    // units start last.
    const tk::Motion motion = tk::Motion::Springy(DigitSpring()).Delayed(
        static_cast<float>(delay + static_cast<double>(n - j - 1) * kDigitStagger));
    values[idx] = box.Animate(digit_key, target, motion);
    ++j;
  }
  const tk::Color ink = style.Color;
  const tk::TextStyle glyph{"", style.Size, style.Weight, {"tnum"}};
  box.Children([&] {
    // The text itself is transparent: it gives the box its size, while the paint callback draws
    // the characters.
    frame.Text(text)
        .FontSize(style.Size)
        .FontWeight(style.Weight)
        .Features({"tnum"})
        .SingleLine()
        .Shrink(0)
        .TextColor(tk::kTransparent)
        .Paint([chars, values, ink, glyph](tk::Painter& p, tk::Size size) {
          float x = 0;
          for (std::size_t i = 0; i < chars.size(); ++i) {
            // Measures the final character, not those rolling through; with tabular digits the
            // widths agree, so the neighbours do not shift.
            const float advance = p.MeasureText(chars[i], glyph).w;
            if (!IsDigit(chars[i])) {
              p.DrawText(chars[i], {x, 0}, glyph, ink);
            } else {
              const float v = values[i];
              const float whole = std::floor(v);
              const int k = static_cast<int>(static_cast<long long>(whole) % 10);
              const float r = v - whole;
              // At 23.25 the 3 has moved up a quarter of the height at 75 % ink, and the 4 follows
              // three quarters below at 25 %. At rest the second digit is not drawn.
              p.DrawText(std::string(1, static_cast<char>('0' + k)), {x, -r * size.h}, glyph, tk::AlphaScale(ink, 1 - r));
              if (r > 0.001f) {
                p.DrawText(std::string(1, static_cast<char>('0' + (k + 1) % 10)), {x, (1 - r) * size.h}, glyph,
                           tk::AlphaScale(ink, r));
              }
            }
            x += advance;
          }
        });
  });
  return box;
}

// ---------------------------------------------------------------------------------------------
// Voice mark

std::array<float, 3> MarkSpinAt(float x) {
  std::array<float, 3> spin{};
  for (int j = 0; j < 3; ++j) {
    // Each dot starts 0.045 after the one before and turns for 0.68 of the loop, so the last
    // arrives at 0.77. All then rest at 1, a full turn, which looks the same as 0, so the loop
    // restarts without a jump.
    spin[static_cast<std::size_t>(j)] = SpinEasing()(Clamp01((x - 0.045f * static_cast<float>(j)) / 0.68f));
  }
  return spin;
}

// Blends three poses for a mark of height s: upright bars, three dots in a row, and dots in orbit.
// Per bar, E weighs the upright pose and u = 1 − E the folded one, which o then divides between
// row and orbit. With s = 20 the bars are 3 wide and the mark 27; a full live value adds 18 on the
// left.
MarkLayout MarkLayoutOf(float s, const MarkState& state) {
  MarkLayout out;
  const float m = 0.15f * s;
  const float l = Clamp01(state.live);
  const float o = Clamp01(state.orbit);
  const float P = 0.9f * s * l;
  for (int i = 0; i < 5; ++i) {
    const int k = kDotOf[i];
    const float B = kHeightOf[i];
    double d = std::abs(static_cast<double>(state.wave) - static_cast<double>(k) / 3);
    // The wave runs in a circle, so the shorter way round counts: at 0.9 the first dot is 0.1
    // away, not 0.9.
    d = std::min(d, 1 - d);
    const double bump = std::exp(-d * d / 0.045);
    const float Q = static_cast<float>(bump) * (1 - o) + o;
    // The middle bar folds first and each one further out starts 0.12 later. The outermost runs
    // from 0.24 to 1, so all are folded when fold reaches 1.
    const float u = Clamp01((state.fold - 0.12f * static_cast<float>(std::abs(i - 2))) / 0.76f);
    const float E = 1 - u;
    const float G = (5 * m / 3) * (0.84f + 0.22f * Q) * u;
    // The quarter turn taken off puts the middle dot at the top, with the others a third of a turn
    // to either side.
    const float turn = static_cast<float>(k - 1) / 3 - 0.25f + state.spin[static_cast<std::size_t>(k)];
    const double A = 2 * std::numbers::pi * static_cast<double>(turn);
    const float cosA = static_cast<float>(std::cos(A)), sinA = static_cast<float>(std::sin(A));
    const float h = ((0.4f + 0.6f * Clamp01(state.bars[static_cast<std::size_t>(i)])) * (B * s - m) + m) * E + G;
    const float w = m * E + G;
    const float fi = static_cast<float>(i), fk = static_cast<float>(k);
    const float x = ((0.3f * s * cosA + 4.5f * m + P) * o + ((fk - 1) * 3 * m + 4.5f * m + P) * (1 - o)) * u +
                    (2 * fi * m + 0.5f * m + P) * E;
    const float y = 0.5f * s * E + ((0.5f * s - 0.2f * s * Q) * (1 - o) + (0.3f * s * sinA + 0.5f * s) * o) * u;
    float alpha = (0.5f * Q + 0.5f) * u + E;
    // Two outer bars share one dot on each side, so the inner one fades out as it folds; otherwise
    // their ink would add up.
    if (i == 1 || i == 3) alpha *= E;
    out.shapes[static_cast<std::size_t>(i)] = {{x - w / 2, y - h / 2, w, h}, alpha};
  }
  out.dot = {0, 0.5f * s - 0.2f * s * l, 0.4f * s * l, 0.4f * s * l};
  out.dot_alpha = l;
  out.width = 9 * m + P;
  return out;
}

Element VoiceMark(Frame& frame, std::span<const float> levels, int mode, float size, Color bar, Color dot) {
  Element box = frame.Box();
  MarkState state;
  // All three channels are driven in every mode, so a change of mode blends from wherever the mark
  // stands.
  state.live = box.Animate("live", mode == MarkListening ? 1.0f : 0.0f, ModeMotion());
  state.fold = box.Animate("fold", mode == MarkFolded || mode == MarkOrbiting ? 1.0f : 0.0f, ModeMotion());
  state.orbit = box.Animate("orbit", mode == MarkOrbiting ? 1.0f : 0.0f, ModeMotion());
  for (int i = 0; i < 5; ++i) {
    const float target = mode == MarkFull ? 1 : SampleLevel(levels, std::abs(i - 2), 5);
    state.bars[static_cast<std::size_t>(i)] = box.Animate(BarKeys()[static_cast<std::size_t>(i)], target, LevelMotion());
  }
  // The loops are asked for only while they show: an unfolded mark has no wave, and a full orbit
  // cancels it.
  if (state.fold > 0.004f && state.orbit < 0.996f) state.wave = box.Loop("wave", 1.4f);
  if (state.orbit > 0.004f) state.spin = MarkSpinAt(box.Loop("spin", 1.6f));
  float pulse = 1;
  if (state.live > 0.004f) pulse = 0.45f + 0.55f * Bounce(box.Loop("pulse", 1.4f));
  // Laid out while building, because the width grows with the live value and the box needs it for
  // its size.
  const MarkLayout layout = MarkLayoutOf(size, state);
  box.Size(layout.width, size);
  box.Paint([layout, pulse, bar, dot](tk::Painter& p, tk::Size) {
    if (layout.dot_alpha > 0) {
      p.FillRoundedRect(layout.dot, tk::Radii(layout.dot.w / 2), tk::AlphaScale(dot, layout.dot_alpha * pulse));
    }
    for (const MarkShape& shape : layout.shapes) {
      if (shape.Alpha <= 0) continue;
      // Half the shorter side gives rounded ends on a bar and a circle once it has folded, when
      // width and height are equal.
      p.FillRoundedRect(shape.Rect, tk::Radii(std::min(shape.Rect.w, shape.Rect.h) / 2), tk::AlphaScale(bar, shape.Alpha));
    }
  });
  return box;
}

}  // namespace tovami::ui::kit
