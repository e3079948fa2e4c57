#include "desktop/bootstrap/controllers/clipboard_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/bootstrap/controllers/test_images.h"
#include "desktop/bootstrap/controllers/test_loop.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "desktop/infrastructure/windows/history_target.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "platform/x11/x11_clipboard.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;
using testing::TestLoop;

TEST(ClipboardRules, WindowSizeGrowsWithTheItemsAndStaysInTheWorkArea) {
  struct Case {
    std::size_t items;
    ScreenRect area;
    WindowSize want;
  } cases[] = {
      {0, {0, 0, 1920, 1080}, {270, 100}}, {1, {0, 0, 1920, 1080}, {270, 100}},
      {2, {0, 0, 1920, 1080}, {270, 122}}, {3, {0, 0, 1920, 1080}, {270, 160}},
      {4, {0, 0, 1920, 1080}, {270, 198}}, {9, {0, 0, 1920, 1080}, {270, 198}},
      {4, {0, 0, 200, 150}, {200, 150}},   {0, {100, 50, 260, 90}, {260, 90}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipboardBounds(c.items, c.area), c.want) << c.items;
}

TEST(ClipboardRules, FailuresBecomeTheirKeys) {
  EXPECT_EQ(ClipboardError(domain::ErrClipboardItemTooLarge(), "X"), "ClipboardOversize");
  EXPECT_EQ(ClipboardError(support::Wrap("save", domain::ErrClipboardPinsExceed()), "X"), "ClipboardCapacity");
  EXPECT_EQ(ClipboardError(support::Make<clipboardos::SourceFileAccessError>(support::NewError("denied")), "X"),
            "ClipboardAccessRequired");
  EXPECT_EQ(ClipboardError(support::NewError("disk full"), "ClipboardSaveFailed"), "ClipboardSaveFailed");
  // A history that could not be written says why; other failures keep their own key.
  const std::string path = "/d/clipboard.bin";
  auto failed = [&](int code) { return support::Wrap("save", support::Make<platform::FileError>("write", path, code)); };
  EXPECT_EQ(ClipboardError(failed(ENOSPC), "ClipboardSaveFailed"), "ClipboardSaveFull");
  EXPECT_EQ(ClipboardError(failed(EDQUOT), "ClipboardSaveFailed"), "ClipboardSaveFull");
  EXPECT_EQ(ClipboardError(failed(EROFS), "ClipboardSaveFailed"), "ClipboardSaveReadOnly");
  EXPECT_EQ(ClipboardError(failed(EACCES), "ClipboardSaveFailed"), "ClipboardSaveRefused");
  EXPECT_EQ(ClipboardError(failed(EIO), "ClipboardSaveFailed"), "ClipboardSaveFailed");
  EXPECT_EQ(ClipboardError(failed(ENOSPC), "ClipboardReadFailed"), "ClipboardReadFailed");
}

// Forwards to a real paste target; `beforePaste` runs between the history's write and the paste.
class SpyTarget final : public clipboardos::Target {
 public:
  SpyTarget(std::shared_ptr<clipboardos::Target> inner, std::function<void()> beforePaste)
      : inner_(std::move(inner)), before_paste_(std::move(beforePaste)) {}
  support::Err Activate() override { return failActivate ? support::NewError("window is gone") : inner_->Activate(); }
  bool failActivate = false;
  clipboardos::AnchorRect Anchor() override { return inner_->Anchor(); }
  support::Err Check() override { return inner_->Check(); }
  void Close() override { inner_->Close(); }
  support::Err Paste(std::uint64_t revision) override {
    if (before_paste_) before_paste_();
    return inner_->Paste(revision);
  }
  bool Ready() override { return !neverReady && inner_->Ready(); }
  bool neverReady = false;

 private:
  std::shared_ptr<clipboardos::Target> inner_;
  std::function<void()> before_paste_;
};

// A real desktop with a GTK target, our clipboard service, another program's, the sealed store
// in a temporary folder and the controller on a stand-in UI thread.
class ClipboardHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start(false);
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain"});
    menu_ = vd_->Window({"entry:history"});  // stands in for the history flyout
    ASSERT_TRUE(win_ && menu_);
    desktop_ = *platform::desktop::OpenDesktop();
    keyboard_ = std::move(*platform::desktop::Keyboard::Open());
    auto ours = platform::x11::X11Clipboard::Open();
    auto other = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(ours && other);
    clipboard_ = std::move(*ours);
    other_ = std::move(*other);
    data_ = platform::JoinPath(dir_.Path(), "data");
    ASSERT_FALSE(platform::MakePrivateDirs(data_));
    protection_ = platform::NewUserKeyProtection(platform::JoinPath(dir_.Path(), "protection/user.key"));
    state_.Preferences.Clipboard.Enabled = true;
    snapshot_ = state_.Preferences;
    Front(*win_);
  }
  void TearDown() override {
    loop_.Stop();
    controller_.reset();
  }

  void Front(GtkTarget& w) {
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(w.Window())}), 0);
    testsupport::Eventually([&] { return desktop_->Foreground() == w.Window(); }, testsupport::kWaitBound, 25ms);
    ASSERT_EQ(desktop_->Foreground(), w.Window());
  }

  ClipboardHooks Hooks() {
    ClipboardHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { loop_.Post(std::move(fn)); };
    h.postAfter = [this](std::chrono::milliseconds d, std::function<void()> fn) { loop_.PostAfter(d, std::move(fn)); };
    h.beginResource = [this] { ++resources_; };
    h.endResource = [this] { --resources_; };
    h.snapshot = [this] {
      std::lock_guard lock(snapMu_);
      return snapshot_;
    };
    h.savePreferences = [this](const application::Preferences& p) {
      if (failSave_) return false;
      state_.Preferences = p;
      std::lock_guard lock(snapMu_);
      snapshot_ = p;
      ++saves_;
      return true;
    };
    h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) {
      auto previous = state_.Preferences;
      auto next = previous;
      mutate(next);
      if (!hooks_.savePreferences(next)) return;
      if (!(previous.Clipboard == next.Clipboard)) controller_->ConfigureClipboard(previous.Clipboard);
    };
    h.now = [this] { return now_ ? *now_ : std::chrono::system_clock::now(); };
    h.clipboard = clipboard_;
    h.openStore = [this]() -> support::Result<std::shared_ptr<ports::ClipboardRepository>> {
      auto s = clipboardhistory::OpenWithKeyFile(data_, platform::JoinPath(dir_.Path(), "keys/clipboard-key"),
                                                 *protection_);
      if (!s) return support::Fail(s.error());
      return std::shared_ptr<ports::ClipboardRepository>(std::move(*s));
    };
    h.storeExists = [this] {
      auto i = platform::Inspect(platform::JoinPath(data_, clipboardhistory::kFileName));
      return i && i->kind == platform::FileKind::kRegular;
    };
    h.openClipboardSettings = [this] { ++settingsOpened_; };
    h.openHistoryWindow = [this](const ScreenRect& anchor, WindowSize size, std::function<void()> closed) {
      openedAnchor_ = anchor;
      openedSize_ = size;
      closed_ = std::move(closed);
      Front(*menu_);
      return true;
    };
    h.closeHistoryWindow = [this] {
      if (auto c = std::exchange(closed_, nullptr)) c();
    };
    h.workArea = [](const ScreenRect&) { return ScreenRect{0, 0, 1024, 768}; };
    h.pointer = [] { return ScreenRect{300, 200, 0, 0}; };
    h.captureTarget = [this]() -> std::shared_ptr<clipboardos::Target> {
      std::shared_ptr<clipboardos::Target> t = windows::HistoryTarget::Capture({desktop_, clipboard_, keyboard_, 0});
      if (!t) return nullptr;
      auto spy = std::make_shared<SpyTarget>(t, beforePaste_);
      spy->neverReady = neverReady_;
      spy->failActivate = failActivate_;
      return spy;
    };
    h.showPreviewWindow = [this](const ScreenRect& row, int height, std::shared_ptr<const ui::runtime::Bitmap> b,
                                 const domain::Clip& item, std::function<void()>) {
      previews_.push_back(item.Payload.Kind.Text() + " " + std::to_string(row.x) + "," + std::to_string(row.y) + " " +
                          std::to_string(height) + " " + (b ? std::to_string(b->Width) + "x" + std::to_string(b->Height) : "-"));
    };
    h.closePreviewWindow = [this] { ++previewCloses_; };
    h.tick = 50ms;  // the watcher's period only sets how soon a copy is seen
    return h;
  }
  void Start() {
    hooks_ = Hooks();
    loop_.Sync([&] { controller_ = std::make_unique<ClipboardController>(hooks_); });
    ASSERT_TRUE(loop_.Until([&] { return controller_->StoreOpen() && !state_.Clipboard.Busy; }));
  }
  // Copies like a user: select the entry's text and press Ctrl+C in the target.
  void CopyInTarget(const std::string& text) {
    ASSERT_EQ(win_->Ask("set plain \"" + text + "\""), "ok");
    ASSERT_TRUE(win_->Focus("plain"));
    ASSERT_EQ(win_->Ask("select plain 0 " + std::to_string(text.size())), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "key", "ctrl+c"}), 0);
  }
  // Until the watcher has taken the clipboard's current revision into account.
  bool Settled() {
    return loop_.Until([&] {
      return controller_->ObservedRevision() == clipboard_->Revision() && !state_.Clipboard.Busy;
    });
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    loop_.Sync([&] {
      for (const auto& c : state_.Clipboard.Items) out.push_back(c.Payload.Text);
    });
    return out;
  }
  std::vector<domain::Clip> Stored() {
    auto s = clipboardhistory::OpenWithKeyFile(data_, platform::JoinPath(dir_.Path(), "keys/clipboard-key"),
                                               *protection_);
    EXPECT_TRUE(s);
    auto clips = (*s)->Load();
    EXPECT_TRUE(clips);
    return clips ? *clips : std::vector<domain::Clip>{};
  }
  std::string Error() {
    std::string e;
    loop_.Sync([&] { e = state_.Clipboard.Error; });
    return e;
  }

  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_, menu_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::shared_ptr<platform::desktop::Keyboard> keyboard_;
  std::shared_ptr<platform::ClipboardService> clipboard_, other_;
  platform::testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<platform::KeyProtection> protection_;
  ui::runtime::State state_;
  std::mutex snapMu_;
  application::Preferences snapshot_;
  bool failSave_ = false;
  int saves_ = 0;
  std::optional<support::WallTime> now_;
  std::atomic<int> resources_{0};
  int settingsOpened_ = 0;
  ScreenRect openedAnchor_;
  WindowSize openedSize_;
  std::function<void()> closed_;
  std::function<void()> beforePaste_;
  bool neverReady_ = false;
  bool failActivate_ = false;
  std::vector<std::string> previews_;
  int previewCloses_ = 0;
  TestLoop loop_;
  ClipboardHooks hooks_;
  std::unique_ptr<ClipboardController> controller_;
};

