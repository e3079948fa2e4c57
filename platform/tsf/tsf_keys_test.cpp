/*
 * Checks that navigation key names, including the two spellings of the paging keys, give the
 * expected virtual key and no character, and that an unknown name gives nothing.
 */
#include "platform/tsf/tsf_keys.h"

#include <gtest/gtest.h>

namespace tovami::platform::tsf {
namespace {

TEST(Keys, X11NamesOfTheNavigationKeys) {
  struct Case {
    const char* name;
    std::uint32_t vk;
  };
  for (const Case& c : {Case{"Prior", 0x21}, Case{"Page_Up", 0x21}, Case{"Next", 0x22}, Case{"Page_Down", 0x22},
                        Case{"Home", 0x24}, Case{"End", 0x23}, Case{"Escape", 0x1B}}) {
    auto k = KeyFromName(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(k->vk, c.vk) << c.name;
    EXPECT_EQ(k->character, u'\0') << c.name;
  }
  EXPECT_FALSE(KeyFromName("Page_Sideways"));
}

}  // namespace
}  // namespace tovami::platform::tsf
