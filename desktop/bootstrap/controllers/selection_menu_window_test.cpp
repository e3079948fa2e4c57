// The selection menu's bar in a real window, offered by the selection controller for a real
// selection in a GTK text view of another process. This thread is the UI thread: it pumps GTK
// and runs what the controller posts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/controllers/selection_controller.h"
#include "desktop/infrastructure/windows/selection.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/runtime/testing/idle_actions.h"
#include "desktop/ui/shared/typography/typography.h"
#include "desktop/ui/widgets/selectionmenu/menu.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/ui/gtk_host.h"
#include "platform/ui/testing/test_window.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

namespace tk = platform::ui;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;

// Runs the command through the shell and gives back its standard output, trailing newline
// included. The exit status is dropped, so a command that fails or can't be started looks like one
// that printed nothing; callers check for an empty result.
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

// Carries the menu's copy button to the real controller; the other actions keep what IdleActions
// gives them. The pointer is set only at the end of SetUp, so no copy may be asked for before
// that.
struct MenuActions : ui::runtime::testing::IdleActions {
  SelectionController* controller = nullptr;
  support::Err CopySelection() override { return controller->CopySelection(); }
};

// Ties three parties together: the GTK target process holds the selection, the controller reads it
// through the hooks, and the menu draws state_ into bar_. Until closes the circle by passing the
// menu's wishes back to the controller. The bar window exists from SetUp on; barOpen_ alone tells
// whether the controller considers it open.
class SelectionBarWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start(false);
    ASSERT_TRUE(vd_);
    ASSERT_TRUE(tk::InitGtk());
    ASSERT_EQ(ui::icons::Load(), nullptr);
    ASSERT_EQ(ui::typography::Register(), nullptr);
    target_ = vd_->Window({"view:doc", "password:pin"});
    ASSERT_TRUE(target_);
    desktop_ = *platform::desktop::OpenDesktop();

    // Each drawn frame leaves its time and the open key in frames_, from which the hover test
    // measures the delay.
    bar_ = tk::GtkHost::Window("selection bar", 400, 37, [this](tk::Frame& f) {
      menu_.Render(f, {&state_, &actions_});
      frames_.push_back({f.Time(), menu_.open});
    });
    // The search below runs once, so the window must be up and drawn before it.
    ASSERT_TRUE(tk::testing::PumpUntil([&] { return bar_->Frames() > 0; }));
    // Where the server put it (no window manager).
    std::istringstream geo(Output("xdotool search --name '^selection bar$' getwindowgeometry --shell"));
    for (std::string line; std::getline(geo, line);) {
      // The output has one NAME=value per line; the prefix is cut by its length, so "X=12" gives
      // 12.
      if (line.rfind("WINDOW=", 0) == 0) barWindow_ = line.substr(7);
      if (line.rfind("X=", 0) == 0) barAt_.x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) barAt_.y = std::stoi(line.substr(2));
    }
    ASSERT_FALSE(barWindow_.empty());
    barAt_.width = 400;
    barAt_.height = 37;

    auto& sel = state_.Preferences.Selection;
    sel.Enabled = true;
    // One client only, so that the bar has the "client-claude" element the tests look for.
    for (auto& c : sel.Clients) c.Enabled = c.ID == "claude";
    SelectionHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { Post(std::move(fn)); };
    // For callers on other threads: the UI thread would wait here for a queue that only it drains.
    h.postWait = [this](std::function<void()> fn) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      Post([&] {
        fn();
        // Notifying under the lock keeps the waiter from returning, and so destroying cv, while
        // notify_all still uses it.
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock l(m);
      return tovami::testsupport::WaitFor(cv, l, [&] { return done; });
    };
    // Hands out the copy made below, not state_, which belongs to the UI thread.
    h.preferences = [this] {
      std::lock_guard lock(mu_);
      return snapshot_;
    };
    h.startWatch = [](std::function<void()> cb) { return windows::StartSelectionWatch(std::move(cb)); };
    h.stopWatch = [] { windows::StopSelectionWatch(); };
    h.readSelection = [this]() -> support::Result<SelectedRead> {
      auto r = windows::ReadSelectedText(*desktop_);
      if (!r) return support::Fail(r.error());
      return SelectedRead{r->text, r->secure};
    };
    h.selectionAnchor = [this] {
      auto a = windows::SelectedTextAnchor(*desktop_);
      return ScreenRect{int(a.x), int(a.y), int(a.width), int(a.height)};
    };
    h.selectionAnchorKnown = [this] { return windows::SelectedTextAnchor(*desktop_).ok; };
    // Answers from the last Move or Click and doesn't ask the server, so tests must move the
    // pointer through those.
    h.cursor = [this] {
      std::lock_guard lock(mu_);
      return pointer_;
    };
    // The anchor is ignored because the window is already up; barBounds reports where it really
    // stands.
    h.createBar = [this](const ScreenRect&, int, std::function<void()>) { barOpen_ = true; };
    h.barVisible = [this] { return barOpen_; };
    h.barBounds = [this] { return barAt_; };
    h.closeBar = [this] { barOpen_ = false; };
    // The id is the index in popups_, so the first popup gets 0. Without realPopups_ only the key
    // is recorded, and the bounds, repaint and close hooks find no window: the bounds are then an
    // empty rectangle and the other two do nothing.
    h.createPopup = [this](const PopupRequest& p, const ScreenRect& anchor, std::function<bool()>,
                           std::function<void()>) {
      popups_.push_back(p.Key);
      if (realPopups_) OpenPopup(p, anchor);
      return int(popups_.size()) - 1;
    };
    h.popupBounds = [this](int id) {
      const auto it = windows_.find(id);
      return it == windows_.end() ? ScreenRect{} : it->second->at;
    };
    h.repaintPopup = [this](int id) {
      if (const auto it = windows_.find(id); it != windows_.end()) it->second->host->Redraw();
    };
    h.closePopup = [this](int id) {
      // Let go outside the popup's own frame.
      if (const auto it = windows_.find(id); it != windows_.end()) {
        closedWindows_.push_back(std::move(it->second));
        windows_.erase(it);
      }
    };
    h.copyTranscript = [this](const std::string& text) {
      copied_ = text;
      return copyWorks_;
    };
    // Taken after the edits to the preferences and before the controller exists, so its hooks
    // never see it change.
    snapshot_ = state_.Preferences;
    controller_ = std::make_unique<SelectionController>(h);
    actions_.controller = controller_.get();
    controller_->SyncSelectionWatch(false, true);
  }
  // Also runs when an assertion in SetUp failed, when there may be no controller yet.
  void TearDown() override {
    if (controller_) controller_->SyncSelectionWatch(true, false);
    windows::StopSelectionWatch();
    // The controller's loop may still wait on a post: keep serving until it ended.
    std::atomic<bool> ended{false};
    // The controller is destroyed on a thread of its own, since its end may wait for a posted step
    // that this thread has to run. Resetting it here directly could block for good.
    std::thread end([&] {
      controller_.reset();
      ended = true;
    });
    tk::testing::PumpUntil([&] {
      Drain();
      return ended.load();
    });
    end.join();
    queue_.clear();
    windows_.clear();
    closedWindows_.clear();
    bar_.reset();
  }

  // A popup window of its own, placed "bottom-start" of the anchor with a gap of 4 as the
  // shell places it (there is no window manager to do it).
  struct PopupWindow {
    ui::selectionmenu::Surface surface;
    bool finished = false;
    ScreenRect at;
    std::string xid;
    std::unique_ptr<tk::GtkHost> host;
  };
  void OpenPopup(const PopupRequest& p, const ScreenRect& anchor) {
    auto w = std::make_unique<PopupWindow>();
    w->surface.Key = p.Key;
    // With the anchor at y 100 and 37 high, the popup starts at y 141, its left edge level with
    // the anchor's.
    w->at = {anchor.x, anchor.y + anchor.height + 4, p.Width, p.Height};
    // Stays valid after w moves into windows_: the move hands over ownership and leaves the object
    // where it is.
    PopupWindow* raw = w.get();
    const std::string title = "selection popup " + p.Key;
    w->host = tk::GtkHost::Window(title, p.Width, p.Height, [this, raw](tk::Frame& f) {
      if (menu_.RenderPopup(f, {&state_, &actions_}, raw->surface)) raw->finished = true;
    });
    // The window appears on the server only after GTK has been pumped, hence the repeated search.
    // A failed assertion leaves just this function, with no entry in windows_.
    ASSERT_TRUE(tk::testing::PumpUntil([&] {
      raw->xid = Output("xdotool search --name '^" + title + "$' | head -n 1");
      return !raw->xid.empty();
    }));
    raw->xid.erase(raw->xid.find_last_not_of("\n") + 1);
    ASSERT_EQ(vd_->Run({"xdotool", "windowmove", "--sync", raw->xid, std::to_string(w->at.x), std::to_string(w->at.y)}), 0);
    // createPopup has already added the key, so this is the same id that it returns.
    windows_[int(popups_.size()) - 1] = std::move(w);
  }
  // Null when no open window has the key. The pointer lasts until the pass of Until after the
  // popup is closed.
  PopupWindow* Popup(const std::string& key) {
    for (auto& [id, w] : windows_)
      if (w->surface.Key == key) return w.get();
    return nullptr;
  }

  // May be called from any thread; the step runs in a later Drain on the UI thread.
  void Post(std::function<void()> fn) {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(fn));
  }
  // Each step runs with the queue unlocked, so it can post again without a deadlock, and what it
  // posts runs in this same drain. The redraw lets the bar show what the step changed.
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(queueMu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      bar_->Redraw();
    }
  }
  // Pumps the UI thread, handing the menu's wishes to the controller as the shell does.
  bool Until(const std::function<bool()>& done) {
    // The order matters: closed popups are destroyed here, outside their own frames, then posted
    // steps update the state, then the controller gets the menu's width, wanted popup and
    // revision, and only then is the condition tested.
    return tk::testing::PumpUntil([&] {
      closedWindows_.clear();
      Drain();
      if (barOpen_) controller_->SyncSelection(menu_.Width(), Wanted(), std::uint64_t(menu_.Revision()));
      return done();
    });
  }
  // The values go in by position, so their order must follow PopupRequest's.
  PopupRequest Wanted() const {
    const auto& w = menu_.want;
    return {w.Key, w.Anchor.X, w.Anchor.Y, w.Anchor.W, w.Anchor.H, w.End, w.Width, w.Height, w.Focusable};
  }
  // pointer_ is set before the server's pointer moves, so a hook called because of the move
  // already reads the new place.
  void Move(int x, int y) {
    {
      std::lock_guard lock(mu_);
      pointer_ = {x, y, 0, 0};
    }
    tk::testing::PointerTo({float(x), float(y)});
  }
  void Click(int x, int y) {
    Move(x, y);
    tk::testing::PointerButton(true);
    tk::testing::PointerButton(false);
  }
  // Selects in the text view and releases the left button away from the menu.
  void Offer(const std::string& text, int start, int end) {
    ASSERT_EQ(target_->Ask("set doc \"" + text + "\""), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(target_->Window())}), 0);
    ASSERT_TRUE(target_->Focus("doc"));
    ASSERT_EQ(target_->Ask("select doc " + std::to_string(start) + " " + std::to_string(end)), "ok");
    Click(900, 700);
    // The end is exclusive: 5 to 10 of "pick these words" is "these". Waiting for the drawn copy
    // button too matters, because the state changes a frame before the bar shows it and Centre
    // needs the element.
    ASSERT_TRUE(Until([&] { return barOpen_ && state_.Selection.Text == text.substr(std::size_t(start), std::size_t(end - start)) && bar_->Surface().FindKey("action-copy"); }))
        << state_.Selection.Text << " " << state_.Selection.Actions.size() << " " << Keys() << bar_->Frames();
  }
  std::string Keys() {
    std::string k;
    for (const auto& e : bar_->Surface().Elements()) k += e.key + " ";
    return k;
  }
  // The centre of a bar element on screen.
  tk::Point Centre(std::string_view key) {
    const auto* e = bar_->Surface().FindKey(key);
    EXPECT_NE(e, nullptr) << key;
    if (!e) return {};
    // Element bounds are relative to the window, so its place on screen is added: a window at x 10
    // with an element at 40, 30 wide, gives 65.
    return {float(barAt_.x) + e->bounds.x + e->bounds.w / 2, float(barAt_.y) + e->bounds.y + e->bounds.h / 2};
  }

  struct Seen {
    double time;
    std::string open;
  };
  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> target_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::unique_ptr<tk::GtkHost> bar_;
  std::string barWindow_;
  ScreenRect barAt_;
  ui::runtime::State state_;
  MenuActions actions_;
  ui::selectionmenu::Menu menu_;
  std::vector<Seen> frames_;
  // mu_ guards snapshot_ and pointer_, which the hooks read from the controller's side; queueMu_
  // guards queue_.
  std::mutex mu_, queueMu_;
  std::deque<std::function<void()>> queue_;
  application::Preferences snapshot_;
  ScreenRect pointer_;
  bool barOpen_ = false;
  bool copyWorks_ = true;
  bool realPopups_ = false;
  std::map<int, std::unique_ptr<PopupWindow>> windows_;
  std::vector<std::unique_ptr<PopupWindow>> closedWindows_;
  std::string copied_;
  std::vector<std::string> popups_;
  std::unique_ptr<SelectionController> controller_;
};

