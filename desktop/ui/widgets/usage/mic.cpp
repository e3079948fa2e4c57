/*
 * Turns a time in nanoseconds into a pose of a small desk microphone and paints that pose as
 * extruded solids. MicAt gives the pose, HeadOf turns its yaw and tilt into perpendicular
 * directions, and DrawMic places the parts along them, far parts first, because later paint covers
 * earlier paint. Fit takes its camera from points sampled over the whole loop and not from the
 * current pose, so the picture keeps its scale and place while the head moves. MicPicture puts a
 * cache in front of DrawMic, keyed by ink and pose.
 */
#include "desktop/ui/widgets/usage/mic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>

namespace tovami::ui::usage {

using iso::Vec;

namespace {

// MicAt's last movement runs from 3.4 s to 4.4 s and ends on the start pose, so the wrap does not
// jump. The times in MicAt and the 4400 ms in Envelope are written out separately and have to
// change together with this.
constexpr std::int64_t kLoopNs = 4'400'000'000;
// Where the loop's pose is the rest pose again, before it turns back.
constexpr std::int64_t kPlayNs = 3'400'000'000;

double Rad(double degrees) { return degrees * std::numbers::pi / 180; }
double Clamp(double x) { return std::min(std::max(x, 0.0), 1.0); }
// Cubic ease in and out. Both branches meet at 0.5 for x = 0.5, so there is no step; x has to lie
// in 0 to 1, which is why MicAt clamps first.
double Ease(double x) { return x < 0.5 ? 4 * x * x * x : std::pow(2 * x - 2, 3) / 2 + 1; }
// Ease plus an overshoot in the second half. The added term is zero up to x = 0.5 and vanishes
// again at x = 1, so the end value stays 1. At x = 0.75 it is at its full 0.08, giving 0.9375 +
// 0.08 = 1.0175.
double Settle(double x) {
  const double s = std::sin(std::numbers::pi * Clamp(2 * x - 1));
  return Ease(x) + 0.08 * s * s;
}

// c is the centre of the solid, u and v are half extents, but h is the full height. The ring is
// the bottom face, half of h below c: centre z 40 with height 2.4 spans 38.8 to 41.2.
iso::Prism Box(Vec c, Vec u, Vec v, Vec h) {
  const Vec b = c.Sub(h.Scale(0.5f));
  return {{b.Sub(u).Sub(v), b.Add(u).Sub(v), b.Add(u).Add(v), b.Sub(u).Add(v)}, h};
}

// Here z is the underside, not the centre as in Box.
iso::Prism Disc(float r, float z, float height) {
  return {iso::On(iso::Circle(48, 0, 0, r), iso::Floor(z)), {0, 0, height}};
}

// Holds references, so it must not outlive the canvas, camera and ink it was built from.
struct Drawer {
  iso::Canvas& canvas;
  const iso::Camera& cam;
  const iso::Ink& ink;

