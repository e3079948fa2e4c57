// Straight (not premultiplied) 8-bit colours and the two colour operations the pictures
// use. The toolkit's colour type takes this place once it lands; these follow its rules.
#pragma once

#include <cstdint>

namespace tovami::ui::iso {

struct Color {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

// Each channel a·(1 − t) + b·t + 0.5, truncated; t clamped to [0, 1].
Color Mix(Color a, Color b, float t);
// The colour with alpha (A/255)·f, clamped to [0, 255].
Color ScaleAlpha(Color c, float f);

}  // namespace tovami::ui::iso