TEST_F(SelectionBarWindow, HoverIntentOpensAfter120msAndEscapeShuts) {
  Offer("pick these words", 5, 10);
  const tk::Point claude = Centre("client-claude");
  const std::size_t before = frames_.size();
  Move(int(claude.x), int(claude.y));
  ASSERT_TRUE(Until([&] { return menu_.open == "client-claude"; }));
  // The first frame after the pointer arrived starts the intent; no frame opens before 120 ms.
  ASSERT_GT(frames_.size(), before + 1);
  const double start = frames_[before].time;
  std::size_t opened = before;
  while (frames_[opened].open.empty()) ++opened;
  // Times are in seconds; the small allowance covers rounding in the subtraction.
  EXPECT_GE(frames_[opened].time - start, 0.12 - 1e-6);
  for (std::size_t i = before; i < opened; ++i) EXPECT_EQ(frames_[i].open, "") << frames_[i].time - start;
  ASSERT_TRUE(Until([&] { return !popups_.empty(); }));
  EXPECT_EQ(popups_.back(), "client-claude");

  // Escape on the bar, from the keyboard of the server.
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", barWindow_}), 0);
  ASSERT_TRUE(bar_->Surface().Focus(bar_->Surface().FindKey("client-claude")->id));
  ASSERT_EQ(vd_->Run({"xdotool", "key", "Escape"}), 0);
  // The pointer still rests on the button, so it is the key that shuts the popup, not the pointer
  // leaving.
  ASSERT_TRUE(Until([&] { return menu_.open.empty(); }));
  EXPECT_EQ(menu_.spent, "client-claude");
}