  void Prism(const iso::Prism& p, const iso::Palette& palette, const std::function<void()>& onTop = {}) const {
    p.Draw(canvas, cam, palette, 1, onTop);
  }
  void Stroke(const std::vector<Vec>& points, iso::Color c) const {
    iso::Polys lines;
    cam.Add(lines, points, false);
    canvas.Stroke(lines, 1, c);
  }
  // A 12-sided polygon in the plane of u and v, so it lies flat on a tilted face. r is the true
  // radius only if u and v are perpendicular unit vectors.
  void Dot(float r, Vec c, Vec u, Vec v, iso::Color color) const {
    std::vector<Vec> pts;
    for (int i = 0; i < 12; ++i) {
      const double t = Rad(i * 30.0);
      pts.push_back(c.Add(u.Scale(r * float(std::cos(t)))).Add(v.Scale(r * float(std::sin(t)))));
    }
    canvas.Fill(iso::Poly(cam, pts), color);
  }
};

}  // namespace

MicPose MicAt(std::int64_t ns) {
  std::int64_t r = ns % kLoopNs;
  // The remainder takes the sign of ns, so a negative time is moved up by one loop: -100 ms
  // becomes 4300 ms.
  if (r < 0) r += kLoopNs;
  const double t = double(r) / 1e9;
  // Rises from 0 to 1 over the loop's last second and is subtracted from both yaw and tilt, which
  // brings them back to their start values together.
  const double back = Ease(Clamp(t - 3.4));
  MicPose p;
  p.yaw = float(62 * (Ease(Clamp((t - 0.4) / 1.2)) - back) - 62);
  // Goes from -30 to 14 between 0.7 s and 2.0 s, passing 14 on the way. At 1.675 s the clamped
  // input is 0.75, so the tilt is 44 * 1.0175 - 30 = 14.77.
  p.tilt = float(44 * (Settle(Clamp((t - 0.7) / 1.3)) - back) - 30);
  // Up from 1.8 s to 2.1 s and down from 3.0 s to 3.3 s, so the switch is off again before the
  // turn back starts.
  p.on = float(Ease(Clamp((t - 1.8) / 0.3)) - Ease(Clamp((t - 3.0) / 0.3)));
  return p;
}

MicPose PoseFor(std::int64_t frameNs, bool reducedMotion) { return reducedMotion ? MicPose{} : MicAt(frameNs); }

// The end is exclusive, and a negative time counts as not playing.
bool MicPlays(std::int64_t shownNs, bool reducedMotion) { return !reducedMotion && shownNs >= 0 && shownNs < kPlayNs; }

MicPose PlayedPose(std::int64_t shownNs, bool reducedMotion) {
  return MicPlays(shownNs, reducedMotion) ? MicAt(shownNs) : MicPose{};
}

// Yaw 0 points along 40 degrees, the same angle Fit gives its camera, so the head then faces the
// viewer. Tilt 0 leaves the axis upright and a positive tilt leans it toward facing. Side, axis
// and across are perpendicular unit vectors, and the pivot stays put in each pose.
Head HeadOf(float yaw, float tilt) {
  const double a = Rad(double(yaw) + 40), t = Rad(tilt);
  const float ca = float(std::cos(a)), sa = float(std::sin(a)), ct = float(std::cos(t)), st = float(std::sin(t));
  Head h;
  h.pivot = {0, 0, 56};
  h.facing = {ca, sa, 0};
  h.side = {-sa, ca, 0};
  h.axis = h.facing.Scale(st).Add({0, 0, ct});
  h.across = h.side.Cross(h.axis);
  return h;
}

// Points run from side toward across, and the first one is not repeated at the end.
std::vector<Vec> Head::Ring(int n, float d, float r) const {
  std::vector<Vec> out;
  const Vec c = At(d);
  for (int i = 0; i < n; ++i) {
    const double t = Rad(i * 360.0 / n);
    out.push_back(c.Add(side.Scale(r * float(std::cos(t)))).Add(across.Scale(r * float(std::sin(t)))));
  }
  return out;
}

iso::Prism Head::Barrel(float d, float length, float r) const { return {Ring(40, d, r), axis.Scale(length)}; }

const std::vector<Vec>& Envelope() {
  static const std::vector<Vec> points = [] {
    std::vector<Vec> e;
    for (int i = 0; i < 32; ++i) {
      const double t = Rad(i * 360.0 / 32);
      e.push_back({25 * float(std::cos(t)), 25 * float(std::sin(t)), -2});
    }
    // 88 samples of 34 points each, plus the 32 of the base circle, make 3,024. The rings sit at
    // both ends of the capsule, -9 and 15 along the axis, with a radius just above its widest
    // layer, 9.3.
    for (std::int64_t ms = 0; ms < 4400; ms += 50) {
      const MicPose p = MicAt(ms * 1'000'000);
      const Head h = HeadOf(p.yaw, p.tilt);
      for (const Vec& v : h.Ring(16, -9, 9.4f)) e.push_back(v);
      for (const Vec& v : h.Ring(16, 15, 9.4f)) e.push_back(v);
      e.push_back(h.pivot.Add(h.side.Scale(13)).Add({0, 0, 3}));
      e.push_back(h.pivot.Sub(h.side.Scale(13)).Add({0, 0, 3}));
    }
    return e;
  }();
  return points;
}

iso::Camera Fit(float x, float y, float w, float h, float margin) {
  auto box = [](const iso::Camera& c) {
    std::array<float, 4> b{1e30f, 1e30f, -1e30f, -1e30f};
    for (const Vec& v : Envelope()) {
      const iso::Pt p = c.Project(v);
      b[0] = std::min(b[0], p.x);
      b[1] = std::min(b[1], p.y);
      b[2] = std::max(b[2], p.x);
      b[3] = std::max(b[3], p.y);
    }
    return b;
  };
  const iso::Rect view{x, y, w, h};
  const auto first = box(iso::NewCamera(40, 30, 1, view, {}));
  // The extents were measured at scale 1, so room divided by extent is the scale; the smaller one
  // lets both directions fit.
  const float scale = std::min((w - 2 * margin) / (first[2] - first[0]), (h - 2 * margin) / (first[3] - first[1]));
  iso::Camera cam = iso::NewCamera(40, 30, scale, view, {});
  // Measured again at the final scale, because the shift below needs the real position of the box.
  const auto b = box(cam);
  cam.Center.x += x + margin - b[0];
  cam.Center.y += y + (h - (b[3] - b[1])) / 2 - b[1];
  return cam;
}

iso::Ink MicInk(const iso::Tokens& tokens) {
  iso::Ink ink = iso::InkOf(tokens);
  ink.Edge = iso::Mix(ink.Edge, tokens.Text, 0.30f);
  ink.Body.Edge = iso::Mix(ink.Body.Edge, tokens.Text, 0.30f);
  return ink;
}

void Capsule(iso::Canvas& canvas, const prismDrawer& prism, const dotDrawer& dot, float on, const iso::Camera& cam,
             const iso::Ink& ink, const Head& h) {
  const iso::Palette& body = ink.Body;
  auto stroke = [&](const std::vector<Vec>& points) {
    iso::Polys lines;
    cam.Add(lines, points, false);
    canvas.Stroke(lines, 1, body.Crease);
  };
  // The layers meet end to end along the axis, at -7, -1.5, 0.9 and 14. Changing one start or
  // length opens a gap or an overlap unless its neighbour follows.
  std::array<std::function<void()>, 5> layers{
      [&] { prism(h.Barrel(-9, 2, 7.8f), body, {}); },
      [&] { prism(h.Barrel(-7, 5.5f, 9), body, {}); },
      [&] { prism(h.Barrel(-1.5f, 2.4f, 9.3f), body.Mix(ink.Lit, on), {}); },
      [&] {
        prism(h.Barrel(0.9f, 13.1f, 9), body, {});
        for (int k = 0; k < 5; ++k) {
          const float depth = 2.9f + 2.2f * float(k);
          const std::vector<Vec> ring = h.Ring(48, depth, 9);
          const Vec centre = h.At(depth);
          std::vector<Vec> run;
          auto end = [&] {
            if (run.size() >= 2) stroke(run);
            run.clear();
          };
          // Goes one step past the last point, back to the first, so the line has no gap at the
          // seam. The vector from centre to point is the outward direction there; points facing
          // away end the current run.
          for (int i = 0; i <= 48; ++i) {
            const Vec p = ring[std::size_t(i % 48)];
            if (cam.Sees(p.Sub(centre)))
              run.push_back(p);
            else
              end();
          }
          end();
        }
      },
      [&] {
        prism(h.Barrel(14, 1, 8), body, [&] {
          static const float holes[13][2] = {{0, 0},    {3, 0},     {-3, 0},    {0, 3},    {0, -3},  {2.2f, 2.2f}, {-2.2f, 2.2f},
                                             {2.2f, -2.2f}, {-2.2f, -2.2f}, {5.2f, 0}, {-5.2f, 0}, {0, 5.2f},    {0, -5.2f}};
          for (const auto& xy : holes)
            dot(0.45f, h.At(15).Add(h.side.Scale(xy[0])).Add(h.across.Scale(xy[1])), h.side, h.across, ink.Edge);
        });
      },
  };
  // Seen from above the bottom layer goes first, seen from below the top one does, so the nearer
  // layer covers the farther one.
  if (cam.Sees(h.axis))
    for (auto& l : layers) l();
  else
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) (*it)();
}

