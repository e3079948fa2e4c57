/*
 * Mixes two colours channel by channel and scales the alpha of one, rounding to the nearest byte.
 */
#include "desktop/ui/shared/iso/color.h"

#include <algorithm>

namespace tovami::ui::iso {

namespace {
std::uint8_t Channel(std::uint8_t a, std::uint8_t b, float t) {
  return static_cast<std::uint8_t>(static_cast<float>(a) * (1 - t) + static_cast<float>(b) * t + 0.5f);
}
}  // namespace

Color Mix(Color a, Color b, float t) {
  // Keeps each channel within 0 to 255, as converting a float outside a byte's range is undefined.
  t = std::clamp(t, 0.0f, 1.0f);
  return {Channel(a.R, b.R, t), Channel(a.G, b.G, t), Channel(a.B, b.B, t), Channel(a.A, b.A, t)};
}

Color ScaleAlpha(Color c, float f) {
  const float a = static_cast<float>(c.A) / 255 * f;
  c.A = a <= 0 ? 0 : a >= 1 ? 255 : static_cast<std::uint8_t>(a * 255 + 0.5f);
  return c;
}

}  // namespace tovami::ui::iso
