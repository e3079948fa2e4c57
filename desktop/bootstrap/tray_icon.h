// The tray icon's picture: the program's mark with the recording badge, as a 32 x 32 PNG, and
// the Catmull-Rom image scaling it is made with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovami::bootstrap {

// The embedded 128 x 128 tray mark.
const std::string& TrayMarkPNG();

// Premultiplied 8-bit RGBA, row by row.
struct PremultipliedImage {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;
};

// Scales with the Catmull-Rom kernel (support widened by the scale factor when shrinking),
// horizontally then vertically, in premultiplied 16-bit steps. `straight` tells whether the
// source pixels are straight (not premultiplied) alpha.
PremultipliedImage ScaleCatmullRom(const std::vector<std::uint8_t>& pixels, int width, int height, bool straight,
                                   int to_width, int to_height);

// The badge colours: the light theme's canvas and live colours.
inline constexpr std::uint8_t kBadgeCanvas[3] = {0xFA, 0xF8, 0xF5};
inline constexpr std::uint8_t kBadgeLive[3] = {0xE0, 0x3F, 0x1F};

// The tray icon as PNG bytes, with the badge while recording. A broken mark or encoder stops
// the program ("tray mark: ", "tray icon: ").
std::string WindowsTrayIcon(bool recording);

}  // namespace tovami::bootstrap
