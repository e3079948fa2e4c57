// Face colours that follow the direction a face points, and the inks made from the theme.
#pragma once

#include "desktop/ui/shared/iso/color.h"
#include "desktop/ui/shared/iso/geometry.h"

namespace tovami::ui::iso {

struct Palette {
  Color Top, Shadow, Lit, Edge, Crease;

  // The colour of a face with outward unit normal n; only the camera's azimuth matters.
  Color Face(const Camera& camera, Vec n) const;
  Palette Mix(const Palette& q, float t) const;
  bool operator==(const Palette&) const = default;
};

struct Ink {
  Palette Body, Lit;
  Color Top, Edge, Halo;
  float Shade = 0;
  float Well = 0;
  bool operator==(const Ink&) const = default;
};

// The theme colours the pictures read. Stands in for the theme's design tokens, whose
// fields of the same names are passed through when the pictures are wired to the pages.
struct Tokens {
  bool Dark = false;
  Color Card, CardBorder, Text, Faint, Accent, AccentInk, Shade, PillSurface;
  bool operator==(const Tokens&) const = default;
};

Ink InkOf(const Tokens& tokens);

}  // namespace tovami::ui::iso
