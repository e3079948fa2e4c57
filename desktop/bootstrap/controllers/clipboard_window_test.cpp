// The history panel and the clipboard controller together in a real toolkit window: copies made
// in a GTK 3 program show as the window's list items over AT-SPI, and Enter pastes the chosen
// clip into the program's entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/controllers/clipboard_consent.h"
#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/bootstrap/controllers/test_images.h"
#include "desktop/bootstrap/controllers/test_loop.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/windows/history_target.h"
#include "desktop/ui/features/clipboard/card.h"
#include "desktop/ui/features/clipboard/history.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "platform/ui/gtk_host.h"
#include "platform/x11/x11_clipboard.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::GtkTarget;
using platform::desktop::testing::VirtualDesktop;
namespace tk = platform::ui;
namespace app = platform::app;

using tovami::testsupport::Eventually;

// The panel's actions go to the controller, as the App's will.
class PanelActions : public ui::runtime::testing::RecordingActions {
 public:
  // The controller is held as a reference to the fixture's unique_ptr, not as a plain pointer,
  // because actions_ is built with the fixture while the controller is made later in Start. Each
  // override looks it up when called, so an action may arrive only while controller_ is set.
  PanelActions(ui::runtime::State* s, std::unique_ptr<ClipboardController>& c) : RecordingActions(s), c_(c) {}
  void CloseClipboard() override { c_->CloseClipboard(); }
  void CopyClipboard(const std::string& id) override { c_->CopyClipboard(id); }
  void PasteClipboard(const std::string& id) override { c_->PasteClipboard(id); }
  void PinClipboard(const std::string& id, bool pinned) override { c_->PinClipboard(id, pinned); }
  void HoverClipboard(const std::string& id, ui::runtime::Rect anchor, int height) override {
    c_->HoverClipboard(id, anchor, height);
  }
  void RetryClipboard() override { c_->RetryClipboard(); }
  void ConfirmClipboardFiles() override { consent->ConfirmClipboardFiles(); }
  void DismissClipboardAccess() override { consent->DismissClipboardAccess(); }
  // Not owned. StartConsent sets it; in tests that call only Start it stays null, so the two
  // overrides above need StartConsent to have run.
  ClipboardConsent* consent = nullptr;

 private:
  std::unique_ptr<ClipboardController>& c_;
};

// One node of the tree, cut down to the three probe columns the tests compare.
struct A11y {
  std::string role, name, text;
};

// The accessible tree of a process, read by the AT-SPI probe (a client of its own).
std::vector<A11y> Dump(VirtualDesktop& vd, pid_t pid, const std::string& out) {
  // The shell is there for the redirect into a file. Its exit status is dropped: a failed run
  // leaves an empty or short file and so fewer nodes, which is why callers poll Dump instead of
  // trusting one reading. The paths sit in single quotes and must not contain one.
  vd.Run({"sh", "-c", std::string("'") + TOVAMI_ATSPI_PROBE + "' dump " + std::to_string(pid) + " > '" + out + "'"});
  std::ifstream in(out);
  std::vector<A11y> nodes;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t at = 0;
    // Splits by hand so that empty columns keep their place: "a\t\tb" gives "a", "" and "b". The
    // part after the last tab is pushed after the loop, so a line with six tabs yields seven
    // fields.
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    // Lines with fewer than seven columns are skipped, which also keeps the indexes up to 5 in
    // range.
    if (f.size() >= 7) nodes.push_back({f[1], f[2], f[5]});
  }
  return nodes;
}

// Names come out in the order of the dump, which lets a test check the order of the rows as well
// as their number.
std::vector<std::string> ListItems(const std::vector<A11y>& nodes) {
  std::vector<std::string> out;
  for (const A11y& n : nodes)
    if (n.role == "list item") out.push_back(n.name);
  return out;
}

