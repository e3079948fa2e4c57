// Still frames of the pictures compared with images made by this build (looked at once, then
// kept in the source tree), and pixel probes at known points.
#pragma once

#include <string>

#include "platform/ui/ui.h"

namespace tovami::ui::screencast::testing {

namespace tk = platform::ui;

// The image of `path` (relative to the source tree) compared with a per-channel tolerance and a
// budget of pixels allowed to differ. With TOVAMI_WRITE_GOLDENS set the image is written instead.
void ExpectGolden(const tk::RgbaImage& image, const std::string& path, int tolerance = 24, double budget = 0.003);

// Whether two colours differ by at most `tolerance` in every channel.
bool Near(tk::Color a, tk::Color b, int tolerance = 2);
// `top` laid over the opaque `bottom` (straight alpha), as the rasteriser composites.
tk::Color Over(tk::Color top, tk::Color bottom);
// The pixel at a point in points of a render at scale 1.
tk::Color At(const tk::RgbaImage& image, float x, float y);

// The source tree: TOVAMI_SOURCE_DIR from the environment CTest sets, else the build's.
std::string SourceDir();

}  // namespace tovami::ui::screencast::testing
