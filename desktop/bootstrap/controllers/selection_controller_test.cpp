/*
 * Runs the controller on a virtual desktop with a GTK text view, the real selection reader,
 * release watch and clipboard, while the bar and popup windows are simulated and logged. A test
 * loop plays the UI thread, and the hooks connect the controller to it. Tests select text, click
 * through xdotool and wait for the state to change. Counters of reads and UI waits show when a
 * gesture has been dealt with, even if it offers nothing.
 */
#include "desktop/bootstrap/controllers/selection_controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "desktop/bootstrap/controllers/test_loop.h"
#include "desktop/infrastructure/clipboardos/clipboardos.h"
#include "desktop/infrastructure/urlopen/urlopen.h"
#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "desktop/infrastructure/windows/selection.h"
#include "platform/desktop/testing/virtual_desktop.h"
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

TEST(SelectionRules, PopupAnchorsAndThePointerTest) {
  EXPECT_EQ(PopupAnchor({"ask", 10.6f, 4.2f, 20.1f, 28.5f}), (ScreenRect{10, 4, 21, 29}));
  // The edges -1.5 and 1.5 round outwards to -2 and 2, so a width of 3 becomes 4.
  EXPECT_EQ(PopupAnchor({"ask", -1.5f, 0, 3, 37}), (ScreenRect{-2, 0, 4, 37}));
  const ScreenRect r{10, 20, 100, 37};
  EXPECT_TRUE(InsideRect(r, 10, 20));
  // The last point inside: 10 + 100 - 1 and 20 + 37 - 1.
  EXPECT_TRUE(InsideRect(r, 109, 56));
  EXPECT_FALSE(InsideRect(r, 110, 30));
  EXPECT_FALSE(InsideRect(r, 50, 57));
}

