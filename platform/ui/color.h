// The toolkit's colour: 8-bit channels with its mix, alpha scaling, parsing and text, for every
// picture drawn above it (the toolkit's own painting and the software-rendered 3D pictures).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::platform::ui {

// 8-bit sRGB with 8-bit alpha (straight, not premultiplied).
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  // 0xRRGGBB, opaque.
  static constexpr Color Rgb(std::uint32_t rgb) {
    return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
  }
  static constexpr Color Rgba(std::uint32_t rgb, std::uint8_t alpha) {
    return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), alpha};
  }
  friend bool operator==(const Color&, const Color&) = default;
};
inline constexpr Color kTransparent{0, 0, 0, 0};

// Each channel trunc(o·t + c·(1 − t) + 0.5) in single precision, t clamped to [0, 1].
Color Mix(Color c, Color o, float t);
// Alpha (c.a / 255) · f in single precision, 0 at or below 0, 255 at or above 1.
Color AlphaScale(Color c, float f);
// "#rgb", "#rrggbb" or "#rrggbbaa", either case.
support::Result<Color> ParseColor(std::string_view text);
// "#RRGGBB" or "#RRGGBB/A" (A in decimal), as the design tables write colours.
std::string ToString(Color c);

}  // namespace tovami::platform::ui
