/*
 * Takes the icons in by both ways: the embedded set is loaded, looked up and drawn, while a table
 * built by hand goes to Parse, so that one entry can be spoiled or dropped.
 */
#include "desktop/ui/shared/icons/icons.h"

#include <gtest/gtest.h>

namespace tovami::ui::icons {
namespace {

namespace ui = platform::ui;

TEST(Icons, AllParseAndDrawInTheCurrentColour) {
  ASSERT_EQ(Names().size(), 57u);
  ASSERT_EQ(Load(), nullptr);
  for (const auto& name : Names()) EXPECT_FALSE(Get(name).empty()) << name;
  EXPECT_TRUE(Get("no-such-icon").empty());
  // An outline icon takes the text colour of its element.
  ui::Offscreen screen(40, 40, [](ui::Frame& f) {
    f.Box().Absolute(4, 4).TextColor(ui::Color::Rgb(0xFF0000)).Children([&] { f.Icon(Get("minus"), 32); });
  });
  const ui::RgbaImage img = screen.Render();
  // The icon spans 4 to 36 both ways, so pixel 20 is its middle.
  const ui::Color mid = img.At(20, 20);
  EXPECT_EQ(mid.r, 255);
  EXPECT_EQ(mid.g, 0);
  EXPECT_GT(mid.a, 200);
}

TEST(Icons, AMissingOrBrokenFileIsAnError) {
  std::vector<std::pair<std::string_view, std::string_view>> files;
  const std::string good = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"/>";
  std::vector<std::string> names;
  // The table holds views into these strings, so all names are in place before the first view is
  // taken.
  for (const auto& n : Names()) names.push_back("svg/" + n + ".svg");
  for (const auto& n : names) files.emplace_back(n, good);
  EXPECT_TRUE(Parse(files).has_value());
  files[3].second = "<svg";
  auto broken = Parse(files);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(support::MessageOf(broken.error()).find("svg/audio-lines.svg"), std::string::npos);
  // Restored first, so that the missing file is the only error left to report.
  files[3].second = good;
  files.pop_back();
  auto missing = Parse(files);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(support::MessageOf(missing.error()).find("svg/pointer.svg"), std::string::npos);
}

}  // namespace
}  // namespace tovami::ui::icons
