// PNG images as straight (not premultiplied) 8-bit RGBA pixels, row by row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::app {

struct RgbaImage {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;  // Width * Height * 4
};

// Refuses images over `max_pixels` before decoding them.
support::Result<RgbaImage> DecodePng(const std::string& bytes, std::int64_t max_pixels = 40000000);
support::Result<std::string> EncodePng(const RgbaImage& image);

}  // namespace tovami::platform::app
