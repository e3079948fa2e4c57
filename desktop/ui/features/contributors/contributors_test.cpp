/*
 * Runs the contributor row and page in a test window with made-up lists, checking sizes, stacking,
 * clicks and entry timing. Elements are found by login, which the code under test uses as their
 * key, so the generated logins have to differ. Each test moves the window on by itself, and the
 * timing checks depend on the order of those calls.
 */
#include "desktop/ui/features/contributors/contributors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::contributors {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Advance;
using features::testing::ChannelOf;
using features::testing::LoadResources;
using features::testing::Window;

// Contributors of our own with small solid avatars; the embedded list may be shorter.
std::vector<assets::Contributor> First(std::size_t n) {
  LoadResources();
  std::vector<assets::Contributor> list;
  for (std::size_t i = 0; i < n; ++i) {
    // 4 × 4 pixels of 4 bytes make the 64 bytes. Each byte is 20 × i, so 11 entries reach 200;
    // from i = 13 the value would wrap past 255.
    tk::RgbaImage image{4, 4, std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(20 * i))};
    list.push_back({"user-" + std::to_string(i), "https://example.com/user-" + std::to_string(i),
                    tk::Bitmap::FromRgba(std::move(image))});
  }
  return list;
}

TEST(Contributors, RowShowsAtMostFiveOverlapping) {
  const copy::Catalog en = copy::For("en");
  // One avatar, exactly the limit, and more than the limit.
  for (std::size_t n : {1u, 5u, 11u}) {
    SCOPED_TRACE(n);
    const std::vector<assets::Contributor> list = First(n);
    runtime::State s;
    bool clicked = false;
    // `Row` stands first so that it is built in every frame, and `|| clicked` keeps a click that a
    // later frame no longer reports.
    Window w(460, 80, [&](tk::Frame& f, const theme::Tokens& t) { clicked = Row(f, s, list, t) || clicked; });
    w.ui.Step();
    const std::size_t k = std::min<std::size_t>(n, 5);
    for (std::size_t i = 0; i < n; ++i) {
      const tk::ElementInfo* a = w.ui.Find(list[i].Login);
      ASSERT_EQ(a != nullptr, i < k) << i;
      if (!a) continue;
      EXPECT_FLOAT_EQ(a->bounds.w, 24);
      EXPECT_FLOAT_EQ(a->look.border_width, 2);
      if (i > 0) {
        EXPECT_FLOAT_EQ(a->bounds.x - w.ui.Get(list[i - 1].Login).bounds.x, 12);
      }
    }
    // The first is built last, so it is drawn on top.
    const auto& els = w.ui.Surface().Elements();
    // A missing login would give the element count, but the loop above has already asserted that
    // the first k are present.
    const auto index = [&](const std::string& login) {
      for (std::size_t i = 0; i < els.size(); ++i) {
        if (els[i].key == login) return i;
      }
      return els.size();
    };
    if (k > 1) {
      EXPECT_GT(index(list[0].Login), index(list[1].Login));
    }
    // 11 - 5 leaves 6; the shorter lists must not show this text.
    EXPECT_EQ(w.ui.Named(en.MoreContributors(6)) != nullptr, n == 11);
    EXPECT_FALSE(clicked);
    features::testing::ClickNamed(w.ui, en.Text(keys::AboutContributors));
    EXPECT_TRUE(clicked);
  }
}

TEST(Contributors, PagePopsInWithAStaggerAndOpensProfiles) {
  const std::vector<assets::Contributor> list = First(11);
  std::vector<std::string> opened;
  Window w(520, 400, [&](tk::Frame& f, const theme::Tokens& t) {
    Page(f, list, t, [&](const std::string& address) { opened.push_back(address); });
  });
  w.ui.Step();
  Advance(w.ui, 0.02);
  // Avatar i starts i × 35 ms after the first.
  const float first = ChannelOf(w.ui, list[0].Login, "enter");
  const float third = ChannelOf(w.ui, list[2].Login, "enter");
  EXPECT_GT(first, 0);
  EXPECT_EQ(third, 0);
  // The two advances add up to 0.08 s: past the third avatar's delay of 0.07 s, well short of the
  // eleventh's 0.35 s.
  Advance(w.ui, 0.06);
  EXPECT_GT(ChannelOf(w.ui, list[2].Login, "enter"), 0);
  EXPECT_EQ(ChannelOf(w.ui, list[10].Login, "enter"), 0);
  // The entry animation has to finish before the widths are compared with the final 48.
  w.ui.Settle();
  for (const assets::Contributor& c : list) {
    const tk::ElementInfo& b = w.ui.Get(c.Login);
    EXPECT_EQ(b.name, c.Login);
    EXPECT_EQ(b.description, c.Login);
    EXPECT_FLOAT_EQ(b.bounds.w, 48);
  }
  w.ui.Click(list[3].Login);
  // Comparing the whole vector also proves that one click opens one address only.
  EXPECT_EQ(opened, std::vector<std::string>{list[3].Profile});
}

}  // namespace
}  // namespace tovami::ui::contributors
