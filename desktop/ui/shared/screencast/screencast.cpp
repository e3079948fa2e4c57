/*
 * Computes the demos' camera, cursor and timing values as plain numbers, with no toolkit calls.
 * Timelines are sampled at a given time, the results are mixed or eased, and the lens and cursor
 * become boxes that elements.cpp draws. No state is kept, so a moment can be computed without
 * playing the ones before it.
 */
#include "desktop/ui/shared/screencast/screencast.h"

#include <algorithm>
#include <cmath>

#include "core/support/text.h"

namespace tovami::ui::screencast {

// `f` is not clamped: values outside 0 to 1 run past the ends.
float Lerp(float a, float b, float f) { return a + (b - a) * f; }

Point MixPoint(Point a, Point b, float f) { return {Lerp(a.X, b.X, f), Lerp(a.Y, b.Y, f)}; }

Lens MixLens(const Lens& a, const Lens& b, float f) {
  return {Lerp(a.Zoom, b.Zoom, f), MixPoint(a.Focus, b.Focus, f)};
}

// Both halves meet at 0.5. An input of 0.25 gives 0.0625, and 0.75 gives 0.9375.
float EaseInOut(float f) {
  if (f < 0.5f) return 4 * f * f * f;
  const float r = 2 - 2 * f;
  return 1 - r * r * r / 2;
}

float Millis(Time t) { return static_cast<float>(t.count()) / 1'000'000.0f; }

namespace {

// Clamps the focus so that, at a zoom of 1 or more, the stage's edge never comes inside the frame.
// For size 100, zoom 2 and focus 10, the margin is 25, the focus becomes 25 and the shift 50,
// which draws the left edge exactly at 0. At zoom 1 the shift is 0.
float ShiftAxis(float focus, float zoom, float size) {
  const float half = size / 2;
  const float margin = half / zoom;
  const float c = std::min(std::max(focus, margin), size - margin);
  return (half - c) * zoom;
}

}  // namespace

Offset Shift(const Lens& lens, float width, float height) {
  return {ShiftAxis(lens.Focus.X, lens.Zoom, width), ShiftAxis(lens.Focus.Y, lens.Zoom, height)};
}

StageBox Stage(float width, float height, const Lens& lens) {
  StageBox box;
  box.Width = width;
  box.Height = height;
  box.Scale = lens.Zoom;
  box.Move = Shift(lens, width, height);
  return box;
}

// Must agree with what `Transform` draws, so that a point computed here lands on the zoomed stage.
Point StageBox::Place(Point p) const {
  const float cx = Width * OriginX, cy = Height * OriginY;
  return {cx + (p.X - cx) * Scale + Move.Dx, cy + (p.Y - cy) * Scale + Move.Dy};
}

Cursor CursorAt(const Timeline<Point>& cursor, const Clicks& clicks, Time t) {
  Cursor out;
  out.Position = Sample(cursor, t, MixPoint);
  constexpr Time press = Ms(160), ripple = Ms(450);
  // Future clicks are skipped, and of overlapping ones the later in the list wins, so the list
  // should be in time order. Press falls from 1 to 0, and is 0.5 after 80 ms.
  for (Time c : clicks) {
    const Time d = t - c;
    if (d < Time::zero()) continue;
    if (d < press) out.Press = 1 - static_cast<float>(d.count()) / static_cast<float>(press.count());
    if (d < ripple) {
      // Sampled at the click's time, not at `t`, so the ring stays where the click was while the
      // pointer moves on.
      out.RipplePosition = Sample(cursor, c, MixPoint);
      out.Ripple = static_cast<float>(d.count()) / static_cast<float>(ripple.count());
    }
  }
  return out;
}

PointerParts Pointer(const Cursor& cursor, const Tokens& tokens) {
  PointerParts parts;
  if (cursor.Ripple >= 0) {
    Ring ring;
    // Grows from 14 to 36 while fading; halfway it is 25 wide at opacity 0.5.
    ring.Size = 14 + 22 * cursor.Ripple;
    ring.Left = cursor.RipplePosition.X - ring.Size / 2;
    ring.Top = cursor.RipplePosition.Y - ring.Size / 2;
    ring.Radius = ring.Size / 2;
    ring.BorderColor = tokens.AccentInk;
    ring.Opacity = 1 - cursor.Ripple;
    parts.ring = ring;
  }
  parts.arrow.Left = cursor.Position.X - 4;
  parts.arrow.Top = cursor.Position.Y - 2;
  parts.arrow.Scale = 1 - 0.15f * cursor.Press;
  return parts;
}

std::string Head(std::string_view text, float fraction) {
  const float n = static_cast<float>(support::CodePointCount(text));
  const float k = std::trunc(n * fraction);
  // Counts code points, so a multi-byte character is not split: half of five gives two. A negative
  // product becomes 0, as casting it to an unsigned type would be undefined.
  return support::TruncateCodePoints(text, k > 0 ? static_cast<std::size_t>(k) : 0);
}

Rect Cover(float imageWidth, float imageHeight, float boxWidth, float boxHeight) {
  // The larger ratio fills both sides. A 400 × 200 image in a 100 × 100 box scales by 0.5 to 200 ×
  // 100, at x = -50. Image sides must not be zero.
  const float scale = std::max(boxWidth / imageWidth, boxHeight / imageHeight);
  const float w = imageWidth * scale, h = imageHeight * scale;
  return {(boxWidth - w) / 2, (boxHeight - h) / 2, w, h};
}

float Span(Time t, Time from, Time to) {
  // `to` must be later than `from`, as their distance is the divisor. From 100 to 300, 150 gives
  // 0.25.
  const float f = static_cast<float>((t - from).count()) / static_cast<float>((to - from).count());
  return std::clamp(f, 0.0f, 1.0f);
}

// `dx` and `dy` are half the box's sides, and its edges count as inside.
bool Over(Point p, Point c, float dx, float dy) {
  return std::abs(p.X - c.X) <= dx && std::abs(p.Y - c.Y) <= dy;
}

}  // namespace tovami::ui::screencast