// A desktop with a GTK target, our clipboard service, the sealed store in a temporary folder,
// and the controller on the toolkit's UI thread with the history panel as its window.
class ClipboardWindow : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
  // with members that were never set.
  void SetUp() override {
    vd_ = VirtualDesktop::Start(false);
    ASSERT_TRUE(vd_);
    win_ = vd_->Window({"entry:plain"});
    ASSERT_TRUE(win_);
    desktop_ = *platform::desktop::OpenDesktop();
    keyboard_ = std::move(*platform::desktop::Keyboard::Open());
    auto ours = platform::x11::X11Clipboard::Open();
    ASSERT_TRUE(ours);
    clipboard_ = std::move(*ours);
    data_ = platform::JoinPath(dir_.Path(), "data");
    ASSERT_FALSE(platform::MakePrivateDirs(data_));
    protection_ = platform::NewUserKeyProtection(platform::JoinPath(dir_.Path(), "protection/user.key"));
    // Set before any controller exists. Each test then copies state_.Preferences into snapshot_
    // before Drive, so the controller finds the same preferences through the state and through the
    // snapshot hook.
    state_.Preferences.Clipboard.Enabled = true;
    app::AppOptions o;
    o.DataDir = platform::JoinPath(dir_.Path(), "app");
    o.Executable = "/opt/tovami/tovami";
    o.RegisterScheme = false;
    auto created = app::Application::Create(o);
    ASSERT_TRUE(created) << support::MessageOf(created.error());
    app_ = std::move(*created);
    // As in the shell: closing the history or the confirmation, the only windows here, must
    // not end the program.
    app_->OnLastWindowClosed([] {});
    ui::features::testing::LoadResources();
    // Posted work changes state_ without touching a window; this redraw is what brings the change
    // to the screen. Either host may be null, as its window is open for only part of a test.
    app_->SetAfterPosts([this] {
      if (host_) host_->Redraw();
      if (consentHost_) consentHost_->Redraw();
    });
  }
  void TearDown() override {
    // The timers go first: a pending one would post to app_ on behalf of a controller that is
    // about to be destroyed.
    timers_.Stop();
    controller_.reset();  // joins its workers; the loop has ended
    // copier_ is -1 until a test spawns the image program. The guard matters, since kill with pid
    // -1 signals every process the caller may signal. The waitpid reaps the child.
    if (copier_ > 0) {
      ::kill(copier_, SIGTERM);
      ::waitpid(copier_, nullptr, 0);
    }
  }

  // Runs the steps beside the UI loop, then ends it.
  void Drive(const std::function<void()>& steps) {
    // The steps get their own thread because the test's thread is taken by app_->Run(). A failed
    // ASSERT in the steps returns from that lambda only, so the shutdown below still runs and the
    // loop ends. A failed ASSERT inside a helper such as Start returns from the helper alone, and
    // the steps go on after it.
    std::thread driver([&] {
      steps();
      // Order counts. The controller quits first, while the windows still exist; each host goes
      // before its window; consent_ goes after consentHost_, whose frames call it. Quit comes
      // last, once nothing is left to draw. The null checks cover tests that stopped early or
      // never opened a window.
      app_->RunOnMain([&] {
        if (controller_) controller_->Quit();
        host_.reset();
        if (window_) window_->Close();
        consentHost_.reset();
        if (consentWindow_) consentWindow_->Close();
        consent_.reset();
        app_->Quit();
      });
    });
    (void)app_->Run();
    // Destroying a thread that is still joinable terminates the program, so the join must come
    // before this function returns.
    driver.join();
  }
  // A key or click in a frame may close that frame's own window: the host is let go, and the
  // window closed, once the frame is over.
  void Retire(std::unique_ptr<tk::GtkHost> host, std::shared_ptr<app::Window> window) {
    // With nothing open, nothing is posted, so closing a second time does no harm.
    if (!host && !window) return;
    // The host moves into a shared_ptr so that the lambda can be copied, as std::function
    // requires; capturing a unique_ptr would make it move-only. The lambda is mutable so that it
    // can drop the host before closing the window.
    app_->Post([host = std::shared_ptr<tk::GtkHost>(std::move(host)), window]() mutable {
      host.reset();
      if (window) window->Close();
    });
  }
  // Reads or acts on UI-thread state from the driver thread. The result is a local filled through
  // a reference, so this relies on RunOnMain returning only after the function has run.
  bool OnMain(const std::function<bool()>& f) {
    bool out = false;
    app_->RunOnMain([&] { out = f(); });
    return out;
  }

  ClipboardHooks Hooks() {
    ClipboardHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { app_->Post(std::move(fn)); };
    // The timer does nothing but post: the work itself runs through app_->Post, like that of the
    // post hook, and never directly from timers_.
    h.postAfter = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      timers_.PostAfter(d, [this, fn = std::move(fn)] { app_->Post(fn); });
    };
    h.beginResource = [] {};
    h.endResource = [] {};
    // Returns a copy made under the lock, so a caller on another thread never sees preferences
    // half written by savePreferences.
    h.snapshot = [this] {
      std::lock_guard lock(snapMu_);
      return snapshot_;
    };
    // Updates both copies, state_ for the UI and snapshot_ for the snapshot hook. Nothing is
    // written to disk, and saving never fails here.
    h.savePreferences = [this](const application::Preferences& p) {
      state_.Preferences = p;
      std::lock_guard lock(snapMu_);
      snapshot_ = p;
      return true;
    };
    // Changes a copy, saves it, and only then reconfigures, so the controller gets the old values
    // as an argument while state_ already holds the new ones. If FilesEnabled goes from false to
    // true, previous says false and state_ says true. A change outside the Clipboard part skips
    // the reconfiguring. The save goes through the member hooks_ because the local h is gone by
    // the time this runs.
    h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) {
      auto previous = state_.Preferences;
      auto next = previous;
      mutate(next);
      hooks_.savePreferences(next);
      if (!(previous.Clipboard == next.Clipboard)) controller_->ConfigureClipboard(previous.Clipboard);
    };
    h.now = [] { return std::chrono::system_clock::now(); };
    h.clipboard = clipboard_;
    h.openStore = [this]() -> support::Result<std::shared_ptr<ports::ClipboardRepository>> {
      auto s = clipboardhistory::OpenWithKeyFile(data_, platform::JoinPath(dir_.Path(), "keys/clipboard-key"),
                                                 *protection_);
      if (!s) return support::Fail(s.error());
      return std::shared_ptr<ports::ClipboardRepository>(std::move(*s));
    };
    // A failed inspection, or something at that path other than a regular file, counts as no
    // store.
    h.storeExists = [this] {
      auto i = platform::Inspect(platform::JoinPath(data_, clipboardhistory::kFileName));
      return i && i->kind == platform::FileKind::kRegular;
    };
    // Only counted, so the paste test can check that Enter did not lead to the settings.
    h.openClipboardSettings = [this] { ++settingsOpened_; };
    // The panel is replaced on each opening, so nothing it kept from an earlier one carries over.
    // The closed callback is stored for closeHistoryWindow, the only place that runs it, and is
    // not tied to the window's own close event.
    h.openHistoryWindow = [this](const ScreenRect&, WindowSize size, std::function<void()> closed) {
      closed_ = std::move(closed);
      panel_ = {};
      app::WindowOptions w;
      w.Title = "Clipboard";
      w.Width = size.width;
      w.Height = size.height;
      window_ = app_->NewWindow(w);
      host_ = tk::GtkHost::Attach(window_->Native(), [this](tk::Frame& f) {
        const ui::theme::Tokens t = ui::theme::Apply(f);
        ui::clipboard::Render(panel_, f, state_, actions_, t);
      });
      window_->Show();
      return true;
    };
    // host_ and window_ are empty as soon as this runs, though the real closing waits for a later
    // post, so no further redraw reaches them. closed_ is emptied before it is called, so it runs
    // at most once per opening even if it leads back here.
    h.closeHistoryWindow = [this] {
      Retire(std::move(host_), std::exchange(window_, nullptr));
      if (auto c = std::exchange(closed_, nullptr)) c();
    };
    h.workArea = [](const ScreenRect&) { return ScreenRect{0, 0, 1024, 768}; };
    h.pointer = [] { return ScreenRect{300, 200, 0, 0}; };
    h.captureTarget = [this]() -> std::shared_ptr<clipboardos::Target> {
      return windows::HistoryTarget::Capture({desktop_, clipboard_, keyboard_, 0});
    };
    h.showPreviewWindow = [](const ScreenRect&, int, std::shared_ptr<const ui::runtime::Bitmap>, const domain::Clip&,
                             std::function<void()>) {};
    h.closePreviewWindow = [] {};
    h.tick = 50ms;
    return h;
  }
  // Call it from Drive's steps, where the UI loop runs to serve RunOnMain. hooks_ is filled before
  // the controller is built because updatePreferences reads it. The final wait keeps a test from
  // copying before the store is open and the first load is over.
  void Start() {
    Front(*win_);
    hooks_ = Hooks();
    app_->RunOnMain([&] { controller_ = std::make_unique<ClipboardController>(hooks_); });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return controller_->StoreOpen() && !state_.Clipboard.Busy; }); }));
  }
  // Waits twice: xdotool for its own view of the focus, then desktop_, the object the history
  // target is captured with, since the two need not see the change at the same moment.
  void Front(GtkTarget& w) {
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(w.Window())}), 0);
    ASSERT_TRUE(Eventually([&] { return desktop_->Foreground() == w.Window(); }));
  }
  // Copies like a user: select the entry's text and press Ctrl+C in the target.
  void CopyInTarget(const std::string& text) {
    // The text goes between quotes unescaped, so it must hold no quote or backslash. The selection
    // ends at size(), which counts bytes and matches the number of characters only for ASCII, such
    // as 12 for "copied words".
    ASSERT_EQ(win_->Ask("set plain \"" + text + "\""), "ok");
    ASSERT_TRUE(win_->Focus("plain"));
    ASSERT_EQ(win_->Ask("select plain 0 " + std::to_string(text.size())), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "key", "ctrl+c"}), 0);
  }
  std::string OnMainError() {
    std::string e;
    app_->RunOnMain([&] { e = state_.Clipboard.Error; });
    return e;
  }
  // Reports 0 while the list is busy, so waiting for a count also waits for the list to settle.
  std::size_t Items() {
    std::size_t n = 0;
    app_->RunOnMain([&] { n = state_.Clipboard.Busy ? 0 : state_.Clipboard.Items.size(); });
    return n;
  }
  // Opens the history for the focused target and waits for the panel's first frame.
  void OpenHistory() {
    app_->RunOnMain([&] { controller_->OpenClipboard(); });
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] { return controller_->HistoryOpen() && host_ && host_->Frames() > 0 && window_->Xid() != 0; });
    }));
  }

  // Members are destroyed from the bottom up: hosts before their windows, windows before app_, and
  // the virtual desktop last of all. Keep that order when adding one.
  std::unique_ptr<VirtualDesktop> vd_;
  std::unique_ptr<GtkTarget> win_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::shared_ptr<platform::desktop::Keyboard> keyboard_;
  std::shared_ptr<platform::ClipboardService> clipboard_;
  platform::testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<platform::KeyProtection> protection_;
  ui::runtime::State state_;
  // Guards snapshot_ only. state_ has no lock and, once the loop runs, is touched on the UI
  // thread.
  std::mutex snapMu_;
  application::Preferences snapshot_;
  int settingsOpened_ = 0;
  pid_t copier_ = -1;
  std::unique_ptr<app::Application> app_;
  testing::TestLoop timers_;
  ClipboardHooks hooks_;
  std::unique_ptr<ClipboardController> controller_;
  PanelActions actions_{&state_, controller_};
  ui::clipboard::Panel panel_;
  std::shared_ptr<app::Window> window_;
  std::unique_ptr<tk::GtkHost> host_;
  std::function<void()> closed_;
  std::unique_ptr<ClipboardConsent> consent_;
  std::shared_ptr<app::Window> consentWindow_;
  std::unique_ptr<tk::GtkHost> consentHost_;
};

