#include "desktop/ui/shared/iso/palette.h"

#include <algorithm>
#include <cmath>

namespace tovami::ui::iso {

Color Palette::Face(const Camera& camera, Vec n) const {
  const float w = std::round(12 * (1 + n.Dot(camera.light())) / 2) / 12;
  const Color side = mix(Shadow, Lit, w);
  return mix(side, Top, std::max(0.0f, n.z));
}

Palette Palette::Mix(const Palette& q, float t) const {
  return {mix(Top, q.Top, t), mix(Shadow, q.Shadow, t), mix(Lit, q.Lit, t), mix(Edge, q.Edge, t),
          mix(Crease, q.Crease, t)};
}

Ink InkOf(const Tokens& t) {
  const Color base = t.Dark ? mix(t.Card, t.Text, 0.05f) : t.Card;
  const Color outline = t.Dark ? mix(t.Faint, t.Card, 0.35f) : t.Faint;
  const float s = t.Dark ? 0.5f : 0.16f;
  const float h = t.Dark ? 0.22f : 0.08f;
  const float well = t.Dark ? 0.5f : 0.10f;
  Ink ink;
  ink.Body = {base, mix(t.Card, t.Shade, s), mix(t.Card, t.Shade, 0.25f * s), outline, t.CardBorder};
  ink.Lit = {mix(base, t.Accent, 0.24f), mix(mix(t.Card, t.Accent, 0.30f), t.Shade, s), mix(t.Card, t.Accent, 0.30f),
             t.AccentInk, scaleAlpha(t.AccentInk, 0.5f)};
  ink.Top = base;
  ink.Edge = outline;
  ink.Halo = scaleAlpha(t.Shade, h);
  ink.Shade = s;
  ink.Well = well;
  return ink;
}

}  // namespace tovami::ui::iso
