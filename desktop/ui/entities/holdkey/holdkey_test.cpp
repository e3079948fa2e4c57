/*
 * Checks Name against the English and Chinese catalogues and Legend against two platforms, each
 * from a table of combinations.
 */
#include "desktop/ui/entities/holdkey/holdkey.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovami::ui::holdkey {
namespace {

// Each row is read through both catalogues. Modifiers, letters and punctuation come out alike,
// while a named key such as space follows the language, even inside a combination.
TEST(KeyNames, Names) {
  copy::Catalog en = copy::For("en");
  copy::Catalog zh = copy::For("zh-CN");
  struct Case {
    std::string combination, en, zh;
  };
  const std::vector<Case> cases{
      {"", "Off", "关闭"},
      {"off", "Off", "关闭"},
      {"left_ctrl", "Left Ctrl", "左 Ctrl"},
      {"right_alt", "Right Alt", "右 Alt"},
      {"fn", "fn", "fn"},
      {"ctrl+shift+k", "Ctrl+Shift+K", "Ctrl+Shift+K"},
      {"super+space", "Win+Space", "Win+空格"},
      {"ctrl+bracket_left", "Ctrl+[", "Ctrl+["},
      {"alt+backslash", "Alt+\\", "Alt+\\"},
      {"ctrl+grave", "Ctrl+`", "Ctrl+`"},
      {"shift+page_down", "Shift+Page Down", "Shift+Page Down"},
      {"ctrl+f5", "Ctrl+F5", "Ctrl+F5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(en, c.combination), c.en) << c.combination;
    EXPECT_EQ(Name(zh, c.combination), c.zh) << c.combination;
  }
}

TEST(KeyNames, Legends) {
  struct Case {
    std::string combination, platform, want;
  };
  // The "left_option" row shows that whole-key legends ignore the platform, and the two "super+k"
  // rows that parts do not. "space" has no legend of its own, so it is put in capitals, unlike in
  // Name.
  const std::vector<Case> cases{
      {"left_ctrl", "windows", "Ctrl"},   {"right_shift", "windows", "Shift"}, {"left_option", "windows", "⌥"},
      {"right_command", "darwin", "⌘"},   {"menu", "windows", "Menu"},         {"fn", "windows", "fn"},
      {"ctrl+space", "windows", "CTRL+SPACE"}, {"super+k", "windows", "Win+K"}, {"super+k", "darwin", "Command+K"},
      {"alt+minus", "windows", "Alt+-"},  {"alt+minus", "darwin", "Option+-"}, {"space", "windows", "SPACE"},
      {"ctrl+shift+slash", "windows", "CTRL+SHIFT+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Legend(c.combination, c.platform), c.want) << c.combination;
}

}  // namespace
}  // namespace tovami::ui::holdkey
