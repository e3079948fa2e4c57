#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

std::string Le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 255);
  return s;
}

std::string Bmp(std::int32_t w, std::int32_t h, const std::string& pixels) {
  std::string b = "BM" + Le(54 + static_cast<std::uint32_t>(pixels.size()), 4) + Le(0, 4) + Le(54, 4);
  b += Le(40, 4) + Le(static_cast<std::uint32_t>(w), 4) + Le(static_cast<std::uint32_t>(h), 4) + Le(1, 2) + Le(24, 2);
  b += Le(0, 4) + Le(static_cast<std::uint32_t>(pixels.size()), 4) + Le(2835, 4) + Le(2835, 4) + Le(0, 4) + Le(0, 4);
  return b + pixels;
}

TEST(Images, HeadersAreCheckedBeforePixels) {
  // 10000 x 10000 claims 100 million pixels with no pixel data behind it.
  for (const std::string& bytes : {Bmp(10000, 10000, ""), std::string("GIF89a\x10\x27\x10\x27\0\0\0;", 14)}) {
    auto got = DecodeImage(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(support::MessageOf(got.error()).find("larger than 40000000 pixels"), std::string::npos)
        << support::MessageOf(got.error());
  }
  // A caller's own cap is checked from the header as well (an account picture of 6000 x 6000
  // is refused without decoding 36 million pixels).
  for (const std::string& bytes : {Bmp(6000, 6000, ""), std::string("GIF89a\x70\x17\x70\x17\0\0\0;", 14)}) {
    auto got = DecodeImage(bytes, 4096 * 4096);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(support::MessageOf(got.error()).find("6000 x 6000 pixels is larger than 16777216 pixels"), std::string::npos)
        << support::MessageOf(got.error());
  }
  EXPECT_FALSE(DecodeImage("not an image").has_value());
  EXPECT_FALSE(DecodeImage(std::string("\x89PNG\r\n\x1a\n", 8) + "broken").has_value());
}

TEST(Images, BottomUpBmpDecodes) {
  // 2 x 2, rows padded to 8 bytes, bottom row first: blue red / white black.
  std::string px = std::string("\0\0\0\xff\xff\xff", 6) + std::string(2, '\0') +
                   std::string("\xff\0\0\0\0\xff", 6) + std::string(2, '\0');
  auto got = DecodeImage(Bmp(2, 2, px));
  ASSERT_TRUE(got.has_value()) << support::MessageOf(got.error());
  EXPECT_EQ(got->At(0, 0), Color::Rgb(0x0000FF));
  EXPECT_EQ(got->At(1, 0), Color::Rgb(0xFF0000));
  EXPECT_EQ(got->At(0, 1), Color::Rgb(0x000000));
  EXPECT_EQ(got->At(1, 1), Color::Rgb(0xFFFFFF));
  // A bitmap element shows it, and updating it changes what is drawn.
  Bitmap bitmap = Bitmap::FromRgba(*got);
  Offscreen ui(2, 2, [&](Frame& f) { f.Image(bitmap).Absolute(0, 0).Size(2, 2); });
  EXPECT_EQ(ui.Render().At(1, 0), Color::Rgb(0xFF0000));
  bitmap.Update(RgbaImage{1, 1, {0, 255, 0, 255}});
  ui.Step();
  EXPECT_EQ(ui.Render().At(1, 0), Color::Rgb(0x00FF00));
}

}  // namespace
}  // namespace tovami::platform::ui
