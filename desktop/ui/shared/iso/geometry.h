// Vectors, the orthographic camera and 2D outlines of the 3D pictures. All geometry is in
// 32-bit floats: world x and y on the ground, z up; screen x to the right, y downward.
#pragma once

#include <functional>
#include <vector>

namespace tovami::ui::iso {

struct Vec {
  float x = 0, y = 0, z = 0;

  Vec Add(Vec o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec Sub(Vec o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec Scale(float s) const { return {x * s, y * s, z * s}; }
  float Dot(Vec o) const { return x * o.x + y * o.y + z * o.z; }
  Vec Cross(Vec o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  Vec Lerp(Vec b, float t) const { return Add(b.Sub(*this).Scale(t)); }
  Vec Unit() const;
  bool operator==(const Vec&) const = default;
};

struct Pt {
  float x = 0, y = 0;
  bool operator==(const Pt&) const = default;
};

struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;
};

using Poly2 = std::vector<Pt>;
using Polys = std::vector<Poly2>;

// sqrt(1.6) as a float: view units per world unit at Scale 1.
extern const float kProjection;

struct Camera {
  Rect View;
  Pt Center;
  Vec Focus;
  float Scale = 1;
  float sinA = 0, cosA = 1;
  float sinE = 0, cosE = 1;

  Pt Project(Vec p) const;
  Vec Toward() const { return {cosA * cosE, sinA * cosE, sinE}; }
  float Depth(Vec p) const { return p.Dot(Toward()); }
  bool Sees(Vec n) const { return n.Dot(Toward()) > 0.0001f; }
  Vec Light() const { return {-sinA, cosA, 0}; }
  // The clip rectangle as (x0, y0, x1, y1): View grown by 4 on every side.
  Rect Bounds() const;
  // Projects the points and appends what is visible: one clipped polygon when closed,
  // the visible runs of the polyline otherwise.
  Polys& Add(Polys& list, const std::vector<Vec>& points, bool closed) const;
};

// Angles in degrees.
Camera NewCamera(double azimuth, double elevation, float scale, Rect view, Vec focus);
float ScaleFor(float size, float length);

Polys Poly(const Camera& camera, const std::vector<Vec>& points);
Polys Outline(const Camera& camera, const std::vector<Vec>& points);
std::vector<Vec> On(const Poly2& points, const std::function<Vec(float, float)>& at);
std::function<Vec(float, float)> Floor(float z);

Poly2 RoundedRect(int n, float x, float y, float w, float h, float r);
Poly2 Circle(int n, float cx, float cy, float r);
// The 10-gon that rounds stroke joints and ends.
Poly2 Disc(Pt c, float r);

// Clip rectangle given as x0 = X, y0 = Y, x1 = X + W, y1 = Y + H is passed as its four edges.
Poly2 ClipPolygon(const Poly2& points, float x0, float y0, float x1, float y1);
bool ClipSegment(Pt a, Pt b, float x0, float y0, float x1, float y1, Pt& outA, Pt& outB);

}  // namespace tovami::ui::iso
