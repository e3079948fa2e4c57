#include "desktop/infrastructure/windows/history_target.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/x11/x11_clipboard.h"
#include "testsupport/wait.h"
#include "platform/desktop/testing/focus.h"

namespace tovami::windows {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;

std::string Text(const support::Err& err) { return err ? support::MessageOf(err) : "ok"; }

// A real desktop with two GTK windows, our clipboard service and another program's.
class HistoryTargetTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start(GetParam());
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain", "password:secret", "view:doc", "label:caption"});
    other_win_ = vd_->Window({"entry:elsewhere"});
    ASSERT_TRUE(win_ && other_win_);
    desktop_ = *desktop::OpenDesktop();
    auto ours = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(ours);
    clipboard_ = std::move(*ours);
    auto other = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(other);
    other_ = std::move(*other);
    keyboard_ = std::move(*desktop::Keyboard::Open());
    Front(*win_);
  }
  void Front(GtkTarget& w) {
    ASSERT_EQ(vd_->Run({"xdotool", GetParam() ? "windowactivate" : "windowfocus", "--sync", std::to_string(w.Window())}), 0);
    testsupport::Eventually([&] { return desktop_->Foreground() == w.Window(); }, testsupport::kWaitBound, 25ms);
    ASSERT_EQ(desktop_->Foreground(), w.Window());
  }
  void FocusOn(const std::string& name, const std::string& role) {
    ASSERT_TRUE(win_->Focus(name));
    if (platform::desktop::testing::FocusReaches(*desktop_, std::uint32_t(win_->Pid()), role)) return;
    auto e = desktop_->FocusedElement(std::uint32_t(win_->Pid()));
    FAIL() << "focus did not reach " << name << ": " << (e ? e->role : "none") << " fg=" << desktop_->Foreground()
           << " win=" << win_->Window() << " xfocus=" << desktop_->FocusWindow();
  }
  std::unique_ptr<HistoryTarget> Capture(std::uint32_t own = 0) {
    return HistoryTarget::Capture({desktop_, clipboard_, keyboard_, own});
  }
  // The shell's order: write the clip under the lock, then paste with the revision it gave.
  std::uint64_t WriteClip(const std::string& text) {
    domain::ClipPayload p;
    p.Kind = domain::ClipKind::kText;
    p.Text = text;
    auto hold = TryClipboard();
    auto r = clipboardos::Write(*clipboard_, p);
    EXPECT_TRUE(r) << (r ? "" : support::MessageOf(r.error()));
    return r ? *r : 0;
  }
  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_, other_win_;
  std::shared_ptr<desktop::Desktop> desktop_;
  std::shared_ptr<platform::ClipboardService> clipboard_, other_;
  std::shared_ptr<desktop::Keyboard> keyboard_;
};

TEST_P(HistoryTargetTest, BringsTheWindowBackAndPastesTheClip) {
  FocusOn("plain", "text");
  auto t = Capture();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Window(), win_->Window());
  EXPECT_FALSE(t->Secure());
  EXPECT_EQ(Text(t->Check()), "ok");
  // The history window is in front meanwhile.
  Front(*other_win_);
  EXPECT_FALSE(t->Ready());
  EXPECT_EQ(Text(t->Check()), "clipboard target changed");
  ASSERT_EQ(Text(t->Activate()), "ok");
  bool ready = false;
  testsupport::Eventually([&] { return (ready = t->Ready()); }, std::chrono::seconds(60), 25ms);
  ASSERT_TRUE(ready);
  testsupport::Eventually([&] { return !t->Check(); }, std::chrono::seconds(60), 25ms);
  ASSERT_EQ(Text(t->Check()), "ok");
  const auto revision = WriteClip("from the history");
  ASSERT_EQ(Text(t->Paste(revision)), "ok");
  std::string got;
  testsupport::Eventually([&] { return (got = win_->Text("plain")) == "\"from the history\""; }, testsupport::kWaitBound, 25ms);
  EXPECT_EQ(got, "\"from the history\"");
  t->Close();
  t->Close();  // twice is harmless
  EXPECT_EQ(Text(t->Check()), "clipboard target changed");
  EXPECT_FALSE(t->Anchor().ok);
  EXPECT_TRUE(t->Ready());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, HistoryTargetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

class HistoryChecks : public HistoryTargetTest {};

TEST_P(HistoryChecks, RefusalsInOrder) {
  // Our own window in front: no target.
  FocusOn("plain", "text");
  EXPECT_FALSE(Capture(std::uint32_t(win_->Pid())));
  auto absent = AbsentHistoryTarget();
  EXPECT_EQ(Text(absent->Activate()), "clipboard target missing");
  EXPECT_EQ(Text(absent->Check()), "clipboard target changed");
  EXPECT_EQ(Text(absent->Paste(1)), "clipboard target changed");
  EXPECT_FALSE(absent->Ready());
  EXPECT_FALSE(absent->Anchor().ok);

  // A password field: secure, "changed", no anchor.
  FocusOn("secret", "password text");
  auto secret = Capture();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->Secure());
  EXPECT_EQ(Text(secret->Check()), "clipboard target changed");
  EXPECT_FALSE(secret->Anchor().ok);

  // Another field of the same window: "input changed"; a password one: "became protected".
  FocusOn("plain", "text");
  auto moved = Capture();
  ASSERT_TRUE(moved);
  FocusOn("doc", "text");
  EXPECT_EQ(Text(moved->Check()), "clipboard input changed");
  FocusOn("secret", "password text");
  EXPECT_EQ(Text(moved->Check()), "clipboard input became protected");
  EXPECT_EQ(Text(moved->Paste(clipboard_->Revision())), "clipboard input became protected");

  // Another program copies between our write and the paste: nothing is sent.
  FocusOn("plain", "text");
  auto t = Capture();
  ASSERT_TRUE(t);
  const auto revision = WriteClip("ours");
  EXPECT_TRUE(ClipboardRevision(*clipboard_).ignore);  // our write stays out of the history
  ASSERT_TRUE(other_->Write({{platform::kClipText, "someone else's"}}));
  testsupport::Eventually([&] { return clipboard_->Revision() != revision; }, testsupport::kWaitBound, 10ms);
  EXPECT_EQ(Text(t->Paste(revision)), "clipboard ownership changed");
  std::this_thread::sleep_for(200ms);  // a stray Ctrl+V would have landed by now
  EXPECT_EQ(win_->Text("plain"), "\"\"");
}

TEST_P(HistoryChecks, AnchorFollowsTheCaret) {
  win_->Ask("set plain \"some words here\"");
  FocusOn("plain", "text");
  win_->Ask("caret plain 0");
  auto t = Capture();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Input());
  const auto at0 = t->Anchor();
  ASSERT_TRUE(at0.ok);
  EXPECT_EQ(at0.width, 0);  // a caret has no width and is still used
  EXPECT_GT(at0.height, 0);
  win_->Ask("caret plain 10");
  const auto at10 = t->Anchor();
  ASSERT_TRUE(at10.ok);
  EXPECT_GT(at10.x, at0.x);
  EXPECT_EQ(at10.y, at0.y);
  const auto& b = t->Input()->bounds;
  EXPECT_GE(at0.x, b.Left);
  EXPECT_LT(at10.x, b.Right);
}

INSTANTIATE_TEST_SUITE_P(Bare, HistoryChecks, ::testing::Values(false), [](const auto&) { return "bare"; });

}  // namespace
}  // namespace tovami::windows
