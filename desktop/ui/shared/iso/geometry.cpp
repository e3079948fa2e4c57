/*
 * Projects points of a 3D scene to the screen, clips them to the view and builds the flat outlines
 * that are filled or stroked. A camera holds the sines and cosines of its angles, so projecting
 * takes only a few multiplications. Poly and Outline project through Camera::Add, which clips
 * closed shapes as polygons and open lines segment by segment; On lifts a flat outline into the
 * scene through a function such as the one Floor returns.
 */
#include "desktop/ui/shared/iso/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovami::ui::iso {

const float kProjection = static_cast<float>(std::sqrt(1.6));

namespace {

double Radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

Pt At(Pt c, float r, double degrees) {
  const double t = Radians(degrees);
  return {c.x + r * static_cast<float>(std::cos(t)), c.y + r * static_cast<float>(std::sin(t))};
}

}  // namespace

Vec Vec::Unit() const {
  const float len = std::sqrt(Dot(*this));
  // A zero vector has no direction and comes back unchanged instead of dividing by zero.
  if (len == 0) return *this;
  return {x / len, y / len, z / len};
}

Camera NewCamera(double azimuth, double elevation, float scale, Rect view, Vec focus) {
  Camera c;
  c.View = view;
  c.Center = {view.X + view.W / 2, view.Y + view.H / 2};
  c.Focus = focus;
  c.Scale = scale;
  c.sinA = static_cast<float>(std::sin(Radians(azimuth)));
  c.cosA = static_cast<float>(std::cos(Radians(azimuth)));
  c.sinE = static_cast<float>(std::sin(Radians(elevation)));
  c.cosE = static_cast<float>(std::cos(Radians(elevation)));
  return c;
}

// The inverse of Project: a level line of this length lying square to the view spans exactly size.
// The length must not be zero.
float ScaleFor(float size, float length) { return size / (length * kProjection); }

Pt Camera::Project(Vec p) const {
  const Vec d = p.Sub(Focus);
  const float s = Scale * kProjection;
  // Screen y grows downwards, so height is subtracted. At elevation 90 cosE is about 0 and height
  // no longer shows.
  return {Center.x + s * (sinA * d.x - cosA * d.y), Center.y + s * ((cosA * d.x + sinA * d.y) * sinE - d.z * cosE)};
}

// The view with a margin of 4. W and H hold the right and bottom edges here, not sizes: a view of
// 100 × 60 at the origin gives −4, −4, 104, 64.
Rect Camera::Bounds() const { return {View.X - 4, View.Y - 4, View.X + View.W + 4, View.Y + View.H + 4}; }

Polys& Camera::Add(Polys& list, const std::vector<Vec>& points, bool closed) const {
  Poly2 projected;
  projected.reserve(points.size());
  for (const Vec& p : points) projected.push_back(Project(p));
  const Rect b = Bounds();
  if (closed) {
    Poly2 clipped = ClipPolygon(projected, b.X, b.Y, b.W, b.H);
    if (clipped.size() >= 3) list.push_back(std::move(clipped));
    return list;
  }
  Poly2 run;
  for (std::size_t i = 0; i + 1 < projected.size(); ++i) {
    Pt a, c;
    if (!ClipSegment(projected[i], projected[i + 1], b.X, b.Y, b.W, b.H, a, c)) continue;
    // A run grows only while the next segment starts exactly where the last one ended. A line that
    // leaves the bounds and comes back becomes separate runs, with no stroke joining them.
    if (!run.empty() && run.back() == a) {
      run.push_back(c);
      continue;
    }
    if (run.size() >= 2) list.push_back(std::move(run));
    run = {a, c};
  }
  if (run.size() >= 2) list.push_back(std::move(run));
  return list;
}

Polys Poly(const Camera& camera, const std::vector<Vec>& points) {
  Polys list;
  camera.Add(list, points, true);
  return list;
}

Polys Outline(const Camera& camera, const std::vector<Vec>& points) {
  Polys list;
  if (points.empty()) return list;
  // Passed on as an open line with its first point repeated. Clipped as a polygon it would gain
  // edges along the border, and these would be stroked.
  std::vector<Vec> closedLine = points;
  closedLine.push_back(points.front());
  camera.Add(list, closedLine, false);
  return list;
}

std::vector<Vec> On(const Poly2& points, const std::function<Vec(float, float)>& at) {
  std::vector<Vec> out;
  out.reserve(points.size());
  for (const Pt& p : points) out.push_back(at(p.x, p.y));
  return out;
}