// The confirmation window drawn by the settings card's block, run by the consent unit.
class ConsentWindow : public ClipboardWindow {
 protected:
  // Copies two functions out of hooks_, so Start must have filled it first; otherwise the consent
  // unit would get empty ones.
  ClipboardConsentHooks ConsentHooks() {
    ClipboardConsentHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { app_->Post(std::move(fn)); };
    // Claims success without registering anything, so in these tests keys reach the confirmation
    // only through its focused window.
    h.registerShortcut = [](const std::string&, std::function<void()>) { return true; };
    h.unregisterShortcut = [](const std::string&) {};
    h.savePreferences = hooks_.savePreferences;
    h.updatePreferences = hooks_.updatePreferences;
    h.configureClipboard = [this](const application::ClipboardPreferences& previous) {
      controller_->ConfigureClipboard(previous);
    };
    h.workAreaNearPointer = [] { return ScreenRect{0, 0, 1024, 768}; };
    // Here the closed callback is tied to the window's own close event, unlike in the history
    // window. The host is attached after the bounds are set.
    h.createConsentWindow = [this](const std::string& title, const ScreenRect& b, std::function<void()> closed) {
      app::WindowOptions w;
      w.Title = title;
      w.Width = b.width;
      w.Height = b.height;
      consentWindow_ = app_->NewWindow(w);
      consentWindow_->SetBounds({b.x, b.y, b.width, b.height});
      consentWindow_->OnClosed(std::move(closed));
      consentHost_ = tk::GtkHost::Attach(consentWindow_->Native(), [this](tk::Frame& f) {
        const ui::theme::Tokens t = ui::theme::Apply(f);
        // Feeds the height of the drawn block back to the consent unit, which can then fit the
        // window through setConsentWindowBounds. A frame that drew nothing reports no height.
        // consent_ is used unchecked, so it must outlive the host.
        if (const int height = ui::clipboard::Access(f, state_, actions_, t); height > 0) consent_->ReportHeight(height);
      });
    };
    h.consentWindowBounds = [this] {
      const app::Rect r = consentWindow_->Bounds();
      return ScreenRect{r.X, r.Y, r.W, r.H};
    };
    h.setConsentWindowBounds = [this](const ScreenRect& b) { consentWindow_->SetBounds({b.x, b.y, b.width, b.height}); };
    h.showConsentWindowInactive = [this] { consentWindow_->ShowInactive(); };
    h.focusConsentWindow = [this] { consentWindow_->Focus(); };
    h.closeConsentWindow = [this] { Retire(std::move(consentHost_), std::exchange(consentWindow_, nullptr)); };
    return h;
  }
  void StartConsent() {
    Start();
    app_->RunOnMain([&] {
      consent_ = std::make_unique<ClipboardConsent>(ConsentHooks());
      actions_.consent = consent_.get();
    });
  }
  // Opens the confirmation and waits until it is drawn at its own height.
  std::string OpenConsent() {
    // Asking for files only opens the confirmation; the preference itself stays off until it is
    // confirmed. Returns the confirm button's accessible name, or an empty string if it never
    // showed. EXPECT is used since ASSERT needs a function that returns void.
    app_->RunOnMain([&] { consent_->SetClipboardFilesEnabled(true); });
    std::string confirm;
    EXPECT_TRUE(Eventually([&] {
      return OnMain([&] {
        if (!consentHost_ || consentWindow_->Xid() == 0) return false;
        // The element belongs to the surface, so its name is copied here on the UI thread rather
        // than the pointer being kept.
        const tk::ElementInfo* e = consentHost_->Surface().FindKey("confirm-access");
        if (e) confirm = e->name;
        return e != nullptr && consentWindow_->Visible();
      });
    }));
    return confirm;
  }
};