void DrawMic(iso::Canvas& canvas, float x, float y, float w, float h, const MicPose& pose, const iso::Ink& ink) {
  const iso::Camera cam = Fit(x, y, w, h, 2);
  const Head hd = HeadOf(pose.yaw, pose.tilt);
  const Drawer d{canvas, cam, ink};
  const iso::Palette& body = ink.Body;
  const iso::Palette shadow{body.Shadow, body.Shadow, body.Shadow, ink.Edge, ink.Edge};

  canvas.Fill(iso::Poly(cam, iso::On(iso::Circle(48, 0, 0, 25), iso::Floor(-2))), ink.Halo);
  d.Prism(Disc(19, -1.5f, 1.5f), shadow);
  d.Prism(Disc(20, 0, 5), body);  // its top is covered by the plate above
  d.Prism(Disc(18, 5, 1), body);
  const Vec P = Vec{0, 0, 6.3f}.Add(hd.facing.Scale(12));
  const Vec plateH{0, 0, 0.6f};
  d.Prism(Box(P, hd.side.Scale(3.6f), hd.facing.Scale(1.9f), plateH), body, [&] {
    canvas.Fill(iso::Poly(cam, Box(P, hd.side.Scale(2.6f), hd.facing.Scale(0.7f), plateH).Ring), body.Shadow);
  });
  // The knob's underside is at 6.6, the top of the plate. Its centre slides from -1.3 to 1.3 as on
  // goes from 0 to 1, and with a half width of 1.1 it reaches 2.4, inside the slot's 2.6.
  d.Prism(Box(P.Add(hd.side.Scale(2.6f * pose.on - 1.3f)).Add({0, 0, 0.9f}), hd.side.Scale(1.1f), hd.facing.Scale(1.0f),
              {0, 0, 1.2f}),
          body);
  d.Prism(Disc(2.2f, 6, 32.8f), body);
  d.Prism(Disc(3.6f, 22, 4), body);
  // The lines stay within about 77 degrees of the camera's 40, the half of the collar turned to
  // the viewer, so no visibility test is needed.
  for (int i = -6; i <= 6; ++i) {
    const double t = Rad(i * 180.0 / 14 + 40);
    const Vec a{3.6f * float(std::cos(t)), 3.6f * float(std::sin(t)), 22.6f};
    d.Stroke({a, a.Add({0, 0, 2.8f})}, body.Crease);
  }
  d.Prism(Box({0, 0, 40}, hd.side.Scale(11.6f), hd.facing.Scale(1.7f), {0, 0, 2.4f}), body);

  struct Part {
    float depth;
    std::function<void()> draw;
  };
  // The capsule and two arms change places as the head turns, so they are collected with a depth
  // and sorted; the parts above have a fixed order.
  std::vector<Part> parts;
  parts.push_back({cam.Depth(hd.pivot), [&] {
                     Capsule(
                         canvas, [&](const iso::Prism& p, const iso::Palette& pal, const std::function<void()>& onTop) { d.Prism(p, pal, onTop); },
                         [&](float r, Vec c, Vec u, Vec v, iso::Color color) { d.Dot(r, c, u, v, color); }, pose.on, cam, ink, hd);
                   }});
  for (float k : {-1.0f, 1.0f}) {
    const Vec s = hd.side.Scale(k);
    const Vec armCentre = s.Scale(10.8f).Add({0, 0, 49.45f});
    // s and armCentre are copied because they end with this pass of the loop, while the drawing
    // runs after the sort.
    parts.push_back({cam.Depth(armCentre), [&, s, armCentre] {
                       auto arm = [&] { d.Prism(Box(armCentre, s.Scale(0.8f), hd.facing.Scale(1.7f), {0, 0, 16.5f}), body); };
                       auto hub = [&] {
                         std::vector<Vec> ring;
                         const Vec base = hd.pivot.Add(s.Scale(11.6f));
                         for (const iso::Pt& q : iso::Circle(28, 0, 0, 3))
                           ring.push_back(base.Add(hd.facing.Scale(q.x)).Add({0, 0, q.y}));
                         d.Prism({ring, s.Scale(2.2f)}, body);
                         for (int i = 0; i < 16; ++i) {
                           const double t = Rad(i * 360.0 / 16);
                           const Vec n = hd.facing.Scale(float(std::cos(t))).Add({0, 0, float(std::sin(t))});
                           if (!cam.Sees(n)) continue;
                           const Vec q = base.Add(n.Scale(3));
                           d.Stroke({q.Add(s.Scale(0.3f)), q.Add(s.Scale(1.9f))}, body.Crease);
                         }
                       };
                       // The hub starts at 11.6, the arm's outer face, so it covers the arm when
                       // that side is seen and is covered by it otherwise.
                       if (cam.Sees(s)) {
                         arm();
                         hub();
                       } else {
                         hub();
                         arm();
                       }
                     }});
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.depth < b.depth; });
  for (const Part& p : parts) p.draw();
}

// The position is ignored: the picture is drawn at the origin of its own image, so moving it
// causes no redraw.
bool MicPicture::Show(float x, float y, float w, float h, float scale, const MicKey& key) {
  (void)x;
  (void)y;
  return cache_.Show(w, h, scale, key, [&](iso::Canvas& canvas, const iso::Rect&) {
    DrawMic(canvas, 0, 0, w, h, key.pose, key.ink);
  });
}

}  // namespace tovami::ui::usage
