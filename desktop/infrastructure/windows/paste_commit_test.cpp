#include "desktop/infrastructure/windows/paste_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop/infrastructure/windows/capture.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/desktop/testing/focus.h"

namespace tovami::windows {
namespace {

using domain::ErrorCode;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;

TEST(HoldPaste, Schedule) {
  struct Case {
    const char* name;
    std::vector<bool> landed;  // answers of the probe, in order
    int replaced_at_ms;        // the board turns 2 from then on (-1 never)
    int ours_at_ms;            // the board turns 1 from then on (-1 never)
    HoldVerdict want;
    int ends_at_ms;
  };
  const Case cases[] = {
      {"landed at once", {true}, -1, -1, HoldVerdict::Restore, 600},
      {"landed late", {false, true}, -1, -1, HoldVerdict::Restore, 1400},
      {"landed last", {false, false, true}, -1, -1, HoldVerdict::Restore, 1400},
      {"never landed", {false, false, false}, -1, -1, HoldVerdict::KeepCopied, 1400},
      {"copied over", {true}, 100, -1, HoldVerdict::Leave, 100},
      {"still ours changed", {false}, -1, 900, HoldVerdict::Restore, 900},
  };
  for (const auto& c : cases) {
    support::FakeClock clock;
    const auto start = clock.Now();
    auto ms = [&] { return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count()); };
    std::size_t asked = 0;
    auto board = [&] {
      if (c.replaced_at_ms >= 0 && ms() >= c.replaced_at_ms) return 2;
      if (c.ours_at_ms >= 0 && ms() >= c.ours_at_ms) return 1;
      return 0;
    };
    auto landed = [&] { return asked < c.landed.size() ? bool(c.landed[asked++]) : false; };
    auto v = HoldPaste(board, landed, clock, [&](support::Duration d) {
      EXPECT_LE(d, std::chrono::milliseconds(50));
      clock.Advance(d);
    });
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_EQ(ms(), c.ends_at_ms) << c.name;
  }
}

// A real commit: GTK window, our clipboard service, another program's clipboard, XTest keys.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain", "readonly:ro", "view:doc", "label:caption"});
    ASSERT_TRUE(win_);
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win_->Window())}), 0);
    desktop_ = *platform::desktop::OpenDesktop();
    auto ours = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(ours);
    clipboard_ = std::move(*ours);
    auto other = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(other);
    other_ = std::move(*other);
    keyboard_ = std::move(*platform::desktop::Keyboard::Open());
  }
  // The paste path unless `insert_text`: then a field's editable text is used first.
  void MakeTargets(std::function<void(support::Duration)> sleep = {}, bool insert_text = false) {
    // The field of a loaded machine may take seconds to take the paste: the hold asks longer
    // before it gives the paste up (the schedule itself is HoldPaste.Schedule's).
    HoldSchedule patient;
    patient.second = std::chrono::seconds(1);
    patient.last = std::chrono::seconds(5);
    paster_ = std::make_shared<ClipboardPaster>(
        ClipboardPaster::Options{clipboard_, desktop_, keyboard_, nullptr, sleep, patient});
    targets_ = std::make_unique<Targets>(
        Targets::Options{.desktop = desktop_, .paster = paster_, .insert_text = insert_text});
  }
  void FocusOn(const std::string& name, const std::string& role) {
    ASSERT_TRUE(win_->Focus(name));
    if (platform::desktop::testing::FocusReaches(*desktop_, std::uint32_t(win_->Pid()), role)) return;
    FAIL() << "focus did not reach " << name;
  }
  contracts::CommitResult Commit(const std::string& text) {
    auto snap = targets_->Capture(support::Context::Background(), {"s", 1});
    EXPECT_TRUE(snap);
    auto r = targets_->Commit(support::Context::Background(), {contracts::Identity{"s", 1}, snap->Target, 1, text});
    EXPECT_TRUE(r);
    return *r;
  }
  std::string Clipboard() {
    auto t = other_->Read(platform::kClipText, 1 << 20);
    return t ? *t : "<none>";
  }

  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::shared_ptr<platform::ClipboardService> clipboard_, other_;
  std::shared_ptr<platform::desktop::Keyboard> keyboard_;
  std::shared_ptr<ClipboardPaster> paster_;
  std::unique_ptr<Targets> targets_;
};