TEST_F(ClipboardHistory, CopiesInTheTargetAreRecordedAndOurOwnWritesAreNot) {
  Start();
  CopyInTarget("copied words");
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  EXPECT_EQ(Texts(), std::vector<std::string>{"copied words"});

  // Our own writes: a transcript copy and the copy of an item.
  bool copied = false;
  loop_.Sync([&] { copied = controller_->CopyTranscript("our own words"); });
  ASSERT_TRUE(copied);
  ASSERT_TRUE(Settled());
  std::string id;
  loop_.Sync([&] { id = state_.Clipboard.Items[0].ID; });
  loop_.Sync([&] { controller_->CopyClipboard(id); });
  ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Using; }));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Texts(), std::vector<std::string>{"copied words"});
  EXPECT_EQ(Error(), "");

  CopyInTarget("second copy");
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 2; }));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"second copy", "copied words"}));
  // The sealed file holds them.
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Payload.Text, "second copy");
  EXPECT_TRUE(loop_.Until([&] { return resources_ == 0; }));  // workers lower it after posting
}

TEST_F(ClipboardHistory, ADictationOnlyCopiedIsRecordedOnceAtItsCopyTime) {
  Start();
  const auto copiedAt = std::chrono::system_clock::from_time_t(1'700'000'000);
  now_ = copiedAt;
  {
    // The commit's own write, as the shell makes it.
    auto hold = windows::TryClipboard();
    ASSERT_TRUE(windows::MarkInternalClipboard(*clipboard_, {{platform::kClipText, "dictated text"}}));
  }
  loop_.Sync([&] {
    // Only a copied commit with no input field, no error and a text counts.
    controller_->RecordClipboardDictation("commit_result", "pasted", true, "", "not this");
    controller_->RecordClipboardDictation("commit_result", "copied", false, "", "not this");
    controller_->RecordClipboardDictation("commit_result", "copied", true, "NO_TARGET", "not this");
    controller_->RecordClipboardDictation("commit_result", "copied", true, "", "");
    controller_->RecordClipboardDictation("session_state", "copied", true, "", "not this");
    controller_->RecordClipboardDictation("commit_result", "copied", true, "", "dictated text");
  });
  ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Items.empty() && !state_.Clipboard.Busy; }));
  now_.reset();
  ASSERT_TRUE(Settled());
  loop_.Sync([&] {
    ASSERT_EQ(state_.Clipboard.Items.size(), 1u);
    EXPECT_EQ(state_.Clipboard.Items[0].Payload.Text, "dictated text");
    EXPECT_EQ(state_.Clipboard.Items[0].Copied, copiedAt);
  });
}

