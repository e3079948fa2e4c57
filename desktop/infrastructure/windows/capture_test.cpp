#include "desktop/infrastructure/windows/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/infrastructure/windows/inspection.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/desktop/testing/focus.h"

namespace tovami::windows {
namespace {

using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;
using domain::ErrorCode;

// A private desktop with one GTK window of every kind of field, focused.
class TargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain", "password:secret", "readonly:ro", "view:doc", "label:caption"});
    ASSERT_TRUE(win_);
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win_->Window())}), 0);
    auto d = desktop::OpenDesktop();
    ASSERT_TRUE(d);
    desktop_ = *d;
    targets_ = std::make_unique<Targets>(Targets::Options{.desktop = desktop_, .clock = &clock_});
  }
  // Focuses a widget and waits until the accessibility tree agrees.
  void FocusOn(const std::string& name, const std::string& role) {
    ASSERT_TRUE(win_->Focus(name));
    if (platform::desktop::testing::FocusReaches(*desktop_, std::uint32_t(win_->Pid()), role, win_->Window())) return;
    FAIL() << "focus did not reach " << name;
  }
  contracts::TargetSnapshot CaptureAs(const std::string& session, std::uint64_t generation = 1) {
    auto s = targets_->Capture(support::Context::Background(), {session, generation});
    EXPECT_TRUE(s);
    return s ? *s : contracts::TargetSnapshot{};
  }
  contracts::CommitResult CommitAs(const contracts::TargetSnapshot& s, contracts::Identity id, support::Context ctx = support::Context::Background()) {
    auto r = targets_->Commit(ctx, {id, s.Target, 1, "hello"});
    EXPECT_TRUE(r);
    return r ? *r : contracts::CommitResult{};
  }

  support::FakeClock clock_;
  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_;
  std::shared_ptr<desktop::Desktop> desktop_;
  std::unique_ptr<Targets> targets_;
};

TEST_F(TargetsTest, CaptureTableKeepsTheFourNewest) {
  FocusOn("plain", "text");
  std::vector<contracts::TargetSnapshot> snaps;
  for (int i = 0; i < 5; ++i) {
    snaps.push_back(CaptureAs(std::string("s").append(std::to_string(i))));
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(snaps.back().Target.size(), 24u);
    EXPECT_EQ(snaps.back().Target.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(snaps.back().Sensitive);
  }
  EXPECT_EQ(targets_->Size(), 4u);
  EXPECT_FALSE(targets_->Lookup(snaps[0].Target));
  auto first = CommitAs(snaps[0], {"s0", 1});
  EXPECT_EQ(first.Failure, ErrorCode::kTargetChanged);
  EXPECT_EQ(first.Outcome, contracts::CommitOutcome::kNotApplied);
  auto rec = targets_->Lookup(snaps[4].Target);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->readable);
  EXPECT_EQ(rec->foreground, win_->Window());
  EXPECT_TRUE(targets_->FocusUnchanged(*rec));
  targets_->Discard("unknown");
  targets_->Discard(snaps[4].Target);
  EXPECT_EQ(targets_->Size(), 3u);
}

TEST_F(TargetsTest, CommitRefusals) {
  FocusOn("secret", "password text");
  auto secret = CaptureAs("a");
  EXPECT_TRUE(secret.Sensitive);
  EXPECT_EQ(CommitAs(secret, {"a", 1}).Failure, ErrorCode::kSecureFieldBlocked);

  FocusOn("plain", "text");
  auto plain = CaptureAs("b", 7);
  auto stale = CommitAs(plain, {"b", 8});
  EXPECT_EQ(stale.Failure, ErrorCode::kStaleRevision);
  EXPECT_TRUE(targets_->Lookup(plain.Target));  // stays for the right session
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  EXPECT_EQ(CommitAs(plain, {"b", 7}, ctx).Failure, ErrorCode::kCancelled);
  EXPECT_EQ(CommitAs(plain, {"b", 7}).Failure, ErrorCode::kTargetChanged);  // the first removed it

  // A switched focus never gets the text; without a clipboard it cannot even be published.
  auto moved = CaptureAs("c");
  FocusOn("doc", "text");
  auto r = CommitAs(moved, {"c", 1});
  EXPECT_EQ(r.Failure, ErrorCode::kClipboardUnavailable);
  EXPECT_EQ(win_->Text("plain"), "\"\"");
  EXPECT_EQ(win_->Text("doc"), "\"\"");
}