// Gives the command's output byte for byte, without trimming, and an empty string when it cannot
// start.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A real desktop with a GTK text view, the landed selection reader and release watch, our
// clipboard, an opener that records the address, and the bar's windows noted.
class SelectionMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start(false);
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"view:doc", "label:caption"});
    ASSERT_TRUE(win_);
    desktop_ = *platform::desktop::OpenDesktop();
    auto cb = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(cb);
    clipboard_ = std::move(*cb);
    opener_ = platform::JoinPath(dir_.Path(), "opener");
    opened_ = platform::JoinPath(dir_.Path(), "opened");
    // Writes its first argument without a newline, so the file holds exactly the address it was
    // given.
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_ << "'\n";
    ASSERT_EQ(vd_->Run({"chmod", "+x", opener_}), 0);
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(win_->Window())}), 0);

    auto& sel = state_.Preferences.Selection;
    sel.Enabled = true;
    // Leaves claude as the only enabled client, the one the open command is tested with.
    for (auto& c : sel.Clients) c.Enabled = c.ID == "claude";
    SelectionHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { loop_.Post(std::move(fn)); };
    h.postWait = [this](std::function<void()> fn) {
      // Counted in the same step, so a condition seen on the loop never runs ahead of the count.
      loop_.Sync([&] {
        fn();
        ++waits_;
      });
      return true;
    };
    // Called on the controller's loop thread, so it hands out a copy made under the mutex instead
    // of reading state_.
    h.preferences = [this] {
      std::lock_guard lock(mu_);
      return snapshot_;
    };
    h.startWatch = [](std::function<void()> cb) { return windows::StartSelectionWatch(std::move(cb)); };
    h.stopWatch = [] { windows::StopSelectionWatch(); };
    h.readSelection = [this]() -> support::Result<SelectedRead> {
      // Counts every read, which lets a test prove that a click on the menu caused none.
      ++reads_;
      auto r = windows::ReadSelectedText(*desktop_);
      if (!r) return support::Fail(r.error());
      return SelectedRead{r->text, r->secure};
    };
    h.selectionAnchor = [this] {
      auto a = windows::SelectedTextAnchor(*desktop_);
      return ScreenRect{int(a.x), int(a.y), int(a.width), int(a.height)};
    };
    h.selectionAnchorKnown = [this] { return windows::SelectedTextAnchor(*desktop_).ok; };
    h.cursor = [this] { return pointer_; };
    // Drops the closed callback: in these tests the bar closes only when the controller asks for
    // it. The bar sits 4 below the anchor, as the hook's contract says.
    h.createBar = [this](const ScreenRect& anchor, int width, std::function<void()>) {
      bar_ = {anchor.x, anchor.y + anchor.height + 4, width, 37};
      barVisible_ = false;
      calls_.push_back("bar " + std::to_string(width));
    };
    h.moveBar = [this](const ScreenRect& anchor) { bar_ = {anchor.x, anchor.y + anchor.height + 4, bar_.width, 37}; };
    h.barVisible = [this] { return barVisible_; };
    h.showBarInactive = [this] { barVisible_ = true; };
    h.barBounds = [this] { return bar_; };
    h.closeBar = [this] {
      barVisible_ = false;
      calls_.push_back("close bar");
    };
    h.setBarSize = [this](int w, int hh) { calls_.push_back("size " + std::to_string(w) + "x" + std::to_string(hh)); };
    h.createPopup = [this](const PopupRequest& p, const ScreenRect& anchor, std::function<bool()> closing,
                           std::function<void()> closed) {
      // The id is the index into the three popup vectors. Entries are never removed, so an id
      // stays valid after its popup closed.
      const int id = int(popupClosing_.size());
      popupClosing_.push_back(std::move(closing));
      popupClosed_.push_back(std::move(closed));
      // Flipped over the anchor when it would not fit below the bar.
      popupBounds_.push_back({anchor.x, p.Height > 300 ? bar_.y - p.Height : bar_.y + anchor.y + anchor.height + 4,
                              p.Width, p.Height});
      // Logs the anchor's left edge and width, which shows the rounding done by PopupAnchor.
      calls_.push_back("popup " + p.Key + " " + std::to_string(anchor.x) + "," + std::to_string(anchor.width));
      return id;
    };
    h.popupBounds = [this](int id) { return popupBounds_[std::size_t(id)]; };
    h.closePopup = [this](int id) {
      // Asks first, as a window system would, and runs the closed callback inside the call, so the
      // controller's list can change before closePopup returns.
      if (popupClosing_[std::size_t(id)]()) {
        calls_.push_back("closed popup " + std::to_string(id));
        popupClosed_[std::size_t(id)]();
      } else {
        calls_.push_back("refused close " + std::to_string(id));
      }
    };
    h.dismiss = [this](const std::string& key) { calls_.push_back("dismiss " + key); };
    h.copyTranscript = [this](const std::string& text) {
      // The hold lasts until the write is done, as it lives to the end of the function.
      auto hold = windows::TryClipboard();
      return hold && clipboardos::Write(*clipboard_, domain::ClipTextPayload(text)).has_value();
    };
    h.addHotword = [](const std::string&) { return support::Err(); };
    // Applies the change before returning, which DisableSelection relies on, then renews the copy
    // the loop thread reads.
    h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) {
      mutate(state_.Preferences);
      std::lock_guard lock(mu_);
      snapshot_ = state_.Preferences;
    };
    h.openURL = [this](const std::string& url) { return urlopen::OpenWith(opener_, url); };
    // Must be filled before the watch starts, or the first gesture would be judged by default
    // preferences.
    snapshot_ = state_.Preferences;
    // Created on the test loop, which stands for the UI thread; switching from false to true
    // starts the loop thread and the watch.
    loop_.Sync([&] {
      controller_ = std::make_unique<SelectionController>(h);
      controller_->SyncSelectionWatch(false, true);
    });
  }
  void TearDown() override {
    // The watch has to stop before the controller is destroyed, and the test loop has to outlive
    // both: the controller's thread may be waiting in loop_.Sync while the destructor joins it.
    if (controller_) loop_.Sync([&] { controller_->SyncSelectionWatch(true, false); });
    // Also covers a SetUp that ended before there was a controller.
    windows::StopSelectionWatch();
    controller_.reset();
    loop_.Stop();
  }
  // Selects in the text view and releases the left button away from the menu.
  void SelectAndRelease(const std::string& text, int start, int end) {
    ASSERT_EQ(win_->Ask("set doc \"" + text + "\""), "ok");
    ASSERT_TRUE(win_->Focus("doc"));
    ASSERT_EQ(win_->Ask("select doc " + std::to_string(start) + " " + std::to_string(end)), "ok");
    Release(900, 700);
  }
  void Release(int x, int y) {
    // Set before the click, since the controller may ask for the cursor as soon as the button is
    // released.
    pointer_ = {x, y, 0, 0};
    ASSERT_EQ(vd_->Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  }
  std::string Offered() {
    std::string t;
    // The state is changed on the loop, so it is read there too.
    loop_.Sync([&] { t = state_.Selection.Text; });
    return t;
  }

  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::shared_ptr<platform::ClipboardService> clipboard_;
  platform::testing::TempDir dir_;
  std::string opener_, opened_;
  ui::runtime::State state_;
  std::mutex mu_;
  application::Preferences snapshot_;
  std::atomic<int> reads_{0};
  std::atomic<int> waits_{0};  // two per gesture read, one per gesture on the menu
  ScreenRect pointer_, bar_;
  bool barVisible_ = false;
  // The window calls in order; moving, showing and repainting are not logged.
  std::vector<std::string> calls_;
  std::vector<std::function<bool()>> popupClosing_;
  std::vector<std::function<void()>> popupClosed_;
  std::vector<ScreenRect> popupBounds_;
  TestLoop loop_;
  // Declared last and so destroyed first, before the members its hooks refer to.
  std::unique_ptr<SelectionController> controller_;
};