TEST_F(ClipboardHistory, ACopyWhileDisabledStaysOutAfterEnabling) {
  Start();
  loop_.Sync([&] { hooks_.updatePreferences([](application::Preferences& p) { p.Clipboard.Enabled = false; }); });
  ASSERT_TRUE(other_->Write({{platform::kClipText, "while off"}}));
  testsupport::Eventually([&] { return clipboard_->Revision() != 0; }, testsupport::kWaitBound, 10ms);
  std::this_thread::sleep_for(150ms);  // a few watcher periods with collection off
  loop_.Sync([&] { hooks_.updatePreferences([](application::Preferences& p) { p.Clipboard.Enabled = true; }); });
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Texts().empty());
  ASSERT_TRUE(other_->Write({{platform::kClipText, "after on"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  EXPECT_EQ(Texts(), std::vector<std::string>{"after on"});
}

TEST_F(ClipboardHistory, LimitsAreCheckedBeforeAnythingIsSaved) {
  Start();
  const std::int64_t MiB = 1 << 20;
  struct Case {
    domain::ClipLimits limits;
    std::string error;
  } cases[] = {
      {{0, 100 * MiB, MiB}, "ClipboardInvalidLimits"},
      {{2001, 100 * MiB, MiB}, "ClipboardInvalidLimits"},
      {{1, MiB - 1, 1024}, "ClipboardInvalidLimits"},
      {{1, 500 * MiB + 1, 1024}, "ClipboardInvalidLimits"},
      {{1, 100 * MiB, 1023}, "ClipboardInvalidLimits"},
      {{1, 500 * MiB, 50 * MiB + 1}, "ClipboardInvalidLimits"},
      {{1, 2 * MiB, 3 * MiB}, "ClipboardInvalidLimits"},
      {{1, MiB, 1024}, ""},
      {{2000, 500 * MiB, 50 * MiB}, ""},
      {{50, 2 * MiB, 2 * MiB}, ""},
  };
  for (const auto& c : cases) {
    domain::ClipLimits before;
    loop_.Sync([&] { before = state_.Preferences.Clipboard.Limits; });
    loop_.Sync([&] { controller_->SetClipboardLimits(c.limits); });
    ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Busy; }));
    EXPECT_EQ(Error(), c.error) << c.limits.Count << " " << c.limits.Bytes << " " << c.limits.ItemBytes;
    loop_.Sync([&] {
      EXPECT_EQ(state_.Preferences.Clipboard.Limits, c.error.empty() ? c.limits : before);
      state_.Clipboard.Error.clear();
    });
  }

  // Two pinned items of 600 KB do not fit in 1 MiB.
  for (char letter : {'a', 'b'}) {
    const auto rev = clipboard_->Revision();
    ASSERT_TRUE(other_->Write({{platform::kClipText, std::string(600'000, letter)}}));
    // Pinned items come first, so the new one is looked up by its text.
    auto find = [&]() -> const domain::Clip* {
      for (const auto& c : state_.Clipboard.Items)
        if (c.Payload.Text[0] == letter) return &c;
      return nullptr;
    };
    ASSERT_TRUE(loop_.Until([&] { return clipboard_->Revision() != rev && find() && !state_.Clipboard.Busy; }));
    loop_.Sync([&] { controller_->PinClipboard(find()->ID, true); });
    ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Busy && find()->Pinned; }));
  }
  const auto saved = saves_;
  loop_.Sync([&] { controller_->SetClipboardLimits({10, MiB, MiB}); });
  EXPECT_EQ(Error(), "ClipboardCapacity");
  EXPECT_EQ(saves_, saved);

  // A failed save keeps the old limits and says so.
  failSave_ = true;
  loop_.Sync([&] { controller_->SetClipboardLimits({10, 100 * MiB, MiB}); });
  EXPECT_EQ(Error(), "ClipboardPreferencesSaveFailed");
}

TEST_F(ClipboardHistory, PastesIntoTheTargetAfterActivatingIt) {
  Start();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "from history"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  loop_.Sync([&] {
    EXPECT_FALSE(state_.Clipboard.CopyOnly);
    EXPECT_EQ(openedSize_, (WindowSize{270, 100}));
  });
  ASSERT_EQ(desktop_->Foreground(), menu_->Window());
  std::string id;
  loop_.Sync([&] {
    id = state_.Clipboard.Items[0].ID;
    controller_->PasteClipboard(id);
  });
  std::string got;
  testsupport::Eventually([&] { return (got = win_->Text("plain")) == "\"from history\""; }, testsupport::kWaitBound, 25ms);
  EXPECT_EQ(got, "\"from history\"");
  ASSERT_TRUE(loop_.Until([&] { return !controller_->Delivering(); }));
  EXPECT_EQ(Error(), "");
  EXPECT_FALSE(controller_->HistoryOpen());
  // The history's own write is not recorded again.
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Texts(), std::vector<std::string>{"from history"});
  EXPECT_TRUE(loop_.Until([&] { return resources_ == 0; }));  // workers lower it after posting
}

TEST_F(ClipboardHistory, ATargetThatNeverReportsReadyIsStillPastedAtTheDeadline) {
  neverReady_ = true;
  Start();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "late words"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  const auto began = std::chrono::steady_clock::now();
  loop_.Sync([&] { controller_->PasteClipboard(state_.Clipboard.Items[0].ID); });
  ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Using && !controller_->Delivering(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 700ms);
  EXPECT_EQ(Error(), "");
  std::string got;
  testsupport::Eventually([&] { return (got = win_->Text("plain")) == "\"late words\""; }, testsupport::kWaitBound, 25ms);
  EXPECT_EQ(got, "\"late words\"");
}

TEST_F(ClipboardHistory, TheShortcutTogglesTheWindowAndAFailedActivationOpensTheSettings) {
  failActivate_ = true;
  Start();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "item"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  loop_.Sync([&] { controller_->OpenClipboard(); });  // pressed again: closes
  EXPECT_FALSE(controller_->HistoryOpen());
  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  loop_.Sync([&] { controller_->PasteClipboard(state_.Clipboard.Items[0].ID); });
  ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Using; }));
  EXPECT_EQ(Error(), "ClipboardTargetFailed");
  EXPECT_EQ(settingsOpened_, 1);  // at once, not after the 450 ms wait
  EXPECT_FALSE(controller_->Delivering());
  EXPECT_TRUE(loop_.Until([&] { return resources_ == 0; }));
}