TEST_F(CommitTest, PastesIntoTheFieldAndPutsTheUsersTextBack) {
  MakeTargets();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "user text"}}));
  FocusOn("plain", "text");
  auto r = Commit("héllo wörld");
  EXPECT_EQ(r.Outcome, contracts::CommitOutcome::kUnknown);  // a sent paste is never "applied"
  EXPECT_EQ(r.Failure, domain::ErrorCode());
  EXPECT_EQ(win_->Text("plain"), "\"h\\u00e9llo w\\u00f6rld\"");
  EXPECT_EQ(Clipboard(), "user text");
}

// Every format the user had is back after the commit, byte for byte, and only our marker added.
TEST_F(CommitTest, EveryFormatOfTheUsersClipboardComesBack) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 4096; ++i) png.push_back(char(i * 7));
  struct Case {
    const char* name;
    platform::ClipContent content;  // empty: nobody owns the clipboard
  };
  const Case cases[] = {
      {"image", {{platform::kClipPng, png}}},
      {"file list",
       {{platform::kClipUriList, "file:///home/user/a%20b.txt\r\nfile:///home/user/c.pdf\r\n"},
        {platform::kClipFileList, "copy\nfile:///home/user/a%20b.txt\nfile:///home/user/c.pdf"}}},
      {"html with its text", {{"text/html", "<b>bold</b> t\xc3\xa9xt"}, {platform::kClipText, "bold t\xc3\xa9xt"}}},
      {"empty", {}},
  };
  MakeTargets();
  FocusOn("plain", "text");
  auto sorted = [](platform::ClipContent c) {
    std::erase_if(c, [](const auto& r) { return r.format == platform::kClipInternalMarker; });
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.format < b.format; });
    return c;
  };
  for (const auto& c : cases) {
    if (c.content.empty()) {
      ASSERT_FALSE(clipboard_->Restore({})) << c.name;  // the last case's content is ours
      ASSERT_FALSE(other_->Restore({})) << c.name;
    } else {
      ASSERT_TRUE(other_->Write(c.content)) << c.name;
    }
    auto before = other_->Save(1 << 24);
    ASSERT_TRUE(before && before->complete) << c.name;
    EXPECT_EQ(before->content.empty(), c.content.empty()) << c.name;
    auto r = Commit(std::string("dictated ") + c.name);
    EXPECT_EQ(r.Outcome, contracts::CommitOutcome::kUnknown) << c.name;
    EXPECT_EQ(r.Failure, domain::ErrorCode()) << c.name;
    EXPECT_FALSE(other_->Owned()) << c.name;
    auto after = other_->Save(1 << 24);  // read from the restored owner, through the server
    ASSERT_TRUE(after && after->complete) << c.name;
    EXPECT_EQ(sorted(after->content), sorted(before->content)) << c.name;
    if (c.content.empty()) {
      auto formats = other_->Formats();
      ASSERT_TRUE(formats);
      EXPECT_TRUE(formats->empty()) << c.name;
    }
  }
  EXPECT_NE(win_->Text("plain").find("dictated empty"), std::string::npos);
}

TEST_F(CommitTest, ACopyDuringTheHoldIsLeftAlone) {
  bool copied = false;
  MakeTargets([&](support::Duration d) {
    std::this_thread::sleep_for(d);
    if (!copied && paster_) {
      copied = true;
      ASSERT_TRUE(other_->Write({{platform::kClipText, "copied meanwhile"}}));
    }
  });
  ASSERT_TRUE(other_->Write({{platform::kClipText, "user text"}}));
  FocusOn("plain", "text");
  auto r = Commit("dictated");
  EXPECT_EQ(r.Outcome, contracts::CommitOutcome::kUnknown);
  EXPECT_EQ(Clipboard(), "copied meanwhile");
}

