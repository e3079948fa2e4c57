#include "desktop/infrastructure/windows/selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/desktop/testing/focus.h"

namespace tovami::windows {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain", "password:secret", "view:doc"});
    ASSERT_TRUE(win_);
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win_->Window())}), 0);
    auto d = desktop::OpenDesktop();
    ASSERT_TRUE(d);
    desktop_ = *d;
  }
  void FocusOn(const std::string& name, const std::string& role) {
    ASSERT_TRUE(win_->Focus(name));
    if (platform::desktop::testing::FocusReaches(*desktop_, std::uint32_t(win_->Pid()), role, win_->Window())) return;
    FAIL() << "focus did not reach " << name;
  }
  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_;
  std::shared_ptr<desktop::Desktop> desktop_;
};

TEST_F(SelectionTest, TextAndAnchorOfRealSelections) {
  win_->Ask("set plain \"hello wörld\"");
  FocusOn("plain", "text");
  // Nothing selected: empty, not secure, no failure; no anchor.
  win_->Ask("select plain 3 3");
  auto none = ReadSelectedText(*desktop_);
  ASSERT_TRUE(none) << support::MessageOf(none.error());
  EXPECT_EQ(none->text, "");
  EXPECT_FALSE(none->secure);
  EXPECT_FALSE(SelectedTextAnchor(*desktop_).ok);

  win_->Ask("select plain 6 11");
  auto word = ReadSelectedText(*desktop_);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->text, "wörld");
  EXPECT_FALSE(word->secure);
  const auto one = SelectedTextAnchor(*desktop_);
  ASSERT_TRUE(one.ok);
  EXPECT_GT(one.width, 0);
  EXPECT_GT(one.height, 0);

  // Over three lines the anchor is the first line's rectangle.
  win_->Ask("set doc \"first line\\nsecond line\\nthird line\"");
  FocusOn("doc", "text");
  win_->Ask("select doc 6 28");
  auto lines = ReadSelectedText(*desktop_);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->text, "line\nsecond line\nthird");
  const auto first = SelectedTextAnchor(*desktop_);
  ASSERT_TRUE(first.ok);
  win_->Ask("select doc 6 10");
  const auto single = SelectedTextAnchor(*desktop_);
  ASSERT_TRUE(single.ok);
  EXPECT_EQ(first.y, single.y);
  EXPECT_EQ(first.height, single.height);

  // A password field: secure, no text, no anchor.
  win_->Ask("set secret \"hunter2\"");
  FocusOn("secret", "password text");
  win_->Ask("select secret 0 7");
  auto secret = ReadSelectedText(*desktop_);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->secure);
  EXPECT_EQ(secret->text, "");
  EXPECT_FALSE(SelectedTextAnchor(*desktop_).ok);
}

TEST_F(SelectionTest, WatchSignalsLeftReleasesOnly) {
  StopSelectionWatch();  // none runs: returns at once
  std::mutex mu;
  std::condition_variable cv;
  int first = 0, second = 0;
  auto counter = [&](int& n) {
    return [&] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  };
  auto wait_for = [&](int& n, int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  };
  ASSERT_FALSE(StartSelectionWatch(counter(first)));
  ASSERT_EQ(vd_->Run({"xdotool", "click", "1"}), 0);
  ASSERT_TRUE(wait_for(first, 1));
  // A restart removes the first hook: only the second callback is called from now on.
  ASSERT_FALSE(StartSelectionWatch(counter(second)));
  // Right button, and a left press without release: nothing; the left click after them is
  // the first release the watch sees.
  ASSERT_EQ(vd_->Run({"xdotool", "click", "3"}), 0);
  ASSERT_EQ(vd_->Run({"xdotool", "mousedown", "1"}), 0);
  ASSERT_EQ(vd_->Run({"xdotool", "mouseup", "1"}), 0);
  ASSERT_TRUE(wait_for(second, 1));
  ASSERT_EQ(vd_->Run({"xdotool", "click", "1"}), 0);
  ASSERT_TRUE(wait_for(second, 2));
  StopSelectionWatch();
  std::lock_guard lock(mu);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace tovami::windows