TEST_F(ClipboardHistory, AnotherCopyBetweenWriteAndPasteSendsNoKeystroke) {
  Start();
  ASSERT_TRUE(other_->Write({{platform::kClipText, "from history"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1; }));
  beforePaste_ = [this] {
    const auto ours = clipboard_->Revision();
    // The other program's ownership request is now and then refused by the server right after
    // ours; it asks again, as a program whose copy did not take would.
    ASSERT_TRUE(testsupport::Eventually([&] { return other_->Write({{platform::kClipText, "someone else's"}}).has_value(); },
                                        testsupport::kWaitBound, 10ms));
    testsupport::Eventually([&] { return clipboard_->Revision() != ours; }, testsupport::kWaitBound, 10ms);
  };
  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  loop_.Sync([&] { controller_->PasteClipboard(state_.Clipboard.Items[0].ID); });
  ASSERT_TRUE(loop_.Until([&] { return !state_.Clipboard.Using && !state_.Clipboard.Error.empty(); }));
  EXPECT_FALSE(controller_->Delivering());
  EXPECT_EQ(Error(), "ClipboardPasteFailed");
  // The settings open at the clipboard section 450 ms later.
  ASSERT_TRUE(loop_.Until([&] { return settingsOpened_ == 1; }));
  EXPECT_EQ(win_->Text("plain"), "\"\"");  // a stray Ctrl+V would have landed by now
}

TEST_F(ClipboardHistory, AnImageGetsItsThumbnailAndTheHoveredRowItsPreview) {
  Start();
  const std::string png = testing::MakePng(platform::JoinPath(dir_.Path(), "copied.png"), 1000, 500);
  ASSERT_FALSE(png.empty());
  ASSERT_TRUE(other_->Write({{platform::kClipPng, png}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1 && !state_.Clipboard.Busy; }));
  std::string image, text;
  loop_.Sync([&] {
    const auto& item = state_.Clipboard.Items[0];
    ASSERT_EQ(item.Payload.Kind, domain::ClipKind::kImage);
    image = item.ID;
    const auto& thumb = state_.Clipboard.Meta.at(image).Thumbnail;
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->Width, 96);
    EXPECT_EQ(thumb->Height, 48);
  });
  ASSERT_TRUE(other_->Write({{platform::kClipText, "hovered words"}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 2 && !state_.Clipboard.Busy; }));
  loop_.Sync([&] { text = state_.Clipboard.Items[0].ID; });

  ASSERT_TRUE(win_->Focus("plain"));
  loop_.Sync([&] { controller_->OpenClipboard(); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen() && !state_.Clipboard.Busy; }));
  EXPECT_EQ(openedSize_, (WindowSize{270, 122}));
  // A text row opens its preview at once; the fraction of the row is dropped.
  loop_.Sync([&] { controller_->HoverClipboard(text, {10.7f, 20.2f, 250, 36}, 120); });
  ASSERT_TRUE(loop_.Until([&] { return controller_->PreviewShown(); }));
  std::uint64_t seq = 0;
  loop_.Sync([&] {
    seq = controller_->PreviewSeq();
    controller_->HoverClipboard(text, {10.2f, 20.9f, 250, 36}, 120);  // the same row again
    EXPECT_EQ(controller_->PreviewSeq(), seq);
    controller_->HoverClipboard(image, {10, 58, 250, 36}, 200);
  });
  ASSERT_TRUE(loop_.Until([&] { return previews_.size() == 2; }));
  EXPECT_EQ(previews_, (std::vector<std::string>{"text 10,20 120 -", "image 10,58 200 640x320"}));
  loop_.Sync([&] { controller_->HoverClipboard("", {}, 0); });
  ASSERT_TRUE(loop_.Until([&] { return !controller_->PreviewShown(); }));
  EXPECT_TRUE(loop_.Until([&] { return resources_ == 0; }));  // workers lower it after posting
}

