#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

namespace tovami::platform::desktop {
namespace {

using testing::VirtualDesktop;

// Polls until the element focused in `pid` has the wanted role; the accessibility bus of a
// loaded machine can take seconds to pass a focus change on.
std::optional<Element> WaitFocused(Desktop& d, std::uint32_t pid, const std::string& role) {
  std::optional<Element> e;
  testsupport::Eventually([&] {
    e = d.FocusedElement(pid);
    return e && e->role == role;
  });
  return e;
}

class DesktopTest : public ::testing::TestWithParam<bool> {};

TEST_P(DesktopTest, ForegroundProcessAndFocusedElements) {
  auto vd = VirtualDesktop::Start(GetParam());
  ASSERT_TRUE(vd);
  auto win = vd->Window({"entry:plain", "password:secret", "readonly:ro", "view:doc", "label:caption"});
  ASSERT_TRUE(win);
  ASSERT_EQ(vd->Run({"xdotool", "windowactivate", "--sync", std::to_string(win->Window())}) == 0 ||
                vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}) == 0,
            true);
  auto opened = OpenDesktop();
  ASSERT_TRUE(opened) << support::MessageOf(opened.error());
  Desktop& d = **opened;
  WindowId fg = 0;
  testsupport::Eventually([&] { return (fg = d.Foreground()) == win->Window(); });
  ASSERT_EQ(fg, win->Window());
  EXPECT_EQ(d.ProcessOf(fg), std::uint32_t(win->Pid()));
  EXPECT_EQ(d.ClassOf(fg).size(), 2u);
  EXPECT_EQ(d.Dpi(), 96);

  ASSERT_TRUE(win->Focus("plain"));
  auto plain = WaitFocused(d, win->Pid(), "text");
  ASSERT_TRUE(plain) << "foreground " << d.Foreground() << " window " << win->Window();
  EXPECT_TRUE(plain->editable);
  EXPECT_TRUE(plain->has_text);
  EXPECT_TRUE(plain->has_editable_text);
  EXPECT_EQ(plain->pid, std::uint32_t(win->Pid()));

  ASSERT_TRUE(win->Focus("secret"));
  auto secret = WaitFocused(d, win->Pid(), "password text");
  ASSERT_TRUE(secret);

  ASSERT_TRUE(win->Focus("ro"));
  auto ro = WaitFocused(d, win->Pid(), "text");
  ASSERT_TRUE(ro);
  testsupport::Eventually([&] {
    ro = d.FocusedElement(win->Pid());
    return ro && !ro->editable;
  });
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->editable);
  EXPECT_EQ(ro->char_count, 14);

  auto again = d.Refresh(ro->ref);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ref, ro->ref);
  EXPECT_FALSE(d.Ancestors(ro->ref, 6).empty());
  EXPECT_EQ(ExecutableName(std::uint32_t(win->Pid())).rfind("python3", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DesktopTest, ::testing::Values(false, true));

// An application that answers late, as a loaded machine keeps one: every read and the insert
// still reach its field, first time, with no changed focus read where there is none.
TEST(DesktopSlowApplication, ItsFocusIsReadAndItsFieldTakesTheTextFirstTime) {
  auto vd = VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  auto win = vd->Window({"entry:plain", "entry:other"});
  ASSERT_TRUE(win);
  ASSERT_EQ(vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
  auto opened = OpenDesktop();
  ASSERT_TRUE(opened) << support::MessageOf(opened.error());
  Desktop& d = **opened;
  ASSERT_TRUE(win->Focus("plain"));
  const auto focused = WaitFocused(d, win->Pid(), "text");
  ASSERT_TRUE(focused);
  // From here its main loop is busy 300 ms at a time: answers come a few hundred ms late.
  ASSERT_EQ(win->Ask("stall 300"), "ok");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto now = d.FocusedElement(win->Pid());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->ref, focused->ref);
    EXPECT_TRUE(now->editable);
  }
  EXPECT_EQ(d.InsertText(focused->ref, "hello"), Desktop::InsertOutcome::kInserted);
  EXPECT_EQ(win->Text("plain"), "\"hello\"");
}

// One process, two sessions one after the other: the accessibility connection follows the
// session's bus, so the second desktop's password field is still known for one.
TEST(DesktopBus, EachSessionsAccessibilityBusIsFollowed) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto vd = VirtualDesktop::Start();
    ASSERT_TRUE(vd);
    auto win = vd->Window({"entry:plain", "password:secret"});
    ASSERT_TRUE(win);
    vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())});
    auto opened = OpenDesktop();
    ASSERT_TRUE(opened) << support::MessageOf(opened.error());
    ASSERT_TRUE(win->Focus("secret"));
    auto secret = WaitFocused(**opened, win->Pid(), "password text");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->role, "password text");
  }
}

}  // namespace
}  // namespace tovami::platform::desktop
