/*
 * Draws a laptop as projected fills and strokes, in a view that can move from the whole body to
 * one point on the deck. The pose drives everything: CameraOf turns it into a camera, LidAt into
 * the placement of the lid, and Draw paints with both. Sizing and drawing open the lid by the same
 * 112 degrees times the pose's open value, so the two must change together. Depth comes from paint
 * order alone: halo, base and side slots first, then lid, hinge and keys in an order that depends
 * on the camera.
 */
#include "desktop/ui/widgets/keyfigure/figure.h"

#include <algorithm>
#include <cmath>

#include "desktop/ui/shared/iso/prism.h"

namespace tovami::ui::keyfigure {

using iso::Polys;
using iso::Vec;

const float kDeckX = -14, kDeckY = -14, kDeckW = 298;
// Front to back this adds up to the keys, a 14 margin on either side, and the 12 gap and 72 depth
// of the pad that Draw recesses into the deck. Changing the pad there means changing this sum.
const float kDeckD = kKeysDepth + 14 + 12 + 72 + 14;
const Vec kDeckCenter{kDeckX + kDeckW / 2, kDeckY + kDeckD / 2, 10};

Colors ColorsOf(const iso::Tokens& t) {
  const iso::Ink ink = iso::InkOf(t);
  Colors c;
  c.body = ink.Body;
  c.lit = ink.Lit;
  c.well = iso::Mix(t.Card, t.Shade, ink.Well);
  // A third of the well's shade, mixed from the key top colour, keeps the pad fainter than the key
  // well.
  c.pad = iso::Mix(ink.Top, t.Shade, ink.Well / 3);
  // A dark screen in the dark theme; in the light one a pale glass, so the open lid reads as a
  // line drawing rather than a black wedge over the page.
  c.screen = t.Dark ? t.PillSurface : iso::Mix(t.Card, t.Shade, 0.07f);
  // Forces the screen opaque whatever alpha the theme colour carries, so the lid shell painted
  // before it cannot show through.
  c.screen.a = 255;
  c.halo = ink.Halo;
  c.ink = ink.Edge;
  c.litInk = t.AccentInk;
  c.lens = t.Faint;
  return c;
}

namespace {

// The largest scale at which the whole laptop, its lid at the pose's angle, lies 16 inside the
// view around the deck's centre; a raised lid or a short view shrinks it instead of cutting it.
float FitScale(iso::Rect view, double azimuth, float open) {
  // The hull is the eight corners of the deck and the eight of the lid, whose thickness runs from
  // 0 to 4.
  const auto Lm = LidAt(112 * open);
  std::vector<Vec> hull;
  for (float x : {kDeckX, kDeckX + kDeckW}) {
    for (float y : {kDeckY, kDeckY + kDeckD}) {
      hull.push_back({x, y, 0});
      hull.push_back({x, y, 10});
    }
    for (float b : {0.0f, kDeckD})
      for (float k : {0.0f, 4.0f}) hull.push_back(Lm(x, b, k));
  }
  // At scale 1 in an empty view at the origin, projected points are plain offsets from the deck's
  // centre.
  const iso::Camera unit = iso::NewCamera(azimuth, 40, 1, {0, 0, 0, 0}, kDeckCenter);
  float w = 0, h = 0;
  for (const Vec& v : hull) {
    const iso::Pt p = unit.Project(v);
    w = std::max(w, std::abs(p.x));
    h = std::max(h, std::abs(p.y));
  }
  // The floors keep a tiny view or a flat extent from giving a zero or negative scale. A view 332
  // wide leaves 300 across; a half-width of 150 then gives 300 / (2 · 150) = 1.
  const float across = std::max(1.0f, view.W - 32), down = std::max(1.0f, view.H - 32);
  return std::min(across / (2 * std::max(w, 1e-3f)), down / (2 * std::max(h, 1e-3f)));
}

}  // namespace

iso::Camera CameraOf(iso::Rect view, const Pose& at) {
  // Turn 0 gives an azimuth of 212 degrees, turn 1 gives 32.
  const double azimuth = 180.0 * (1 - double(at.turn)) + 32;
  const float s0 = std::min(iso::ScaleFor(view.W - 32, std::hypot(kDeckW, kDeckD)), FitScale(view, azimuth, at.open));
  const float s1 = iso::ScaleFor(46, 18);
  // Interpolates by ratio, so zooming looks even: from 1 to 4, half zoom gives 2 rather than 2.5.
  const float scale = s0 * std::pow(s1 / s0, at.zoom) * at.dip;
  const Vec focus = kDeckCenter.Lerp(at.focus, at.zoom);
  return iso::NewCamera(azimuth, 40, scale, view, focus);
}

// Maps lid coordinates (a across, b away from the hinge, k through the thickness) to space. The
// line b = k = 0 stays at height 12.1 for every angle, just above the key tops at 11.9, so a shut
// lid clears them. With b = 10 and k = 4, angle 0 gives y -4 and z 16.1, angle 90 gives y -18 and
// z 22.1.
std::function<Vec(float, float, float)> LidAt(float angle) {
  const double t = double(angle) * 3.14159265358979323846 / 180;
  const float c = float(std::cos(t)), s = float(std::sin(t));
  return [c, s](float a, float b, float k) { return Vec{a, kDeckY + b * c - k * s, 12.1f + b * s + k * c}; };
}

namespace {

std::vector<Vec> Reversed(std::vector<Vec> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

}  // namespace

void Draw(iso::Canvas& canvas, const std::vector<Key>& keys, std::string_view chosen, iso::Rect view,
          const Colors& ink, const Pose& at) {
  const iso::Camera cam = CameraOf(view, at);
  const float s = 0.6f + 0.4f * at.zoom;
  const auto Lm = LidAt(112 * at.open);
  const float X = kDeckX, Y = kDeckY, W = kDeckW, D = kDeckD;
  const auto ground = iso::Floor(0), deckTop = iso::Floor(10);
  const std::vector<Vec> deck = iso::On(iso::RoundedRect(6, X, Y, W, D, 10), ground);

  for (float K : {2.0f, 8.0f}) {
    Polys halo;
    cam.Add(halo, iso::On(iso::RoundedRect(6, X - K, Y - K, W + 2 * K, D + 2 * K, K + 10), ground), true);
    // The opposite winding cuts the deck out of the halo, leaving a ring around it. The strip
    // within 2 of the deck lies in both rings and is filled twice.
    cam.Add(halo, Reversed(deck), true);
    canvas.Fill(halo, ink.halo);
  }

  auto recess = [&](const iso::Poly2& outline, iso::Color fill) {
    const std::vector<Vec> pts = iso::On(outline, deckTop);
    canvas.Fill(iso::Poly(cam, pts), fill);
    canvas.Stroke(iso::Outline(cam, pts), s, ink.body.Crease);
  };
  const iso::Prism base{deck, {0, 0, 10}};
  base.Draw(canvas, cam, ink.body, s, [&] {
    recess(iso::RoundedRect(4, -3, -3, 276, kKeysDepth + 6, 4), ink.well);
    recess(iso::RoundedRect(6, 77.4f, kKeysDepth + 12, 115.2f, 72, 6), ink.pad);
    Polys notch;
    cam.Add(notch, iso::On(Arc(16, 135, Y + D, 16, 5, 180, 360), deckTop), false);
    canvas.Stroke(notch, s, ink.body.Crease);
  });

  for (float side : {-1.0f, 1.0f}) {
    // A side facing away is skipped, as its slots would otherwise be painted over the body.
    if (!cam.Sees({side, 0, 0})) continue;
    const float x = side < 0 ? X : X + W;
    for (float y0 : {Y + 40, Y + 58}) {
      const std::vector<Vec> slot = iso::On(iso::RoundedRect(3, y0, 3.5f, 12, 3, 1.5f), [x](float y, float z) {
        return Vec{x, y, z};
      });
      canvas.Fill(iso::Poly(cam, slot), ink.well);
      canvas.Stroke(iso::Outline(cam, slot), s, ink.body.Edge);
    }
  }

  // Points out of the lid's inner face, from k = 1 towards k = 0; whether the camera sees it
  // decides both the screen and the paint order below.
  const Vec N = Lm(0, 0, 0).Sub(Lm(0, 0, 1));
  const bool inner = cam.Sees(N);
  auto lid = [&] {
    std::vector<Vec> ring;
    for (const iso::Pt& p : iso::RoundedRect(6, X, 0, W, D, 10)) ring.push_back(Lm(p.x, p.y, 0));
    const iso::Prism shell{ring, Lm(0, 0, 4).Sub(Lm(0, 0, 0))};
    shell.Draw(canvas, cam, ink.body, s);
    if (!inner) return;
    std::vector<Vec> screen;
    for (const iso::Pt& p : iso::RoundedRect(4, X + 9, 14, W - 18, D - 23, 3)) screen.push_back(Lm(p.x, p.y, 0));
    canvas.Fill(iso::Poly(cam, screen), ink.screen);
    canvas.Stroke(iso::Outline(cam, screen), s, ink.body.Edge);
    std::vector<Vec> lens;
    for (const iso::Pt& p : iso::Circle(12, X + W / 2, D - 4.5f, 1.1f)) lens.push_back(Lm(p.x, p.y, 0));
    canvas.Fill(iso::Poly(cam, lens), ink.lens);
  };
  auto hinge = [&] {
    const std::vector<Vec> ring = iso::On(iso::Circle(18, Y, 11.5f, 3), [X](float y, float z) {
      return Vec{X + 34, y, z};
    });
    iso::Prism{ring, {W - 68, 0, 0}}.Draw(canvas, cam, ink.body, s);
  };
  auto keycaps = [&] {
    std::vector<std::pair<float, const Key*>> shown;
    for (const Key& k : keys)
      if (k.InView(cam, view)) shown.push_back({cam.Depth({k.Center().x, k.Center().y, 11.9f}), &k});
    // Keys are painted in ascending depth so that later caps overlap earlier ones.
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, kp] : shown) {
      const Key& k = *kp;
      const bool lit = k.id == chosen;
      iso::Palette palette = ink.body;
      iso::Color legendInk = ink.ink;
      float m = 0;
      if (lit) {
        palette = ink.lit;
        palette.Top = iso::Mix(ink.lit.Top, ink.lit.Edge, 0.25f * at.press);
        legendInk = ink.litInk;
        // A full press sinks the cap by 0.9, and z follows from 11.9 to 11.0 so the markings stay
        // on its top.
        m = 0.9f * at.press;
      }
      const float z = 11.9f - m;
      const iso::Pt c = k.Center();
      k.Prism(m).Draw(canvas, cam, palette, s, [&] {
        if (!k.mark.empty()) {
          Polys lines;
          for (const auto& l : Legend(k.mark, c.x, c.y, z)) cam.Add(lines, l, false);
          canvas.Stroke(lines, 1.25f * s, legendInk);
        }
        if (k.homing) {
          Polys bar;
          cam.Add(bar, {{c.x - 2.2f, k.y + k.d - 3, z}, {c.x + 2.2f, k.y + k.d - 3, z}}, false);
          canvas.Stroke(bar, 1.4f * s, legendInk);
        }
        if (k.touch) canvas.Stroke(iso::Outline(cam, iso::On(iso::Circle(24, c.x, c.y, 4), iso::Floor(z))), s, legendInk);
      });
    }
  };
  // With the inner face in view the lid stands behind the keys and goes first; otherwise, as when
  // shut, it must cover them and goes last.
  if (inner) {
    lid();
    hinge();
    keycaps();
  } else {
    keycaps();
    hinge();
    lid();
  }
}

}  // namespace tovami::ui::keyfigure