TEST_F(ClipboardHistory, SwitchingFileRecordingOffHidesFileClipsAtOnce) {
  state_.Preferences.Clipboard.FilesEnabled = true;
  snapshot_ = state_.Preferences;
  Start();
  const std::string file = platform::JoinPath(dir_.Path(), "report.txt");
  std::ofstream(file) << "quarterly";
  ASSERT_TRUE(other_->Write({{platform::kClipFileList, "copy\n" + clipboardos::FileUri(file)},
                             {platform::kClipText, file}}));
  ASSERT_TRUE(loop_.Until([&] { return state_.Clipboard.Items.size() == 1 && !state_.Clipboard.Busy; }));
  loop_.Sync([&] {
    ASSERT_EQ(state_.Clipboard.Items[0].Payload.Kind, domain::ClipKind::kFiles);
    EXPECT_TRUE(state_.Clipboard.Meta.at(state_.Clipboard.Items[0].ID).Files[0].Available);
  });
  std::uint64_t generation = 0;
  loop_.Sync([&] {
    generation = controller_->FilesGeneration();
    hooks_.updatePreferences([](application::Preferences& p) { p.Clipboard.FilesEnabled = false; });
    // Hidden at once, before any store job.
    EXPECT_TRUE(state_.Clipboard.Items.empty());
    EXPECT_TRUE(state_.Clipboard.Meta.empty());
    EXPECT_EQ(controller_->FilesGeneration(), generation + 1);
  });
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(Stored().size(), 1u);  // kept in the file for when recording is back on
}

TEST_F(ClipboardHistory, TheShortcutKeepsTheFieldAsThePasteTarget) {
  // The key grab takes the focus away from the field for a moment; the capture still finds it.
  Start();
  auto hotkeys = platform::desktop::Hotkeys::Open([this](std::function<void()> fn) { loop_.Post(std::move(fn)); });
  ASSERT_TRUE(hotkeys);
  ASSERT_EQ((*hotkeys)->Register("clipboard", "ctrl+shift+v", [this] { controller_->OpenClipboard(); }), nullptr);
  ASSERT_TRUE(win_->Focus("plain"));
  ASSERT_EQ(vd_->Run({"xdotool", "key", "ctrl+shift+v"}), 0);
  ASSERT_TRUE(loop_.Until([&] { return controller_->HistoryOpen(); }));
  loop_.Sync([&] { EXPECT_FALSE(state_.Clipboard.CopyOnly); });
  hotkeys->reset();
}

}  // namespace
}  // namespace tovami::bootstrap