TEST_F(ClipboardWindow, CopiesInAGtkProgramAreListedAndOurOwnWritesAreNot) {
  snapshot_ = state_.Preferences;
  Drive([&] {
    Start();
    CopyInTarget("copied words");
    ASSERT_TRUE(Eventually([&] { return Items() == 1; }));
    // A PNG copied by another GTK 3 program.
    const std::string png = testing::MakePng(platform::JoinPath(dir_.Path(), "copied.png"), 64, 32);
    ASSERT_FALSE(png.empty());
    // An X11 selection is served by the program that owns it, so the child stays in Gtk.main() for
    // the image to remain readable. TearDown ends it.
    copier_ = vd_->Spawn({TOVAMI_PYTHON, "-c",
                          "import sys, gi\n"
                          "gi.require_version('Gtk', '3.0')\n"
                          "from gi.repository import Gtk, Gdk, GdkPixbuf\n"
                          "c = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)\n"
                          "c.set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]))\n"
                          "Gtk.main()\n",
                          platform::JoinPath(dir_.Path(), "copied.png")});
    ASSERT_GT(copier_, 0);
    ASSERT_TRUE(Eventually([&] { return Items() == 2; }));
    ASSERT_TRUE(OnMain([&] { return state_.Clipboard.Items[0].Payload.Kind == domain::ClipKind::kImage; }));

    // Our own write is not recorded.
    ASSERT_TRUE(OnMain([&] { return controller_->CopyTranscript("our own words"); }));
    // Waits until the controller has observed the clipboard's latest revision. Without this, the
    // check for two rows could pass merely because our own write had not been noticed yet.
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        return controller_->ObservedRevision() == clipboard_->Revision() && !state_.Clipboard.Busy;
      });
    }));

    Front(*win_);
    ASSERT_TRUE(win_->Focus("plain"));
    OpenHistory();
    const std::string out = platform::JoinPath(dir_.Path(), "tree.txt");
    std::vector<std::string> items;
    // The panel lives in this very process, hence our own pid. The last reading stays in items,
    // and the ASSERT on its size guards the indexing that follows.
    EXPECT_TRUE(Eventually([&] { return (items = ListItems(Dump(*vd_, ::getpid(), out))).size() == 2; }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].empty());  // the image row, newest first
    EXPECT_NE(items[0], "our own words");
    EXPECT_EQ(items[1], "copied words");
  });
}