TEST_F(SelectionMenu, AReleaseAfterASelectionOffersTheBarAtItsAnchor) {
  // Where the words are on screen, from the selection rectangles the reader reports.
  ASSERT_EQ(win_->Ask("set doc \"pick these words please\""), "ok");
  ASSERT_TRUE(win_->Focus("doc"));
  // Selects a single character and waits until the reader reports a rectangle for it.
  auto at = [&](int start, int end) {
    EXPECT_EQ(win_->Ask("select doc " + std::to_string(start) + " " + std::to_string(end)), "ok");
    windows::DipRect r;
    testsupport::Eventually([&] { return (r = windows::SelectedTextAnchor(*desktop_)).ok; }, std::chrono::seconds(60), 25ms);
    return r;
  };
  // In "pick these words please" the "t" is at 5 and the final "s" at 15, so the two rectangles
  // bound "these words".
  const auto first = at(5, 6), last = at(15, 16);
  ASSERT_TRUE(first.ok && last.ok);
  // Clears the probing selection, so the text offered later can only come from the drag.
  ASSERT_EQ(win_->Ask("select doc 0 0"), "ok");
  // A drag with the mouse from the left edge of "t" to the right edge of "s".
  const int y = int(first.y + first.height / 2);
  // One pixel inside each end, so rounding does not put the press or release on a neighbouring
  // character.
  const int x0 = int(first.x) + 1, x1 = int(last.x + last.width) - 1;
  pointer_ = {x1, y, 0, 0};
  ASSERT_EQ(vd_->Run({"xdotool", "mousemove", std::to_string(x0), std::to_string(y), "mousedown", "1", "mousemove",
                      std::to_string((x0 + x1) / 2), std::to_string(y), "mousemove", std::to_string(x1),
                      std::to_string(y), "mouseup", "1"}),
            0);
  ASSERT_TRUE(loop_.Until([&] { return state_.Selection.Text == "these words"; })) << Offered();
  const ScreenRect anchor = controller_->Anchor();
  const auto a = windows::SelectedTextAnchor(*desktop_);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(anchor, (ScreenRect{int(a.x), int(a.y), int(a.width), int(a.height)}));
  EXPECT_TRUE(controller_->BarOpen());
  // The width a controller starts with, as no SyncSelection has reported another yet.
  EXPECT_EQ(bar_.width, 400);

  // A click on the bar is the user working in the menu: nothing is read again.
  const int reads = reads_, waits = waits_;
  Release(bar_.x + 5, bar_.y + 5);
  // The pointer test is the only wait of such a pass. Once it is counted the pass is decided, and
  // the read count can be compared.
  ASSERT_TRUE(loop_.Until([&] { return waits_ == waits + 1; }));
  EXPECT_EQ(reads_.load(), reads);
  EXPECT_EQ(Offered(), "these words");

  // The copy reaches the clipboard.
  support::Err copied;
  loop_.Sync([&] { copied = controller_->CopySelection(); });
  EXPECT_EQ(copied, nullptr);
  // Read by a separate program, so the text must really have reached the desktop's clipboard.
  EXPECT_EQ(Output("xclip -o -selection clipboard"), "these words");

  // Open through the opener.
  support::Err opened;
  loop_.Sync([&] { opened = controller_->OpenSelection("explain", "claude", ""); });
  ASSERT_EQ(opened, nullptr) << support::MessageOf(opened);
  std::string address;
  // The opener is another process, so its file may appear some time after the command returned.
  testsupport::Eventually(
      [&] {
        std::ifstream in(opened_);
        std::getline(in, address);
        return !address.empty();
      },
      testsupport::kWaitBound, 25ms);
  EXPECT_EQ(address.rfind("claude://claude.ai/new?q=", 0), 0u) << address;
  // The space has to arrive percent-encoded.
  EXPECT_NE(address.find("these%20words"), std::string::npos) << address;

  // An empty selection withdraws the offer and closes the bar.
  ASSERT_EQ(win_->Ask("select doc 0 0"), "ok");
  Release(900, 700);
  ASSERT_TRUE(loop_.Until([&] { return state_.Selection.Text.empty() && !controller_->BarOpen(); }));
  support::Err none;
  // Fails on the withdrawn offer, before any new read of the selection.
  loop_.Sync([&] { none = controller_->CopySelection(); });
  EXPECT_EQ(support::MessageOf(none), "selection is empty");
}

