// Scripted screen-recording demos: keyframe timelines in milliseconds with eased sampling, the
// camera that zooms and pans a fixed-size stage, the mouse cursor with its clicks, and typing.
// Everything here is a pure function of its arguments; the toolkit draws what it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/screencast/tokens.h"

namespace tovami::ui::screencast {

// A loop time: the distance from the start of a demo's loop.
using Time = std::chrono::nanoseconds;

constexpr Time Ms(long long ms) { return std::chrono::milliseconds(ms); }

// Stage coordinates in logical pixels, origin at the stage's top-left corner.
struct Point {
  float X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

// The camera: a zoom (1 = none) and the stage point shown at the viewport's centre.
struct Lens {
  float Zoom = 1;
  Point Focus;
  bool operator==(const Lens&) const = default;
};

template <class T>
struct Key {
  float At = 0;  // milliseconds from the start of the loop
  T Value{};
};

// Keys in ascending `At` order, at least one; equal neighbours hold their value.
template <class T>
using Timeline = std::vector<Key<T>>;

// Click instants from the start of the loop, ascending.
using Clicks = std::vector<Time>;

constexpr Point Pt(float x, float y) { return {x, y}; }
constexpr Lens View(float zoom, float x, float y) { return {zoom, {x, y}}; }

float Lerp(float a, float b, float f);
Point MixPoint(Point a, Point b, float f);
Lens MixLens(const Lens& a, const Lens& b, float f);

// The symmetric cubic ease-in-out of a segment fraction.
float EaseInOut(float f);
// Loop time as milliseconds in single precision, the unit of the keys.
float Millis(Time t);

template <class T, class Mix>
T Sample(const Timeline<T>& keys, Time t, Mix mix) {
  const float ms = Millis(t);
  if (keys.front().At >= ms) return keys.front().Value;
  // Strict search: a key sharing its time with the one before never ends a segment.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].At > ms) {
      const Key<T>& p = keys[i - 1];
      const Key<T>& n = keys[i];
      return mix(p.Value, n.Value, EaseInOut((ms - p.At) / (n.At - p.At)));
    }
  }
  return keys.back().Value;
}

struct Offset {
  float Dx = 0, Dy = 0;
  bool operator==(const Offset&) const = default;
};

// The offset that, after scaling a width × height stage by the zoom about its centre, brings
// the focus to the centre; the focus is clamped so the stage still covers the viewport.
Offset Shift(const Lens& lens, float width, float height);

// The stage element: absolutely at (0, 0), width × height, origin at its centre, scaled by
// `Scale` and then moved by the offset. It has no background; the caller clips it.
struct StageBox {
  float Width = 0, Height = 0;
  float OriginX = 0.5f, OriginY = 0.5f;
  float Scale = 1;
  Offset Move;
  // Where a stage point is drawn in the viewport.
  Point Place(Point p) const;
};
StageBox Stage(float width, float height, const Lens& lens);

struct Cursor {
  Point Position;
  float Press = 0;    // 0 … 1
  float Ripple = -1;  // -1: no ripple; otherwise its age, 0 up to 1
  Point RipplePosition;
  bool operator==(const Cursor&) const = default;
};

Cursor CursorAt(const Timeline<Point>& cursor, const Clicks& clicks, Time t);

// What `Pointer` draws: the click ring when one shows, then the arrow, neither hit-testable.
struct Ring {
  float Left = 0, Top = 0, Size = 0, Radius = 0;
  float Border = 2;
  Color BorderColor;
  float Opacity = 1;
};
struct Arrow {
  std::string_view Icon = "pointer";
  float Left = 0, Top = 0, Size = 20;
  float OriginX = 0.2f, OriginY = 0.1f;  // near the arrow's tip
  float Scale = 1;
};
struct PointerParts {
  std::optional<Ring> ring;
  Arrow arrow;
};
PointerParts Pointer(const Cursor& cursor, const Tokens& tokens);

// The first ⌊count × fraction⌋ code points of the text.
std::string Head(std::string_view text, float fraction);

// A picture scaled to cover a box: the smallest scale at which it fills the box, centred, the
// overflow cropped. The rectangle is where the whole picture lands, in the box's coordinates.
struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;
};
Rect Cover(float imageWidth, float imageHeight, float boxWidth, float boxHeight);
// The demos' backdrop photograph.
constexpr float kBackdropWidth = 800, kBackdropHeight = 1000;

// How the toolkit animates an element in and out: a spring and the enter and exit motions
// (fields not named are zero; a scale of 0 means none).
struct Spring {
  float Ms = 0;
  float Bounce = 0;
  bool operator==(const Spring&) const = default;
};
struct Motion {
  float Y = 0, Scale = 0;
  bool operator==(const Motion&) const = default;
};
struct Transition {
  Spring spring;
  Motion enter, exit;
  bool operator==(const Transition&) const = default;
};
constexpr Spring kPop{380, 0.18f};
constexpr Spring kSoft{520, 0.04f};

// A box of the mock interface in its parent's coordinates; a radius of half the size is a circle.
struct Box {
  float X = 0, Y = 0, W = 0, H = 0, Radius = 0;
  bool operator==(const Box&) const = default;
};

// Linear progress of t through [from, to], clamped to 0 … 1.
float Span(Time t, Time from, Time to);
// Whether p lies within dx horizontally and dy vertically of c, bounds included.
bool Over(Point p, Point c, float dx, float dy);

}  // namespace tovami::ui::screencast