TEST_F(ClipboardWindow, EnterPastesTheSelectedClipIntoTheEntry) {
  snapshot_ = state_.Preferences;
  Drive([&] {
    Start();
    CopyInTarget("from history");
    ASSERT_TRUE(Eventually([&] { return Items() == 1; }));
    // Empties the entry after the copy. Otherwise "from history" would still be there from
    // CopyInTarget, and the check below would pass without any paste.
    ASSERT_EQ(win_->Ask("set plain \"\""), "ok");

    Front(*win_);
    ASSERT_TRUE(win_->Focus("plain"));
    OpenHistory();
    ASSERT_TRUE(OnMain([&] { return !state_.Clipboard.CopyOnly; }));
    std::uint64_t xid = 0;
    app_->RunOnMain([&] { xid = window_->Xid(); });
    // The key press goes to the focused window, so focus moves from the target to the panel first.
    // The paste then has to find its way back to the target captured when the history opened.
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}), 0);
    ASSERT_TRUE(Eventually([&] { return desktop_->Foreground() == xid; }));
    ASSERT_EQ(vd_->Run({"xdotool", "key", "Return"}), 0);

    // The entry's text, read over AT-SPI.
    const std::string out = platform::JoinPath(dir_.Path(), "target.txt");
    const auto pasted = [&] {
      // Reads the target program's tree and not ours, so the panel's own row with the same words
      // cannot count as a paste.
      for (const A11y& n : Dump(*vd_, win_->Pid(), out))
        if (n.role == "text" && n.text == "from history") return true;
      return false;
    };
    EXPECT_TRUE(Eventually(pasted));
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return !controller_->HistoryOpen(); }); }));
    // The error is read only after delivery has ended, so a failure late in the paste is not
    // missed.
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return !controller_->Delivering(); }); }));
    EXPECT_EQ(OnMainError(), "");
    EXPECT_EQ(settingsOpened_, 0);
  });
}

