// What bitmaps and SVGs hold behind their handles; for the painter only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {

struct Bitmap::Data {
  ~Data();
  RgbaImage image;  // straight pixels, or only the size when `premultiplied` is set
  std::vector<std::uint8_t> premultiplied;  // B, G, R, A rows packed
  void* surface = nullptr;  // cairo_surface_t*, premultiplied, made on first draw
  std::uint64_t version = 0;  // new for every content, unique within the process
};

struct Svg::Data {
  ~Data();
  std::string bytes;
  Size size;
  std::map<std::uint32_t, void*> by_colour;  // RsvgHandle* recoloured through its stylesheet
};

// The bitmap as a cairo surface (made once per update).
void* BitmapSurface(Bitmap::Data& data);
// A version for new bitmap content.
std::uint64_t NextBitmapVersion();
// Draws the SVG fitted into `box` with `currentColor` = colour.
void DrawSvg(void* cairo, Svg::Data& data, Rect box, Color colour);
// A cairo ARGB32 surface as straight RGBA.
RgbaImage FromCairo(void* surface);

}  // namespace tovami::platform::ui