TEST_F(SelectionBarWindow, AFailingCopyAndASecureFieldShowTheirNotices) {
  Offer("copy me now", 0, 7);
  // The hook still records the text but reports failure, so the right text and the notice can both
  // be checked.
  copyWorks_ = false;
  const tk::Point copy = Centre("action-copy");
  Click(int(copy.x), int(copy.y));
  ASSERT_TRUE(Until([&] { return menu_.failure == "SelectionFailed"; })) << menu_.failure;
  EXPECT_EQ(copied_, "copy me");
  ASSERT_TRUE(Until([&] { return !popups_.empty() && popups_.back() == "notice:SelectionFailed"; }));

  // The focus moves to a password field with a selection: the copy is refused there.
  copyWorks_ = true;
  // Cleared so that the empty value below proves no text reached the copy hook, not even the "sec"
  // selected in the field.
  copied_.clear();
  ASSERT_EQ(target_->Ask("set pin \"secret\""), "ok");
  ASSERT_TRUE(target_->Focus("pin"));
  ASSERT_EQ(target_->Ask("select pin 0 3"), "ok");
  Click(int(copy.x), int(copy.y));
  ASSERT_TRUE(Until([&] { return menu_.failure == "FailSecureTitle"; })) << menu_.failure;
  EXPECT_EQ(copied_, "");
  ASSERT_TRUE(Until([&] { return !popups_.empty() && popups_.back() == "notice:FailSecureTitle"; }));
}

