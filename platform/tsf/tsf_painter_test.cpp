#include "platform/tsf/tsf_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "testsupport/temp_dir.h"

namespace tovami::platform::tsf {
namespace {

std::uint32_t at(const CandidatePainter& p, LONG x, LONG y) { return p.pixels()[y * p.width() + x]; }

TEST(CandidatePainterTest, HighlightTextEllipsisAndColourEmojiOnRealFonts) {
  auto p = MakeCandidatePainter(SystemCandidateFonts());
  ASSERT_EQ(p->begin(120, 40), S_OK);
  ASSERT_EQ(p->roundRect({10, 5, 60, 35}, 6, 0x0000FF, true, 0), S_OK);  // red, as 0x00BBGGRR
  ASSERT_EQ(p->finish(), S_OK);
  EXPECT_EQ(at(*p, 35, 20), 0xFFFF0000u) << "the highlight fills its cell";
  EXPECT_EQ(at(*p, 90, 20), 0u) << "the rest stays transparent";
  EXPECT_EQ(at(*p, 10, 5) >> 24, 0u) << "the corner is rounded off";

  ASSERT_EQ(p->begin(120, 40), S_OK);
  ASSERT_EQ(p->text(u"你好", 20, {0, 0, 60, 40}, 0x000000, 0, false), S_OK);
  ASSERT_EQ(p->finish(), S_OK);
  int ink = 0, outside = 0;
  for (LONG y = 0; y < 40; ++y)
    for (LONG x = 0; x < 120; ++x) (x < 60 ? ink : outside) += (at(*p, x, y) >> 24) > 128;
  EXPECT_GT(ink, 40) << "the characters are drawn";
  EXPECT_EQ(outside, 0) << "nothing is drawn outside the rectangle";

  LONG width = 0;
  ASSERT_EQ(p->measure(u"你好", 20, false, width), S_OK);
  EXPECT_EQ(width, 40) << "two full-width characters at 20 pixels";
  std::u16string cut = p->fit(u"一个很长很长的候选词", 20, 70, false);
  EXPECT_EQ(cut.back(), u'…');
  ASSERT_EQ(p->measure(cut, 20, false, width), S_OK);
  EXPECT_LE(width, 70);
  EXPECT_EQ(p->fit(u"短", 20, 70, false), u"短");

  ASSERT_EQ(p->begin(60, 40), S_OK);
  ASSERT_EQ(p->text(u"\U0001F642", 24, {0, 0, 60, 40}, 0x000000, 2, true), S_OK);
  ASSERT_EQ(p->finish(), S_OK);
  int coloured = 0;
  for (LONG y = 0; y < 40; ++y)
    for (LONG x = 0; x < 60; ++x) {
      std::uint32_t c = at(*p, x, y);
      std::uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
      coloured += (c >> 24) > 200 && r > 150 && b < 100 && g > 100;  // the yellow face
    }
  EXPECT_GT(coloured, 20) << "emoji draw in colour";
  EXPECT_EQ(p->text(u"", 24, {0, 0, 60, 40}, 0, 0, true), E_INVALIDARG);
  EXPECT_EQ(p->text(std::u16string(129, u'a'), 24, {0, 0, 60, 40}, 0, 0, true), E_INVALIDARG);
}

// The candidate window's own sizes: a 16 px emoji in a cell 32 px high. The colour font's strike
// is 109 px; its metrics scaled as its bitmaps are put the glyph inside the cell, in colour.
TEST(CandidatePainterTest, AColourEmojiDrawsInsideASmallCell) {
  auto p = MakeCandidatePainter(SystemCandidateFonts());
  for (const std::u16string& emoji : {std::u16string(u"\U0001F642\uFE0F"), std::u16string(u"\U0001FAF5\U0001F3FB"),
                                      std::u16string(u"\U0001F642")}) {
    SCOPED_TRACE(emoji.size());
    LONG width = 0;
    ASSERT_EQ(p->measure(emoji, 16, true, width), S_OK);
    EXPECT_EQ(width, 20) << "one emoji wide";
    ASSERT_EQ(p->begin(120, 40), S_OK);
    ASSERT_EQ(p->text(u"4", 13, {4, 4, 14, 36}, 0x888888, 1, false), S_OK);  // its label first, as the window does
    ASSERT_EQ(p->text(emoji, 16, {20, 4, 100, 36}, 0x000000, 0, true), S_OK);
    ASSERT_EQ(p->finish(), S_OK);
    int ink = 0, coloured = 0;
    for (LONG y = 4; y < 36; ++y)
      for (LONG x = 20; x < 100; ++x) {
        std::uint32_t c = at(*p, x, y);
        ink += (c >> 24) > 128;
        const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        coloured += (c >> 24) > 200 && std::max({r, g, b}) - std::min({r, g, b}) > 40;  // not a grey
      }
    EXPECT_GT(ink, 120) << "the emoji is drawn in its cell";
    EXPECT_GT(coloured, 10) << "in colour";
  }
}

// A colour font that holds the emoji but whose bitmaps cannot be decoded draws no glyph: the
// emoji then comes from a monochrome face, in the text colour, never as a blank cell.
TEST(CandidatePainterTest, AColourFontWhoseBitmapsDoNotComeOutFallsBack) {
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::ifstream in(SystemCandidateFonts().emoji, std::ios::binary);
  std::string font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(font.size(), 12u);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(font[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(font[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(font[at + 2])) << 8 |
           static_cast<unsigned char>(font[at + 3]);
  };
  const std::size_t tables = static_cast<unsigned char>(font[4]) << 8 | static_cast<unsigned char>(font[5]);
  bool damaged = false;
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t record = 12 + 16 * i;
    if (font.compare(record, 4, "CBDT") != 0) continue;
    const std::size_t offset = u32(record + 8), length = u32(record + 12);
    ASSERT_LE(offset + length, font.size());
    std::fill(font.begin() + static_cast<std::ptrdiff_t>(offset + 4), font.begin() + static_cast<std::ptrdiff_t>(offset + length), '\0');
    damaged = true;
  }
  ASSERT_TRUE(damaged) << "the colour font has its bitmaps in CBDT";
  testsupport::TempDir temp("tovami-blank-emoji");
  const auto path = std::filesystem::path(temp.Path()) / "emoji.ttf";
  std::ofstream(path, std::ios::binary) << font;
  auto p = MakeCandidatePainter({SystemCandidateFonts().candidate, path.string(), {dejavu}});
  const std::u16string emoji = u"\U0001F60A";  // in DejaVu Sans too
  LONG width = 0;
  ASSERT_EQ(p->measure(emoji, 24, true, width), S_OK);
  ASSERT_EQ(p->begin(120, 40), S_OK);
  ASSERT_EQ(p->text(emoji, 24, {10, 0, 110, 40}, 0x0000FF, 0, true), S_OK);  // red
  ASSERT_EQ(p->finish(), S_OK);
  int ink = 0, offColour = 0;
  for (LONG y = 0; y < 40; ++y)
    for (LONG x = 0; x < 120; ++x) {
      std::uint32_t c = at(*p, x, y);
      if ((c >> 24) < 200) continue;
      ++ink;
      offColour += (c & 0xFFFFu) != 0;
    }
  EXPECT_GT(ink, 30) << "the cell is not blank";
  EXPECT_EQ(offColour, 0) << "drawn by the monochrome face in the text colour";
}

TEST(CandidatePainterTest, MissingFontsFailTheirDrawsOnly) {
  // A colour font that is there but damaged fails its draws; plain text still draws.
  testsupport::TempDir temp("tovami-damaged-emoji");
  const auto damaged = std::filesystem::path(temp.Path()) / "emoji.ttf";
  std::ofstream(damaged) << "not a font";
  auto p = MakeCandidatePainter({SystemCandidateFonts().candidate, damaged.string(), {}});
  ASSERT_EQ(p->begin(60, 40), S_OK);
  EXPECT_EQ(p->text(u"\U0001F642", 24, {0, 0, 60, 40}, 0, 0, true), DWRITE_E_NOFONT);
  EXPECT_EQ(p->text(u"好", 24, {0, 0, 60, 40}, 0, 0, false), S_OK);
  auto q = MakeCandidatePainter({"/nonexistent/cjk.ttc", "", {}});
  ASSERT_EQ(q->begin(60, 40), S_OK);
  LONG w = 0;
  EXPECT_EQ(q->measure(u"好", 24, false, w), E_RESOURCE_DATA_NOT_FOUND);
}

// Ink of the frame: how many pixels are opaque, how many of them are not red, and
// the columns they span.
struct Ink {
  int opaque = 0, offColour = 0;
  LONG left = 1 << 20, right = -1;
};
Ink inkOf(const CandidatePainter& p) {
  Ink ink;
  for (LONG y = 0; y < p.height(); ++y)
    for (LONG x = 0; x < p.width(); ++x) {
      std::uint32_t c = at(p, x, y);
      if ((c >> 24) < 200) continue;
      ++ink.opaque;
      ink.offColour += (c & 0xFFFFu) != 0;  // red text has no green or blue
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
    }
  return ink;
}

// Without the colour emoji font an emoji is drawn in a monochrome face in the text colour, or,
// when no face has it, spelt as its name; never as an empty cell.
TEST(CandidatePainterTest, EmojiWithoutTheColourFontDrawAGlyphOrTheirName) {
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(dejavu));
  const std::string cjk = SystemCandidateFonts().candidate;
  auto p = MakeCandidatePainter({cjk, "/nonexistent/emoji.ttf", {"/nonexistent/symbols.ttf", dejavu}});
  auto plain = MakeCandidatePainter({cjk, "", {}});
  struct Case {
    std::u16string emoji;
    std::u16string name;  // empty: a monochrome glyph is expected
  };
  const Case cases[] = {
      {u"\U0001F60A", u""},                  // in DejaVu Sans
      {u"\u2764\uFE0F", u""},                // the presentation selector is dropped, the heart kept
      {u"\U0001F44D", u"thumbs up sign"},    // in no monochrome face here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    LONG width = 0;
    ASSERT_EQ(p->measure(c.emoji, 24, true, width), S_OK);
    if (c.name.empty()) {
      EXPECT_GT(width, 8);
      EXPECT_LE(width, 40) << "one glyph wide";
    } else {
      LONG named = 0;
      ASSERT_EQ(plain->measure(c.name, 24, false, named), S_OK);
      EXPECT_EQ(width, named) << "the cell is as wide as the name";
      EXPECT_EQ(p->fit(c.emoji, 24, 60, true).back(), u'…') << "a long name is cut like any text";
    }
    ASSERT_EQ(p->begin(400, 40), S_OK);
    ASSERT_EQ(p->text(c.emoji, 24, {10, 0, 390, 40}, 0x0000FF, 0, true), S_OK);  // red
    ASSERT_EQ(p->finish(), S_OK);
    Ink ink = inkOf(*p);
    EXPECT_GT(ink.opaque, 30) << "the cell is not blank";
    EXPECT_EQ(ink.offColour, 0) << "drawn in the text colour";
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right - ink.left, width + 2);
  }
}

}  // namespace
}  // namespace tovami::platform::tsf