TEST_F(TargetsTest, PeekFieldReadingAndContextGates) {
  FocusOn("ro", "text");
  auto ro = CaptureAs("r");
  // The peek gives the capture's answer for what is in front, and keeps no target.
  const std::size_t kept = targets_->Size();
  auto peek = targets_->Peek(support::Context::Background(), 0);
  ASSERT_TRUE(peek) << support::MessageOf(peek.error());
  EXPECT_FALSE(peek->Sensitive);
  EXPECT_EQ(peek->Application, ro.Application);
  // Any program in front is named, by its window's class: the scene card says where it is.
  const auto cls = desktop_->ClassOf(win_->Window());
  ASSERT_EQ(cls.size(), 2u);
  EXPECT_FALSE(cls[1].empty());
  EXPECT_EQ(peek->ApplicationName, cls[1]);
  EXPECT_EQ(ro.ApplicationName, cls[1]);
  EXPECT_EQ(targets_->Size(), kept);
  EXPECT_FALSE(targets_->ReadField(support::Context::Background(), ro.Target));
  EXPECT_FALSE(targets_->Follow(ro.Target));
  EXPECT_EQ(targets_->FocusOwner(), 0u);
  // Screen gate absent: safe to read, but nothing read.
  auto snap = targets_->ReadContext(support::Context::Background(), {"r", 1}, ro.Target);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->SafeToRead);
  EXPECT_EQ(snap->Screen, "");
  auto other = targets_->ReadContext(support::Context::Background(), {"x", 1}, ro.Target);
  ASSERT_FALSE(other);
  EXPECT_EQ(support::MessageOf(other.error()), "TARGET_CHANGED: context identity changed");
  FocusOn("secret", "password text");
  auto secretPeek = targets_->Peek(support::Context::Background(), 0);
  ASSERT_TRUE(secretPeek);
  EXPECT_TRUE(secretPeek->Sensitive);
  auto secret = CaptureAs("p");
  auto closed = targets_->ReadContext(support::Context::Background(), {"p", 1}, secret.Target);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->SafeToRead);
}

TEST_F(TargetsTest, InspectionOfRealFields) {
  struct Case {
    const char* widget;
    const char* role;
    bool editable, secure, decided;
  };
  const Case cases[] = {
      {"plain", "text", true, false, true},
      {"secret", "password text", false, true, true},
      {"ro", "text", false, false, true},
      {"doc", "text", true, false, true},
  };
  const auto pid = std::uint32_t(win_->Pid());
  for (const auto& c : cases) {
    FocusOn(c.widget, c.role);
    auto read = ReadHistoryInput(*desktop_, pid);
    EXPECT_EQ(read.decided, c.decided) << c.widget;
    ASSERT_TRUE(read.input) << c.widget;
    EXPECT_EQ(read.input->editable, c.editable) << c.widget;
    EXPECT_EQ(read.input->secure, c.secure) << c.widget;
    EXPECT_EQ(read.input->bounds.Right > read.input->bounds.Left, c.editable) << c.widget;
    EXPECT_EQ(NoInput(*desktop_, 0), !c.editable && !c.secure) << c.widget;
    EXPECT_FALSE(NoInput(*desktop_, pid)) << "own process";
  }
  EXPECT_FALSE(ReadHistoryInput(*desktop_, pid + 100000).decided);
}

TEST(Inspection, DeviceIndependentPixels) {
  EXPECT_EQ(HistoryDIP(1440, 720, 1442, 750, 144), (DipRect{960, 480, 1, 20, true}));
  EXPECT_EQ(HistoryDIP(10, 10, 10, 30, 96), (DipRect{10, 10, 0, 20, true}));  // zero-width caret
  EXPECT_FALSE(HistoryDIP(10, 10, 20, 10, 96).ok);
  EXPECT_FALSE(HistoryDIP(10, 10, 5, 20, 96).ok);
  EXPECT_FALSE(HistoryDIP(10, 10, 20, 20, 0).ok);
}

TEST(Inspection, ApplicationNames) {
  EXPECT_EQ(ApplicationNameOf("gedit", {"gedit", "Gedit"}), "Gedit");
  EXPECT_EQ(ApplicationNameOf("firefox-esr", {"Navigator", ""}), "Navigator");
  EXPECT_EQ(ApplicationNameOf("xterm", {}), "xterm");
  EXPECT_EQ(ApplicationNameOf("", {}), "");
}

TEST(Inspection, RolesAndPasswordManagers) {
  EXPECT_EQ(ControlTypeOf("entry"), focusclass::kControlEdit);
  EXPECT_EQ(ControlTypeOf("push button"), focusclass::kControlButton);
  EXPECT_EQ(ControlTypeOf("something new"), focusclass::kControlCustom);
  EXPECT_EQ(PasswordManagerOf("keepassxc", {}), kKeePassXC);
  EXPECT_EQ(PasswordManagerOf("electron", {"bitwarden", "Bitwarden"}), kBitwarden);
  EXPECT_EQ(PasswordManagerOf("1password", {}), kOnePassword);
  EXPECT_EQ(PasswordManagerOf("gedit", {"gedit", "Gedit"}), "");
}

}  // namespace
}  // namespace tovami::windows