std::function<Vec(float, float)> Floor(float z) {
  return [z](float x, float y) { return Vec{x, y, z}; };
}

Poly2 RoundedRect(int n, float x, float y, float w, float h, float r) {
  // Limits the radius to half the shorter side, and to 0 from below: 10 × 4 with radius 5 gets 2.
  const float rr = std::max(0.0f, std::min({r, w / 2, h / 2}));
  const Pt centres[4] = {{x + w - rr, y + rr}, {x + w - rr, y + h - rr}, {x + rr, y + h - rr}, {x + rr, y + rr}};
  const double starts[4] = {-90, 0, 90, 180};
  Poly2 out;
  for (int c = 0; c < 4; ++c) {
    if (rr == 0) {
      out.push_back(centres[c]);
      continue;
    }
    // Both ends of the quarter circle are included, giving 4 · (n + 1) points in all. As the
    // divisor, n must be at least 1.
    for (int k = 0; k <= n; ++k) out.push_back(At(centres[c], rr, starts[c] + k * 90.0 / n));
  }
  return out;
}

Poly2 Circle(int n, float cx, float cy, float r) {
  Poly2 out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(At({cx, cy}, r, i * 360.0 / n));
  return out;
}

Poly2 Disc(Pt c, float r) {
  Poly2 out;
  out.reserve(10);
  // The negative step winds against Circle and matches the segment rectangles of Canvas::Stroke.
  for (int i = 0; i < 10; ++i) out.push_back(At(c, r, -i * 36.0));
  return out;
}

namespace {

// One Sutherland–Hodgman stage: axis 0 is x, 1 is y; keepAbove keeps coordinates >= bound.
void ClipStage(const Poly2& in, Poly2& out, int axis, float bound, bool keepAbove) {
  out.clear();
  if (in.empty()) return;
  auto coord = [axis](Pt p) { return axis == 0 ? p.x : p.y; };
  auto inside = [&](Pt p) { return keepAbove ? coord(p) >= bound : coord(p) <= bound; };
  auto cross = [&](Pt a, Pt b) {
    // Called only for points on opposite sides of the bound, so the divisor is not zero.
    const float t = (bound - coord(a)) / (coord(b) - coord(a));
    return Pt{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
  };
  // Beginning with the last point clips the closing edge as well.
  Pt prev = in.back();
  bool prevIn = inside(prev);
  for (const Pt& cur : in) {
    const bool curIn = inside(cur);
    if (curIn) {
      if (!prevIn) out.push_back(cross(prev, cur));
      out.push_back(cur);
    } else if (prevIn) {
      out.push_back(cross(prev, cur));
    }
    prev = cur;
    prevIn = curIn;
  }
}

}  // namespace

// Cuts one side after another, with a and b taking turns as input and output. A shape that only
// touches the box can come back with fewer than three points, so callers check the size.
Poly2 ClipPolygon(const Poly2& points, float x0, float y0, float x1, float y1) {
  Poly2 a = points, b;
  ClipStage(a, b, 0, x0, true);
  if (b.empty()) return {};
  ClipStage(b, a, 1, y0, true);
  if (a.empty()) return {};
  ClipStage(a, b, 0, x1, false);
  if (b.empty()) return {};
  ClipStage(b, a, 1, y1, false);
  return a;
}

// Liang–Barsky clipping: a side being entered raises t0, one being left lowers t1, and nothing
// remains once they cross. For x from −5 to 15 against 0 to 10, t runs from 0.25 to 0.75, which
// gives 0 and 10. The outputs are set only on true.
bool ClipSegment(Pt a, Pt b, float x0, float y0, float x1, float y1, Pt& outA, Pt& outB) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float p[4] = {-dx, dx, -dy, dy};
  const float q[4] = {a.x - x0, x1 - a.x, a.y - y0, y1 - a.y};
  float t0 = 0, t1 = 1;
  for (int i = 0; i < 4; ++i) {
    if (p[i] != 0) {
      const float r = q[i] / p[i];
      if (p[i] < 0)
        t0 = std::max(t0, r);
      else
        t1 = std::min(t1, r);
      if (t1 < t0) return false;
    } else if (q[i] < 0) {
      // The segment runs parallel to this side and lies wholly beyond it.
      return false;
    }
  }
  outA = {a.x + t0 * dx, a.y + t0 * dy};
  outB = {a.x + t1 * dx, a.y + t1 * dy};
  return true;
}

}  // namespace tovami::ui::iso