TEST_F(CommitTest, ReadOnlyAndSwitchedTargetsOnlyGetThePublishedText) {
  MakeTargets();
  FocusOn("ro", "text");
  auto ro = Commit("for the read-only field");
  EXPECT_EQ(ro.Outcome, contracts::CommitOutcome::kCopied);
  EXPECT_EQ(Clipboard(), "for the read-only field");
  EXPECT_EQ(win_->Text("ro"), "\"read only text\"");

  FocusOn("plain", "text");
  auto snap = targets_->Capture(support::Context::Background(), {"m", 1});
  FocusOn("doc", "text");
  auto moved =
      targets_->Commit(support::Context::Background(), {contracts::Identity{"m", 1}, snap->Target, 1, "not for doc"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Outcome, contracts::CommitOutcome::kCopied);
  EXPECT_EQ(Clipboard(), "not for doc");
  EXPECT_EQ(win_->Text("doc"), "\"\"");
  EXPECT_EQ(win_->Text("plain"), "\"\"");
  EXPECT_FALSE(paster_->Publish(""));
}

// A clipboard larger than what can be saved is not taken at all: nothing is pasted, the
// commit says why, and the user's content is still whole at its own owner.
TEST_F(CommitTest, AClipboardTooLargeToKeepIsLeftAsItWas) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  png.resize(std::size_t(52.8e6));
  for (std::size_t i = 16; i < png.size(); i += 4093) png[i] = char(i);
  ASSERT_TRUE(other_->Write({{platform::kClipPng, png}}));
  MakeTargets();
  FocusOn("plain", "text");
  auto r = Commit("dictated");
  EXPECT_EQ(r.Outcome, contracts::CommitOutcome::kNotApplied);
  EXPECT_EQ(r.Failure, domain::ErrorCode::kClipboardUnavailable);
  EXPECT_TRUE(other_->Owned());
  EXPECT_EQ(win_->Text("plain"), "\"\"");
  // Read by a fresh client: ours broke off its oversized read. Fifty megabytes in increments
  // through a loaded X server take longer than a paste's read may.
  platform::x11::X11ClipboardOptions patient;
  patient.read_deadline = std::chrono::seconds(60);
  auto reader = platform::x11::X11Clipboard::Open(patient);
  ASSERT_TRUE(reader);
  auto read = (*reader)->Read(platform::kClipPng, std::int64_t(png.size()));
  ASSERT_TRUE(read) << support::MessageOf(read.error());
  EXPECT_TRUE(*read == png) << read->size();
}

// A field that offers editable text takes the words directly: the clipboard never changes
// hands, so nothing of the user's depends on this program afterwards.
TEST_F(CommitTest, AnEditableFieldTakesTheTextWithoutTheClipboard) {
  MakeTargets({}, true);
  ASSERT_TRUE(other_->Write({{platform::kClipText, "user text"}}));
  const std::uint64_t revision = clipboard_->Revision();
  FocusOn("plain", "text");
  auto first = Commit("héllo");
  EXPECT_EQ(first.Outcome, contracts::CommitOutcome::kApplied);
  EXPECT_EQ(first.Failure, domain::ErrorCode());
  auto second = Commit(" wörld");
  EXPECT_EQ(second.Outcome, contracts::CommitOutcome::kApplied);
  EXPECT_EQ(win_->Text("plain"), "\"h\\u00e9llo w\\u00f6rld\"");  // at the caret, each after the last
  EXPECT_TRUE(other_->Owned());
  EXPECT_EQ(clipboard_->Revision(), revision);
  EXPECT_EQ(Clipboard(), "user text");
}

// A commit that can only copy leaves the words to the clipboard's keeper: they are the user's to
// paste later, so they stay on the clipboard however this program ends.
TEST_F(CommitTest, ACopiedCommitIsServedByTheKeeperNotByThisProgram) {
  platform::x11::X11ClipboardOptions with_keeper;
  with_keeper.keeper_deadline = std::chrono::seconds(60);
  with_keeper.keeper = TOVAMI_CLIPBOARD_KEEPER;
  auto ours = platform::x11::X11Clipboard::Open(with_keeper);
  ASSERT_TRUE(ours);
  std::shared_ptr<platform::x11::X11Clipboard> keeping = std::move(*ours);
  clipboard_ = keeping;
  MakeTargets();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "user text"}}));
  FocusOn("ro", "text");
  auto r = Commit("for later");
  EXPECT_EQ(r.Outcome, contracts::CommitOutcome::kCopied);
  EXPECT_FALSE(keeping->Owned());
  // This program's clipboard gone, nothing was left for it to hand over: the keeper serves it.
  EXPECT_EQ(keeping->Close(), platform::x11::Handover::kNothing);
  EXPECT_EQ(Clipboard(), "for later");
  // The history does not take our own copy for the user's.
  auto formats = other_->Formats();
  ASSERT_TRUE(formats);
  EXPECT_NE(std::find(formats->begin(), formats->end(), platform::kClipInternalMarker), formats->end());
  // Another program's copy ends the keeper.
  ASSERT_TRUE(other_->Write({{platform::kClipText, "later"}}));
  EXPECT_EQ(Clipboard(), "later");
}

}  // namespace
}  // namespace tovami::windows
