/*
 * Turns a face normal into one of a few shades, and theme colours into the palettes used for
 * drawing. Palette::Face reads the light from the camera, so the shading turns with the azimuth.
 */
#include "desktop/ui/shared/iso/palette.h"

#include <algorithm>
#include <cmath>

namespace tovami::ui::iso {

Color Palette::Face(const Camera& camera, Vec n) const {
  // The dot product -1..1 becomes a weight in twelfths: 0.6 gives 0.8, then 9.6, rounded to 10 /
  // 12. Nearby normals thus share a colour, which lets Prism::Draw batch sides.
  const float w = std::round(12 * (1 + n.Dot(camera.Light())) / 2) / 12;
  const Color side = iso::Mix(Shadow, Lit, w);
  // Downward normals have a negative z, which is clamped so that they take nothing from Top.
  return iso::Mix(side, Top, std::max(0.0f, n.z));
}

Palette Palette::Mix(const Palette& q, float t) const {
  return {iso::Mix(Top, q.Top, t), iso::Mix(Shadow, q.Shadow, t), iso::Mix(Lit, q.Lit, t), iso::Mix(Edge, q.Edge, t),
          iso::Mix(Crease, q.Crease, t)};
}

Ink InkOf(const Tokens& t) {
  const Color base = t.Dark ? Mix(t.Card, t.Text, 0.05f) : t.Card;
  const Color outline = t.Dark ? Mix(t.Faint, t.Card, 0.35f) : t.Faint;
  const float s = t.Dark ? 0.5f : 0.16f;
  const float h = t.Dark ? 0.22f : 0.08f;
  const float well = t.Dark ? 0.5f : 0.10f;
  Ink ink;
  // Shading starts from Card, not from the dark theme's lightened base.
  ink.Body = {base, Mix(t.Card, t.Shade, s), Mix(t.Card, t.Shade, 0.25f * s), outline, t.CardBorder};
  ink.Lit = {Mix(base, t.Accent, 0.24f), Mix(Mix(t.Card, t.Accent, 0.30f), t.Shade, s), Mix(t.Card, t.Accent, 0.30f),
             t.AccentInk, AlphaScale(t.AccentInk, 0.5f)};
  ink.Top = base;
  ink.Edge = outline;
  ink.Halo = AlphaScale(t.Shade, h);
  ink.Shade = s;
  ink.Well = well;
  return ink;
}

}  // namespace tovami::ui::iso