TEST_F(SelectionMenu, PopupsAndTheirClosing) {
  SelectAndRelease("some words", 0, 4);
  ASSERT_TRUE(loop_.Until([&] { return controller_->BarOpen(); }));
  // The edges 10.4 and 40.6 round to 10 and 41, hence "10,31" in the log. A height of 120 stays
  // below the bar.
  const PopupRequest ask{"ask", 10.4f, 0, 30.2f, 37, false, 300, 120, true};
  loop_.Sync([&] {
    controller_->SyncSelection(250, ask, 1);
    // Same width, request and revision, so the log must hold one size change and one popup.
    controller_->SyncSelection(250, ask, 1);  // the same popup: untouched
  });
  loop_.Sync([&] {
    EXPECT_EQ(controller_->Popups(), 1u);
    EXPECT_FALSE(controller_->PopupAbove("ask"));
    // The system closes it: refused, the menu plays its exit, then the view finishes.
    popupClosing_[0]();
    controller_->PopupFinished("ask");
  });
  // Waits behind the posted close, so popup 0 is gone before the next one is asked for.
  loop_.Sync([] {});
  // 400 is over the simulated limit of 300, so this popup opens above the bar.
  const PopupRequest tall{"more", 0, 0, 40, 37, true, 300, 400, false};
  loop_.Sync([&] { controller_->SyncSelection(250, tall, 2); });
  loop_.Sync([&] {
    EXPECT_TRUE(controller_->PopupAbove("more"));
    controller_->SyncSelection(250, PopupRequest{}, 3);  // none wanted: the current one leaves
  });
  // Popup 1 has no close entry: it was only marked as leaving, and its view never reported the end
  // of its exit.
  EXPECT_EQ(calls_, (std::vector<std::string>{"bar 400", "size 250x37", "popup ask 10,31", "dismiss ask",
                                              "closed popup 0", "popup more 0,40"}));
}

TEST_F(SelectionMenu, DisablingByScope) {
  SelectAndRelease("keep this", 0, 4);
  ASSERT_TRUE(loop_.Until([&] { return controller_->BarOpen(); }));
  support::Err err;
  // No source application or site on this desktop: those scopes cannot apply.
  loop_.Sync([&] { err = controller_->DisableSelection("site"); });
  EXPECT_EQ(support::MessageOf(err), "selection disable scope is unavailable");
  loop_.Sync([&] { err = controller_->DisableSelection("app"); });
  EXPECT_EQ(support::MessageOf(err), "selection disable scope is unavailable");
  // The failed scopes were tried on a copy, so the offer and the bar are still there.
  EXPECT_TRUE(controller_->BarOpen());
  loop_.Sync([&] { err = controller_->DisableSelection("pause"); });
  EXPECT_EQ(err, nullptr);
  // The bar closes in a posted step after the command returned, hence the wait.
  ASSERT_TRUE(loop_.Until([&] { return !controller_->BarOpen(); }));
  EXPECT_GT(state_.Preferences.Selection.PausedUntil, 0);

  // Paused: a new selection offers nothing.
  const int waits = waits_;
  SelectAndRelease("keep this", 0, 4);
  // One wait for the pointer test and one for publishing. After the second the outcome is in the
  // state, so an empty offer is a real answer and not an early look.
  ASSERT_TRUE(loop_.Until([&] { return waits_ == waits + 2; }));
  EXPECT_TRUE(Offered().empty());
  loop_.Sync([&] {
    // Lifts the pause in both copies: the loop thread decides by snapshot_, the commands by
    // state_.
    state_.Preferences.Selection.PausedUntil = 0;
    snapshot_ = state_.Preferences;
  });
  SelectAndRelease("keep this", 0, 4);
  ASSERT_TRUE(loop_.Until([&] { return controller_->BarOpen(); }));
  loop_.Sync([&] { err = controller_->DisableSelection("all"); });
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(state_.Preferences.Selection.Enabled);
  ASSERT_TRUE(loop_.Until([&] { return !controller_->BarOpen(); }));
}

}  // namespace
}  // namespace tovami::bootstrap