TEST_F(SelectionBarWindow, UpAndDownInTheAssistantPopupMoveTheChoiceWithinItsRows) {
  // Read when a popup is created, so it has to be set before the hover.
  realPopups_ = true;
  Offer("pick these words", 5, 10);
  const tk::Point claude = Centre("client-claude");
  Move(int(claude.x), int(claude.y));
  ASSERT_TRUE(Until([&] { return Popup("client-claude") != nullptr; }));
  PopupWindow& popup = *Popup("client-claude");
  // The rows the choice moves over: the prompts, in their order.
  std::vector<std::string> rows;
  for (const auto& a : menu_.Prepared().prompts) rows.push_back("action-client-claude-" + a.ID);
  ASSERT_GE(rows.size(), 2u);
  // Both must agree: the menu's own index and the keyboard focus in the drawn popup.
  const auto at = [&](int row) {
    const tk::ElementInfo* e = popup.host->Surface().FindKey(rows[std::size_t(row)]);
    return menu_.highlight == row && e != nullptr && e->focused;
  };
  // Returns once the keys are sent, not once the popup has handled them, so an Until has to
  // follow.
  const auto keys = [&](std::initializer_list<const char*> names) {
    for (const char* k : names) ASSERT_EQ(vd_->Run({"xdotool", "key", k}), 0);
  };
  // The first prompt holds the choice once the popup has drawn its rows.
  ASSERT_TRUE(Until([&] { return popup.host->Draws() > 0; }));
  ASSERT_TRUE(Until([&] { return at(0); }));

  // The arrow keys from the keyboard of the server, into the popup window: Up at the first row
  // stays there, so one Down reaches the second.
  ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", popup.xid}), 0);
  // Were Up to wrap round, three rows would go 0, 2, 0 and the wait for row 1 would fail.
  keys({"Up", "Down"});
  ASSERT_TRUE(Until([&] { return at(1); })) << menu_.highlight;
  // Down past the last prompt stays on it; Up then moves one back.
  const int last = int(rows.size()) - 1;
  // Presses Down once more than needed: with three rows last is 2, so from row 1 the first press
  // reaches row 2 and the second must stay there.
  for (int i = 1; i <= last; ++i) keys({"Down"});
  // On the last row first: with three rows the row before it is the one the choice started on.
  ASSERT_TRUE(Until([&] { return at(last); })) << menu_.highlight;
  keys({"Up"});
  ASSERT_TRUE(Until([&] { return at(last - 1); })) << menu_.highlight;
  EXPECT_EQ(menu_.open, "client-claude");
}

}  // namespace
}  // namespace tovami::bootstrap
