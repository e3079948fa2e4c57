/*
 * Compares rendered images with PNG files kept in the source tree, or writes those files when the
 * environment asks for it. A comparison tolerates small channel differences and a small share of
 * pixels beyond them, so slight rendering changes do not fail a test. The colour helpers serve
 * probes of single pixels.
 */
#include "desktop/ui/shared/screencast/testing/golden.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/app/png.h"
#include "testsupport/files.h"

namespace tovami::ui::screencast::testing {

std::string SourceDir() {
  // An empty variable counts as unset and falls through to the compiled-in directory.
  if (const char* dir = std::getenv("TOVAMI_SOURCE_DIR"); dir != nullptr && *dir != 0) return dir;
#ifdef TOVAMI_SOURCE_DIR
  return TOVAMI_SOURCE_DIR;
#else
  return ".";
#endif
}

void ExpectGolden(const tk::RgbaImage& image, const std::string& path, int tolerance, double budget) {
  const std::filesystem::path file = std::filesystem::path(SourceDir()) / path;
  // Write mode returns before any comparison, so such a run passes without checking the picture.
  if (const char* update = std::getenv("TOVAMI_WRITE_GOLDENS"); update != nullptr && *update != 0) {
    const auto png = platform::app::EncodePng({image.width, image.height, image.pixels});
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(png) << png.error()->Message();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *png;
    return;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(file))
      << "no golden " << file << "; make it with TOVAMI_WRITE_GOLDENS=1 and look at it";
  const auto golden = tk::DecodeImage(testsupport::ReadFile(file));
  ASSERT_TRUE(golden) << golden.error()->Message();
  // The sizes must match before the loop, which indexes the golden's pixels with the rendered
  // image's offsets.
  ASSERT_EQ(golden->width, image.width) << path;
  ASSERT_EQ(golden->height, image.height) << path;
  std::size_t differing = 0;
  int worst = 0;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    int d = 0;
    // A pixel counts once, by its worst channel, alpha included.
    for (std::size_t c = 0; c < 4; ++c) d = std::max(d, std::abs(int(image.pixels[i + c]) - int(golden->pixels[i + c])));
    worst = std::max(worst, d);
    if (d > tolerance) ++differing;
  }
  // The product is cut to a whole number: 560 × 300 pixels at 0.003 allow 504.
  const std::size_t allowed = static_cast<std::size_t>(budget * static_cast<double>(image.width * image.height));
  EXPECT_LE(differing, allowed) << path << ": " << differing << " pixels differ by more than " << tolerance
                                << " (largest difference " << worst << ")";
}

bool Near(tk::Color a, tk::Color b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

tk::Color Over(tk::Color top, tk::Color bottom) {
  const double a = top.a / 255.0;
  auto ch = [&](int t, int b) { return static_cast<std::uint8_t>(std::lround(t * a + b * (1 - a))); };
  return {ch(top.r, bottom.r), ch(top.g, bottom.g), ch(top.b, bottom.b), 255};
}

tk::Color At(const tk::RgbaImage& image, float x, float y) {
  // Rounding down before the cast sends -0.5 to -1; a bare cast would give pixel 0.
  return image.At(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

}  // namespace tovami::ui::screencast::testing