TEST_F(ConsentWindow, FilesAreRecordedOnlyAfterTheConfirmationIsPressed) {
  snapshot_ = state_.Preferences;
  Drive([&] {
    StartConsent();
    // Escape in the confirmation dismisses it and leaves files off.
    OpenConsent();
    std::uint64_t xid = 0;
    app_->RunOnMain([&] { xid = consentWindow_->Xid(); });
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}), 0);
    ASSERT_EQ(vd_->Run({"xdotool", "key", "Escape"}), 0);
    // consentWindow_ becomes null as soon as the close hook hands it to Retire, so this also shows
    // that the consent unit asked for the window to be closed.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return !consent_->ConsentOpen() && !consentWindow_; }); }));
    EXPECT_TRUE(OnMain([&] { return !state_.Preferences.Clipboard.FilesEnabled && !state_.Clipboard.FileConfirmation; }));

    // Pressed over AT-SPI, the confirmation turns file recording on.
    const std::string confirm = OpenConsent();
    ASSERT_FALSE(confirm.empty());
    // With the window open and nothing pressed yet, the request is pending and the preference
    // still off.
    EXPECT_TRUE(OnMain([&] { return state_.Clipboard.FileConfirmation && !state_.Preferences.Clipboard.FilesEnabled; }));
    // The button is found by the name OpenConsent read from the drawn surface, so the test holds
    // no fixed label. That name goes into single quotes and must not contain one.
    const std::string probe = std::string("'") + TOVAMI_ATSPI_PROBE + "' click " + std::to_string(::getpid()) + " '" +
                              confirm + "'";
    ASSERT_EQ(vd_->Run({"sh", "-c", probe}), 0);
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return state_.Preferences.Clipboard.FilesEnabled; }); }));
    // Checked once, without polling: by the time the UI thread shows the preference on, the
    // confirmation must already be gone and no error left.
    EXPECT_TRUE(OnMain([&] {
      return !consent_->ConsentOpen() && !consentWindow_ && !state_.Clipboard.FileConfirmation &&
             state_.Clipboard.Error.empty();
    }));
  });
}

}  // namespace
}  // namespace tovami::bootstrap
