// The toolkit first: X11's macros (None, Status) would clash with its names.
#include "platform/ui/gtk_host.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/support/json.h"
#include "platform/app/app.h"
#include "platform/app/desktop_entry.h"
#include "platform/app/instance.h"
#include "platform/app/native.h"
#include "platform/desktop/overlay.h"
#include "platform/desktop/x11_errors.h"
#include "platform/ipc/unix_socket.h"
#include "platform/stored_files.h"
#include "platform/url_launch.h"

namespace tovami::platform::app {
namespace {

class GtkApp;
// Set by Application::Create before Init and cleared by the destructor; the callbacks that get no
// object of ours, such as the X error handlers, reach the application through it.
GtkApp* g_app = nullptr;

std::string ProgramPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

void Log(const std::string& line) { std::fprintf(stderr, "tovami: %s\n", line.c_str()); }

// A view may close its own window, or quit, from inside its frame: a host released then goes
// once the frame is over (or when the loop ends), not under the frame that is running.
std::vector<std::unique_ptr<ui::GtkHost>>& LateHosts() {
  static std::vector<std::unique_ptr<ui::GtkHost>> hosts;
  return hosts;
}

void FreeLateHosts() {
  // The list is taken out first, so a host whose release puts another one on the list does not
  // disturb this loop. Hosts still in a frame go back for a later call; the rest are freed when
  // `hosts` leaves scope.
  auto hosts = std::move(LateHosts());
  LateHosts().clear();
  for (auto& h : hosts)
    if (h && h->Building()) LateHosts().push_back(std::move(h));
}

// The caller's pointer is null afterwards on both paths, whether the host was freed at once or
// moved to the late list.
void ReleaseHost(std::unique_ptr<ui::GtkHost>& host) {
  if (!host) return;
  if (!host->Building()) {
    host.reset();
    return;
  }
  // One idle source serves the whole list, so it is added only for the first entry.
  if (LateHosts().empty())
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer) -> gboolean {
          FreeLateHosts();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  LateHosts().push_back(std::move(host));
}

class GtkAppWindow;

// The application object: it owns the main loop, the windows and the listeners, which belong to
// the UI thread. Other threads come in through Post, RunOnMain or Quit, and the queue behind these
// is guarded by mu_.
class GtkApp final : public Application {
 public:
  explicit GtkApp(AppOptions options);
  ~GtkApp() override;
  Err Init();

  const std::vector<std::string>& Args() const override { return args_; }
  bool LaunchedAtLogin() const override { return at_login_; }
  Result<bool> RequestSingleInstance() override;
  Err Run() override;
  bool Quit() override;
  bool OnUIThread() const override { return std::this_thread::get_id() == ui_thread_; }
  void Post(std::function<void()> fn) override;
  bool RunOnMain(std::function<void()> fn) override;
  void SetAfterPosts(std::function<void()> fn) override { after_posts_ = std::move(fn); }

  void OnReady(std::function<void()> fn) override { ready_.push_back(std::move(fn)); }
  void OnBeforeQuit(std::function<bool()> fn) override { before_quit_.push_back(std::move(fn)); }
  void OnWillQuit(std::function<bool()> fn) override { will_quit_.push_back(std::move(fn)); }
  void OnQuit(std::function<void()> fn) override { quit_.push_back(std::move(fn)); }
  void OnLastWindowClosed(std::function<void()> fn) override { last_closed_.push_back(std::move(fn)); }
  void OnSecondLaunch(std::function<void(const std::vector<std::string>&, const std::string&)> fn) override {
    second_.push_back(std::move(fn));
  }
  void OnActivated(std::function<void(bool)> fn) override { activated_.push_back(std::move(fn)); }
  void OnOpenURL(std::function<void(const std::string&)> fn) override { open_url_.push_back(std::move(fn)); }
  void OnPower(std::function<void(const std::string&)> fn) override { power_.push_back(std::move(fn)); }
  void SetActivationPolicy(const std::string& policy) override { policy_ = policy; }
  void Activate() override;

  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override;
  std::shared_ptr<Window> NewFlyout(const FlyoutOptions& options) override;
  void PlaceFlyoutAgain(const std::shared_ptr<Window>& flyout, int width, int height) override;
  std::vector<std::shared_ptr<Window>> Windows() const override;

  std::vector<Monitor> Monitors() override;
  Monitor NearestMonitor(Point p) override;
  Point Cursor() override;
  Rect TrayBounds() override;
  bool TrayPlaceKnown() override;
  void SetTrayPoint(Point p) override {
    tray_point_ = p;
    has_tray_point_ = true;
  }

  Err SetLaunchAtLogin(bool on) override { return SetAutostart(exe_, options_.Name, on); }
  bool LaunchAtLoginEnabled() const override { return AutostartEnabled(options_.Name); }
  void SaveDialog(const std::string& title, const std::string& suggested_name,
                  std::function<void(const std::string&)> done) override;
  void SaveFileDialog(const SaveDialogOptions& options, std::function<void(const std::string&)> done) override;
  Err ShowInFolder(const std::string& path) override;

  // From the windows.
  void WindowGone(GtkAppWindow* w);
  void SaveState(const std::string& key, const support::Json& value);
  const support::Json* StateOf(const std::string& key) const;
  // The lost display's end, on the UI thread: the final quit listeners, once, then the exit
  // with kLostDisplayExitStatus. Within the listeners it waits for them to finish.
  void EndForLostDisplay();

 private:
  // One thread blocked in RunOnMain. `done` ends the wait; `ran` tells whether the function was
  // run or the loop ended first.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ran = false;
  };
  static gboolean Drain(gpointer self);
  void Dispatch(const Launch& launch, bool second);
  void EndLoop();
  void FinalQuit();
  [[noreturn]] static void ExitLost();
  void SubscribePower();
  Rect FlyoutRect(GtkAppWindow& w, int width, int height);

  AppOptions options_;
  std::vector<std::string> args_;
  bool at_login_ = false;
  std::string exe_;
  std::thread::id ui_thread_;
  GMainLoop* loop_ = nullptr;

  // Guards queue_, scheduled_, ended_ and waits_ across threads. It is not held while a posted
  // function runs, so such a function may post again.
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  // True while a Drain source is in the main context, which keeps it to one source at a time.
  bool scheduled_ = false;
  // Set once by EndLoop and not reset: from then on posts are dropped and RunOnMain returns false.
  bool ended_ = false;
  // Callers of RunOnMain whose function has not started yet; EndLoop releases these as not run.
  std::vector<std::shared_ptr<Wait>> waits_;
  std::function<void()> after_posts_;

  std::vector<std::function<void()>> ready_, quit_, last_closed_;
  std::vector<std::function<bool()>> before_quit_, will_quit_;
  std::vector<std::function<void(const std::vector<std::string>&, const std::string&)>> second_;
  std::vector<std::function<void(bool)>> activated_;
  std::vector<std::function<void(const std::string&)>> open_url_;
  std::vector<std::function<void(const std::string&)>> power_;
  std::string policy_ = "regular";
  // True from the start of Quit until a listener vetoes it; after a completed quit it stays true.
  // It blocks a nested Quit and silences the last-window handling.
  bool quitting_ = false;
  std::atomic<bool> final_done_{false};
  // UI thread only: the final quit listeners are running; the display went away.
  bool in_final_ = false;
  bool display_lost_ = false;

  std::vector<std::shared_ptr<GtkAppWindow>> windows_;
  // Window states by state key, the in-memory form of windows.json.
  support::Json states_ = support::Json::object();
  Point tray_point_;
  bool has_tray_point_ = false;

  std::unique_ptr<InstanceServer> instance_;
  GDBusConnection* system_bus_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  // Each id is kept with its bus, since unsubscribing needs both.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
};

// A top-level GTK window. It must be held by a shared_ptr, because Close and OnFocusOut call
// shared_from_this. A null w_ means closed, and the methods that touch the widget check for it
// first, so a caller may keep the object after the window is gone.
class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(GtkApp* app, WindowOptions options) : app_(app), options_(std::move(options)) {}
  void Build();

  void Show() override;
  void ShowInactive() override;
  void Hide() override {
    if (w_) gtk_widget_hide(w_);
  }
  void Focus() override;
  bool Close() override;
  bool Closed() const override { return w_ == nullptr; }
  bool Visible() const override { return w_ && gtk_widget_get_visible(w_); }
  void SetTitle(const std::string& title) override {
    options_.Title = title;
    if (w_) gtk_window_set_title(GTK_WINDOW(w_), title.c_str());
  }
  std::string Title() const override { return options_.Title; }
  void SetBounds(Rect r) override;
  void SetSize(int width, int height) override;
  Rect Bounds() const override;
  void SetClickThrough(bool on) override {
    options_.ClickThrough = on;
    ApplyInputShape();
  }
  void OnCloseRequest(std::function<bool()> l) override { requests_.push_back(std::move(l)); }
  void OnClosed(std::function<void()> l) override { closed_.push_back(std::move(l)); }
  std::uint64_t Xid() override;
  void* Native() override { return w_; }
  void SetPlaceholderText(const std::string& text) override;
  void Mount(ui::View view) override;
  void Redraw() override {
    if (host_) host_->Refresh();
  }
  ui::Surface* Content() override { return host_ ? &host_->Surface() : nullptr; }

  const WindowOptions& Options() const { return options_; }
  FlyoutOptions flyout;
  bool is_flyout = false;
  // Stores position and size under the state key.
  void SaveState();
  // The application's teardown path: unlike Close it asks no listener, saves no state and leaves
  // destroying the widget to the caller.
  void Destroyed() {
    ReleaseHost(host_);
    w_ = nullptr;
  }

 private:
  void ApplyInputShape();
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self);
  static void OnRealize(GtkWidget*, gpointer self);

  GtkApp* app_;
  WindowOptions options_;
  GtkWidget* w_ = nullptr;
  // Set once the close requests have agreed, so a Close called from inside the teardown does not
  // start a second one.
  bool closing_ = false;
  bool placed_ = false;
  // The last bounds asked for. Bounds() reports them while the window is not yet mapped and
  // SetBounds has been called (placed_).
  Rect wanted_;
  std::vector<std::function<bool()>> requests_;
  std::vector<std::function<void()>> closed_;
  std::unique_ptr<ui::GtkHost> host_;
};

// ---- windows ----

void GtkAppWindow::Build() {
  w_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w_);
  gtk_window_set_title(win, options_.Title.c_str());
  if (!options_.ClassName.empty()) {
    // Set before the window is realized; GTK has no other call for a window's own class.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(win, g_get_prgname() ? g_get_prgname() : "tovami", options_.ClassName.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_default_size(win, options_.Width, options_.Height);
  if (options_.MinWidth > 0 || options_.MinHeight > 0)
    gtk_widget_set_size_request(w_, options_.MinWidth, options_.MinHeight);
  // GTK shrinks a window that cannot be resized to what its content requests, so the full size is
  // set as the request.
  if (!options_.Resizable) {
    gtk_widget_set_size_request(w_, options_.Width, options_.Height);
    gtk_window_set_resizable(win, FALSE);
  }
  // Overlays and flyouts are frameless, on top and off the taskbar whatever the options say.
  const bool overlay = options_.Kind == WindowKind::kOverlay, fly = options_.Kind == WindowKind::kFlyout;
  if (options_.Frameless || overlay || fly) gtk_window_set_decorated(win, FALSE);
  if (options_.AlwaysOnTop || overlay || fly) gtk_window_set_keep_above(win, TRUE);
  if (options_.SkipTaskbar || overlay || fly) {
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  if (options_.AllDesktops) gtk_window_stick(win);
  if (overlay) {
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  } else if (fly) {
    gtk_window_set_type_hint(win, options_.Focusable ? GDK_WINDOW_TYPE_HINT_DIALOG : GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  }
  // An overlay takes no focus even if its options call it focusable.
  if (!options_.Focusable || overlay) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  int width = options_.Width, height = options_.Height;
  bool placed = false;
  if (!options_.StateKey.empty()) {
    if (const auto* s = app_->StateOf(options_.StateKey); s && s->is_object()) {
      int w = s->value("w", options_.Width), h = s->value("h", options_.Height);
      int x = s->value("x", 0), y = s->value("y", 0);
      // A stored size below today's minimum or of 20000 and more is ignored, and the size from the
      // options stays.
      if (w >= options_.MinWidth && h >= options_.MinHeight && w < 20000 && h < 20000) {
        gtk_window_set_default_size(win, w, h);
        width = w;
        height = h;
      }
      // A position only when it is still on a screen.
      auto m = app_->NearestMonitor({x, y});
      // The top left corner decides. With x stored as 2500 and a single 1920 wide monitor left at
      // the origin, the nearest monitor does not contain the point, so the window is centred below
      // instead.
      if (m.Bounds.Contains({x, y})) {
        gtk_window_move(win, x, y);
        placed = true;
      }
      if (s->value("maximized", false)) gtk_window_maximize(win);
    }
  }
  // A window with no remembered place opens centred in the work area of the monitor the
  // pointer is on, where the user is looking, whatever the window manager would pick.
  if (!placed && !overlay && !fly) {
    // An 800x600 window in a 1920x1040 work area starting at (0, 27) goes to (560, 247). For a
    // window larger than the area the max keeps its corner at the area's own corner.
    const Rect work = app_->NearestMonitor(app_->Cursor()).WorkArea;
    gtk_window_move(win, work.X + std::max(0, (work.W - width) / 2), work.Y + std::max(0, (work.H - height) / 2));
  }
  g_signal_connect(w_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(w_, "realize", G_CALLBACK(OnRealize), this);
  // Mapping and each move or resize put the empty input shape back on a click-through window.
  // FALSE lets the toolkit go on handling the event.
  for (const char* signal : {"map-event", "configure-event"})
    g_signal_connect(w_, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkAppWindow*>(self);
                       if (w->options_.ClickThrough) w->ApplyInputShape();
                       return FALSE;
                     }),
                     this);
  // Reads `flyout`, so that member must be filled in before Build, as NewFlyout does.
  if (fly && options_.Focusable && flyout.CloseOnFocusLoss)
    g_signal_connect(w_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
}

void GtkAppWindow::OnRealize(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // The X window exists from here on; a SetClickThrough made earlier only stored the option, and
  // this applies it.
  w->ApplyInputShape();
  if (w->options_.Kind == WindowKind::kOverlay || !w->options_.Focusable) {
    GdkWindow* gw = gtk_widget_get_window(w->w_);
    auto xid = std::uint64_t(gdk_x11_window_get_xid(gw));
    const char* name = DisplayString(gdk_x11_display_get_xdisplay(gdk_window_get_display(gw)));
    desktop::ConfigureOverlay(xid, name ? name : "");
    if (w->options_.Kind == WindowKind::kFlyout) {
      // The overlay style says "utility"; a non-focusable flyout is a popup menu.
      gdk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    }
  }
}

void GtkAppWindow::ApplyInputShape() {
  // Without an X window there is nothing to shape; OnRealize calls this again once there is one.
  if (!w_ || !gtk_widget_get_realized(w_)) return;
  // Straight on the X window: the toolkit recomputes its own input shape on every resize.
  GdkWindow* gw = gtk_widget_get_window(w_);
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
  const ::Window xid = gdk_x11_window_get_xid(gw);
  if (options_.ClickThrough) {
    // The toolkit keeps its own copy and may apply it again: make that one empty too.
    cairo_region_t* empty = cairo_region_create();
    // An empty region lets no input in, whereas the null region in the other branch removes the
    // shape and the whole window takes input again.
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
    XShapeCombineRectangles(d, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    // A mask of None drops the shape on the X side, the counterpart of the zero rectangles above.
    XShapeCombineMask(d, xid, ShapeInput, 0, 0, None, ShapeSet);
  }
  // These are direct Xlib requests, which sit in the output buffer until it is flushed.
  XFlush(d);
}

gboolean GtkAppWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->Close();
  return TRUE;  // we destroy it ourselves, or keep it
}

gboolean GtkAppWindow::OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  // Keeps the window object alive until the posted check has run. The check is put off because
  // focus may come straight back: by then the flyout must still be open, visible and inactive to
  // be closed.
  auto keep = static_cast<GtkAppWindow*>(self)->shared_from_this();
  g_app->Post([keep] {
    if (!keep->Closed() && keep->Visible() && !gtk_window_is_active(GTK_WINDOW(keep->Native()))) keep->Close();
  });
  return FALSE;
}

void GtkAppWindow::Show() {
  if (!w_) return;
  // Undoes a FALSE left by an earlier ShowInactive, which would map the window without focus.
  if (options_.Focusable && options_.Kind != WindowKind::kOverlay) gtk_window_set_focus_on_map(GTK_WINDOW(w_), TRUE);
  gtk_widget_show_all(w_);
  Focus();
}

void GtkAppWindow::ShowInactive() {
  if (!w_) return;
  gtk_window_set_focus_on_map(GTK_WINDOW(w_), FALSE);
  gtk_widget_show_all(w_);
}

void GtkAppWindow::Focus() {
  if (!w_ || !options_.Focusable) return;
  if (!gtk_widget_get_visible(w_)) gtk_widget_show_all(w_);
  gtk_window_present_with_time(GTK_WINDOW(w_), GDK_CURRENT_TIME);
}

bool GtkAppWindow::Close() {
  // True for a window already closed, false for a nested call made while the widget still exists.
  if (!w_ || closing_) return w_ == nullptr;
  // The first listener that refuses stops the close with the window untouched; later listeners are
  // not asked.
  for (auto& r : requests_)
    if (!r()) return false;
  closing_ = true;
  // Must come before w_ is cleared, since the position and size are read from the widget.
  SaveState();
  // WindowGone removes the application's reference, which may be the last one; this one keeps the
  // object alive to the end of the method.
  auto keep = shared_from_this();
  ReleaseHost(host_);
  GtkWidget* w = w_;
  // Cleared before the widget is destroyed, so code run by the destruction already sees a closed
  // window.
  w_ = nullptr;
  gtk_widget_destroy(w);
  // Moved out first, so a listener that registers another one does not change the list being
  // walked.
  auto listeners = std::move(closed_);
  for (auto& l : listeners) l();
  app_->WindowGone(this);
  return true;
}

void GtkAppWindow::SaveState() {
  // A window that was never realized has no real place yet; its earlier stored state is left as it
  // was.
  if (!w_ || options_.StateKey.empty() || !gtk_widget_get_realized(w_)) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(w_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w_), &w, &h);
  app_->SaveState(options_.StateKey, {{"x", x}, {"y", y}, {"w", w}, {"h", h},
                                      {"maximized", bool(gtk_window_is_maximized(GTK_WINDOW(w_)))}});
}

void GtkAppWindow::SetBounds(Rect r) {
  if (!w_) return;
  wanted_ = r;
  placed_ = true;
  // A fixed-size window carries its size as a request, which has to change along with the resize.
  if (!options_.Resizable) gtk_widget_set_size_request(w_, r.W, r.H);
  gtk_window_move(GTK_WINDOW(w_), r.X, r.Y);
  gtk_window_resize(GTK_WINDOW(w_), r.W, r.H);
}

void GtkAppWindow::SetSize(int width, int height) {
  if (!w_) return;
  if (!options_.Resizable) gtk_widget_set_size_request(w_, width, height);
  gtk_window_resize(GTK_WINDOW(w_), width, height);
  // Only the size is noted: placed_ stays as it is, so a position that was never asked for is not
  // reported as one.
  wanted_.W = width;
  wanted_.H = height;
}

Rect GtkAppWindow::Bounds() const {
  if (!w_) return {};
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(w_), &w, &h);
  if (gtk_widget_get_realized(w_) && gtk_widget_get_mapped(w_)) {
    // Once mapped, the origin of the X window in screen coordinates is used, which is the
    // content's corner and not that of the frame around it.
    gdk_window_get_origin(gtk_widget_get_window(w_), &x, &y);
  } else if (placed_) {
    return wanted_;
  } else {
    gtk_window_get_position(GTK_WINDOW(w_), &x, &y);
  }
  return {x, y, w, h};
}

std::uint64_t GtkAppWindow::Xid() {
  if (!w_) return 0;
  // Creates the X window if there is none yet, without showing it, so the id can be had before
  // Show.
  gtk_widget_realize(w_);
  return std::uint64_t(gdk_x11_window_get_xid(gtk_widget_get_window(w_)));
}

void GtkAppWindow::Mount(ui::View view) {
  if (!w_) return;
  // The old host goes before the widgets it was attached to. If it is in the middle of a frame,
  // ReleaseHost keeps it on the late list and host_ is null either way.
  ReleaseHost(host_);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w_))) gtk_widget_destroy(child);
  host_ = ui::GtkHost::Attach(w_, std::move(view));
  // The overlay shows only its content, not the window around it.
  if (host_ && options_.Kind == WindowKind::kOverlay) host_->ShapeByAlpha();
}

void GtkAppWindow::SetPlaceholderText(const std::string& text) {
  if (!w_) return;
  // With the host released, Redraw does nothing and Content returns null until the next Mount.
  ReleaseHost(host_);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w_))) gtk_widget_destroy(child);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_container_add(GTK_CONTAINER(w_), label);
  gtk_widget_show(label);
}

// ---- the application ----

GtkApp::GtkApp(AppOptions options) : options_(std::move(options)) {
  // The thread that creates the application is taken as the UI thread; OnUIThread compares against
  // it.
  ui_thread_ = std::this_thread::get_id();
  exe_ = options_.Executable.empty() ? ProgramPath() : options_.Executable;
  for (const auto& a : options_.Args) {
    // The switch is taken out of the arguments, so listeners and an already running instance do
    // not see it; LaunchedAtLogin reports it instead.
    if (a == kLaunchedAtLoginSwitch) {
      at_login_ = true;
      continue;
    }
    args_.push_back(a);
  }
}

GtkApp::~GtkApp() {
  // First, so a connection lost during the teardown no longer posts to this object.
  desktop::SetServerLostHandler(nullptr);
  // Lets go of threads still blocked in RunOnMain and makes the remaining Drain sources return
  // without running anything.
  EndLoop();
  instance_.reset();
  for (auto& [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
  if (system_bus_) g_object_unref(system_bus_);
  if (session_bus_) g_object_unref(session_bus_);
  for (auto& w : std::vector<std::shared_ptr<GtkAppWindow>>(windows_)) {
    if (GtkWidget* widget = static_cast<GtkWidget*>(w->Native())) {
      // Clears w_ and releases the host before the widget is destroyed. Close listeners are not
      // called here.
      w->Destroyed();
      gtk_widget_destroy(widget);
    }
  }
  windows_.clear();
  if (loop_) g_main_loop_unref(loop_);
  // Posted functions still queued in the context are dropped with it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (g_app == this) g_app = nullptr;
}

// Returning, rather than exiting, lets Xlib go on to the exit handler that Init sets for the
// toolkit's display.
int IgnoreIOError(Display*) { return 0; }

// The toolkit's connection, on the UI thread.
void LostDisplayExit(Display*, void*) {
  if (g_app) g_app->EndForLostDisplay();
  else _exit(kLostDisplayExitStatus);
}

// Any other connection of the process, on whichever thread met the loss: that thread returns
// and stops using its connection; the end runs on the UI thread.
void ServerLost() {
  // g_app is looked at again inside the posted function, because the application may have gone by
  // the time it runs.
  if (g_app) g_app->Post([] { if (g_app) g_app->EndForLostDisplay(); });
}

Err GtkApp::Init() {
  if (!gtk_init_check(nullptr, nullptr)) return support::NewError("cannot open the display; is DISPLAY set?");
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return support::NewError("the display is not an X11 display");
  // The toolkit's handler would exit in the middle of whatever was being written.
  XSetIOErrorHandler(IgnoreIOError);
  // Needs the opened display, so it comes after gtk_init_check and the X11 test.
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), LostDisplayExit, nullptr);
  desktop::SetServerLostHandler(ServerLost);
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!options_.DataDir.empty()) {
    // Reads at most 1 MiB (1 << 20 is 1048576 bytes). Data that fills the limit may have been cut
    // off, so it is not used.
    if (auto data = ReadCapped(JoinPath(options_.DataDir, "windows.json"), 1 << 20); data && data->size() < (1 << 20)) {
      // Text that does not parse, or is not an object, leaves states_ empty, and windows open with
      // their options' sizes.
      if (auto json = support::ParseJson(*data); json && json->is_object()) states_ = *json;
    }
  }
  if (options_.RegisterScheme && !options_.Scheme.empty()) {
    bool written = false, handler = false;
    auto err = RegisterScheme(exe_, options_.Name, options_.Scheme, &written, &handler);
    // Said once: on the first start, and again only when the entry changes (the program moved).
    // The handler is claimed only when the desktop recorded it; a failure says why.
    if (written)
      Log("wrote " + SchemeEntryPath(options_.Name) + " so that " + options_.Scheme + ":// links open this program" +
          (handler ? ", and made it the desktop's handler of x-scheme-handler/" + options_.Scheme : std::string()));
    // A failed registration is logged and the start goes on.
    if (err) Log(support::MessageOf(err));
  }
  SubscribePower();
  // A polite end (SIGTERM, SIGINT) goes through the quit protocol.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer self) -> gboolean {
      // GLib calls this from the main loop and not inside the signal handler, so the listeners may
      // do ordinary work. The source stays installed, because a quit can be vetoed and a later
      // signal has to be able to ask again.
      static_cast<GtkApp*>(self)->Quit();
      return G_SOURCE_CONTINUE;
    }, this);
  return nullptr;
}

Result<bool> GtkApp::RequestSingleInstance() {
  auto folder = ipc::UserSocketFolder();
  if (!folder) return support::Fail(folder.error());
  char cwd[4096];
  // If the current folder cannot be read, the launch carries an empty one.
  Launch launch{args_, getcwd(cwd, sizeof cwd) ? cwd : ""};
  auto server = InstanceServer::Take(*folder, launch, [this](const Launch& l) {
    // Goes through the queue, so Dispatch and its listeners run on the UI thread whichever thread
    // delivers the launch.
    Post([this, l] { Dispatch(l, true); });
  });
  if (!server) return support::Fail(server.error());
  // No error but no server either: this process is not the single instance, and the caller learns
  // it from false.
  if (!*server) return false;
  instance_ = std::move(*server);
  return true;
}

void GtkApp::Dispatch(const Launch& launch, bool second) {
  if (second)
    for (auto& fn : second_) fn(launch.Args, launch.Cwd);
  const std::string prefix = options_.Scheme + ":";
  for (const auto& a : launch.Args) {
    if (a.size() < prefix.size() || g_ascii_strncasecmp(a.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    for (auto& fn : open_url_) fn(a);
  }
}

Err GtkApp::Run() {
  // Before anything posted: ready comes first.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        for (auto& fn : app->ready_) fn();
        // The program's own arguments are searched for links only after the ready listeners have
        // run, so those may still register OnOpenURL.
        app->Dispatch({app->args_, ""}, false);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  // Also covers a loop ended by something other than Quit; after a Quit it finds nothing left to
  // do.
  EndLoop();
  FreeLateHosts();
  return nullptr;
}

bool GtkApp::Quit() {
  if (!OnUIThread()) {
    // From another thread true means only that the quit was asked for; a veto is not reported
    // back.
    Post([this] { Quit(); });
    return true;
  }
  if (quitting_ || ended_) return false;
  quitting_ = true;
  // Asked while the windows are still open, so a refusal here leaves everything as it was.
  for (auto& fn : before_quit_)
    if (!fn()) {
      quitting_ = false;
      return false;
    }
  // Both loops walk a copy: closing a window takes it out of windows_ through WindowGone.
  for (auto& w : std::vector<std::shared_ptr<GtkAppWindow>>(windows_)) w->SaveState();
  for (auto& w : std::vector<std::shared_ptr<GtkAppWindow>>(windows_)) w->Close();
  // Asked after the windows were told to close. A refusal keeps the process running and allows a
  // later Quit.
  for (auto& fn : will_quit_)
    if (!fn()) {
      quitting_ = false;
      return false;
    }
  // The listeners run before the queue is ended; what they post is taken in and then dropped unrun
  // by EndLoop.
  FinalQuit();
  EndLoop();
  g_main_loop_quit(loop_);
  return true;
}

void GtkApp::FinalQuit() {
  // A normal quit and a lost display can both get here; the exchange lets the listeners run for
  // the first one only.
  if (final_done_.exchange(true)) return;
  in_final_ = true;
  for (auto& fn : quit_) fn();
  in_final_ = false;
  // The display went away under the listeners: they have finished, and nothing after them may
  // use it.
  if (display_lost_) ExitLost();
}

void GtkApp::EndForLostDisplay() {
  const bool first = !display_lost_;
  display_lost_ = true;
  // The loss was met inside a final quit listener. Returning lets the listeners finish, and
  // FinalQuit then exits because display_lost_ is set.
  if (in_final_) return;
  if (first) Log("the X display went away; quitting");
  // Threads waiting on the UI thread are let go: the listeners may wait for them.
  EndLoop();
  // Does not return when the listeners had yet to run, as it then exits itself. If they ran
  // earlier it returns at once and the next line exits.
  FinalQuit();
  ExitLost();
}

void GtkApp::ExitLost() {
  // _exit runs no exit handlers or static destructors, which might still use the dead display, but
  // it does not flush stdio either, so that is done by hand.
  std::fflush(nullptr);
  _exit(kLostDisplayExitStatus);
}

void GtkApp::EndLoop() {
  // Destroyed at the end of the method, outside the lock: releasing what a dropped function
  // captured may run code that calls Post, which takes mu_.
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<Wait>> waits;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
    waits.swap(waits_);
  }
  for (auto& w : waits) {
    std::lock_guard<std::mutex> lock(w->mu);
    // `ran` stays false, so RunOnMain tells its caller that the function was not run.
    w->done = true;
    w->cv.notify_all();
  }
}

void GtkApp::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // After the end a post is dropped silently; RunOnMain is the call that reports it.
  if (ended_) return;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    // Default priority, not idle priority, so posted functions take turns with events and do not
    // wait until there are none.
    g_idle_add_full(G_PRIORITY_DEFAULT, Drain, this, nullptr);
  }
}

gboolean GtkApp::Drain(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(app->mu_);
    // Takes the whole queue at once. Functions posted by this batch wait for the next call, which
    // gives the loop a chance to handle events in between.
    batch.swap(app->queue_);
    if (app->ended_) {
      app->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
  }
  for (auto& fn : batch) {
    fn();
    // Taken after each function and released before the next one. A quit inside a function ends
    // the batch, and the rest is dropped.
    std::lock_guard<std::mutex> lock(app->mu_);
    if (app->ended_) break;
  }
  // Runs once for a batch, not once for each function, and without the lock, so it may post.
  if (app->after_posts_ && !batch.empty()) app->after_posts_();
  std::lock_guard<std::mutex> lock(app->mu_);
  // The queue is tested and scheduled_ cleared under one lock. Otherwise a Post in between would
  // see a source still scheduled, add none, and its function would be stuck.
  if (app->queue_.empty() || app->ended_) {
    app->scheduled_ = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool GtkApp::RunOnMain(std::function<void()> fn) {
  if (OnUIThread()) {
    if (ended_) return false;
    // Run directly: queueing it and waiting would block the very thread that has to drain the
    // queue.
    fn();
    return true;
  }
  auto wait = std::make_shared<Wait>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    // Registered before the Post. If the loop ends between the two, Post drops the function but
    // EndLoop has already released this wait, so the caller does not hang.
    waits_.push_back(wait);
  }
  Post([this, wait, fn = std::move(fn)] {
    {
      // Ours from here on: a quit inside `fn` must not release this wait as not run.
      std::lock_guard<std::mutex> lock(mu_);
      waits_.erase(std::remove(waits_.begin(), waits_.end(), wait), waits_.end());
    }
    fn();
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->ran = wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(wait->mu);
  // The predicate covers both a spurious wake-up and a function that finished before the wait
  // began.
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->ran;
}

void GtkApp::Activate() {
  // From the back, so of several visible normal windows the one created last gets the focus.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if ((*it)->Options().Kind == WindowKind::kNormal && (*it)->Visible()) {
      (*it)->Focus();
      break;
    }
  }
}

std::shared_ptr<Window> GtkApp::NewWindow(const WindowOptions& options) {
  auto w = std::make_shared<GtkAppWindow>(this, options);
  w->Build();
  // Listed only after Build. The window is not shown yet; that is left to the caller.
  windows_.push_back(w);
  return w;
}

std::shared_ptr<Window> GtkApp::NewFlyout(const FlyoutOptions& f) {
  WindowOptions o;
  o.Kind = WindowKind::kFlyout;
  o.Title = f.Title;
  o.Width = f.Width;
  o.Height = f.Height;
  o.Resizable = false;
  o.Focusable = f.Focusable;
  o.ClickThrough = f.ClickThrough;
  auto w = std::make_shared<GtkAppWindow>(this, o);
  // Both must be set before Build, which reads the focus-loss option from here.
  w->flyout = f;
  w->is_flyout = true;
  w->Build();
  windows_.push_back(w);
  w->SetBounds(FlyoutRect(*w, f.Width, f.Height));
  return w;
}

// Works out the anchor in screen coordinates and leaves the placing to PlaceFlyout. A parent
// anchor with no parent set is taken as screen coordinates already.
Rect GtkApp::FlyoutRect(GtkAppWindow& w, int width, int height) {
  Rect anchor = w.flyout.AnchorRect;
  if (w.flyout.AnchorKind == FlyoutOptions::Anchor::kTray) anchor = TrayBounds();
  if (w.flyout.AnchorKind == FlyoutOptions::Anchor::kParent && w.flyout.Parent) {
    Rect p = w.flyout.Parent->Bounds();
    // The anchor is relative to the parent, and a zero width or height means the parent's own.
    // With a parent at (100, 200) of 800x600, the anchor {10, 20, 0, 0} becomes {110, 220, 800,
    // 600}.
    anchor = {p.X + anchor.X, p.Y + anchor.Y, anchor.W ? anchor.W : p.W, anchor.H ? anchor.H : p.H};
  }
  // The middle of the anchor picks the monitor, here (510, 520) for the example above.
  auto m = NearestMonitor({anchor.X + anchor.W / 2, anchor.Y + anchor.H / 2});
  return PlaceFlyout(anchor, width, height, w.flyout.Where, w.flyout.Gap, m.WorkArea);
}

void GtkApp::PlaceFlyoutAgain(const std::shared_ptr<Window>& flyout, int width, int height) {
  for (auto& w : windows_)
    if (w == flyout && w->is_flyout) w->SetBounds(FlyoutRect(*w, width, height));
}

std::vector<std::shared_ptr<Window>> GtkApp::Windows() const { return {windows_.begin(), windows_.end()}; }

void GtkApp::WindowGone(GtkAppWindow* w) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p.get() == w; });
  if (it == windows_.end()) return;
  // The window's options are still read after it has left the list.
  auto keep = *it;
  windows_.erase(it);
  if (quitting_) return;
  bool any = std::any_of(windows_.begin(), windows_.end(),
                         [](const auto& p) { return p->Options().Kind == WindowKind::kNormal; });
  // Only normal windows count: the last one closing is reported even with flyouts or overlays
  // open, and closing one of those reports nothing.
  if (any || keep->Options().Kind != WindowKind::kNormal) return;
  if (last_closed_.empty()) {
    // Posted, so the Close that led here is finished before the quit starts.
    Post([this] { Quit(); });
    return;
  }
  for (auto& fn : last_closed_) fn();
}

void GtkApp::SaveState(const std::string& key, const support::Json& value) {
  states_[key] = value;
  // Without a data folder the state lasts for this run only: a window opened again under the same
  // key still finds it.
  if (options_.DataDir.empty()) return;
  if (auto err = WriteReplacing(JoinPath(options_.DataDir, "windows.json"), states_.dump()))
    Log("window state not saved: " + support::MessageOf(err));
}

const support::Json* GtkApp::StateOf(const std::string& key) const {
  auto it = states_.find(key);
  // Points into states_, so it is to be used before the next SaveState; Build reads it at once.
  return it == states_.end() ? nullptr : &*it;
}

std::vector<Monitor> GtkApp::Monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    out.push_back({{g.x, g.y, g.width, g.height},
                   {wa.x, wa.y, wa.width, wa.height},
                   gdk_monitor_get_scale_factor(m),
                   bool(gdk_monitor_is_primary(m)) || n == 1});
  }
  return out;
}

Monitor GtkApp::NearestMonitor(Point p) {
  auto all = Monitors();
  if (all.empty()) return {};
  const Monitor* best = &all[0];
  long best_d = -1;
  for (const auto& m : all) {
    if (m.Bounds.Contains(p)) return m;
    // Zero while the point is within the monitor's span. For a monitor from 0 to 1919, x = 2000
    // gives 2000 - 1919 = 81.
    long dx = std::max({m.Bounds.X - p.X, 0, p.X - (m.Bounds.X + m.Bounds.W - 1)});
    long dy = std::max({m.Bounds.Y - p.Y, 0, p.Y - (m.Bounds.Y + m.Bounds.H - 1)});
    // The squared distance orders the monitors just as the real one would, so no root is needed;
    // on a tie the earlier monitor stays.
    long d = dx * dx + dy * dy;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = &m;
    }
  }
  return *best;
}

Point GtkApp::Cursor() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  Point p;
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
    gdk_device_get_position(pointer, nullptr, &p.X, &p.Y);
  return p;
}

// Known when a point was given, or when the primary monitor's work area differs from its bounds, a
// sign that a panel takes up room there.
bool GtkApp::TrayPlaceKnown() {
  if (has_tray_point_) return true;
  for (const auto& each : Monitors())
    if (each.Primary) return each.WorkArea.X != each.Bounds.X || each.WorkArea.Y != each.Bounds.Y ||
                             each.WorkArea.W != each.Bounds.W || each.WorkArea.H != each.Bounds.H;
  return false;
}

Rect GtkApp::TrayBounds() {
  constexpr int kSize = 24;
  // A 24 pixel square around the point: (100, 50) gives {88, 38, 24, 24}.
  if (has_tray_point_) return {tray_point_.X - kSize / 2, tray_point_.Y - kSize / 2, kSize, kSize};
  Monitor m;
  for (const auto& each : Monitors())
    if (each.Primary) m = each;
  const Rect b = m.Bounds, wa = m.WorkArea;
  const int right = b.X + b.W - kSize;
  // On a 1920x1080 monitor at the origin with the work area starting at y = 27, this gives {1896,
  // 0, 24, 27}: the right end of the panel.
  if (wa.Y > b.Y) return {right, b.Y, kSize, wa.Y - b.Y};                              // a panel on top
  if (wa.Y + wa.H < b.Y + b.H) return {right, wa.Y + wa.H, kSize, b.Y + b.H - wa.Y - wa.H};  // at the bottom
  // For a panel at a side the bottom end is taken: one 60 wide on the left of that monitor gives
  // {0, 1056, 60, 24}.
  if (wa.X > b.X) return {b.X, b.Y + b.H - kSize, wa.X - b.X, kSize};
  if (wa.X + wa.W < b.X + b.W) return {wa.X + wa.W, b.Y + b.H - kSize, b.X + b.W - wa.X - wa.W, kSize};
  // No panel to be seen: the bottom right corner of the monitor.
  return {right, b.Y + b.H - kSize, kSize, kSize};
}

void GtkApp::SaveDialog(const std::string& title, const std::string& suggested_name,
                        std::function<void(const std::string&)> done) {
  SaveDialogOptions options;
  options.Title = title;
  options.SuggestedName = suggested_name;
  SaveFileDialog(options, std::move(done));
}

// Returns as soon as the dialog is shown. `done` is called later from the main loop, with an empty
// path for any response other than accept.
void GtkApp::SaveFileDialog(const SaveDialogOptions& options, std::function<void(const std::string&)> done) {
  GtkWindow* parent = options.Parent && options.Parent->Native() ? GTK_WINDOW(options.Parent->Native()) : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  options.AcceptLabel.empty() ? nullptr : options.AcceptLabel.c_str(), nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!options.SuggestedName.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), options.SuggestedName.c_str());
  }
  if (!options.FilterName.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.FilterName.c_str());
    gtk_file_filter_add_pattern(filter, options.FilterPattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating reference
  }
  // The response comes after this method has returned, so the callback lives on the heap until the
  // handler deletes it.
  auto* cb = new std::function<void(const std::string&)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* fn = static_cast<std::function<void(const std::string&)>*>(data);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Null for a choice with no local file name; `done` then gets an empty path
                       // as if cancelled.
                       if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = p;
                         g_free(p);
                       }
                     }
                     (*fn)(path);
                     delete fn;
                     // Drops the reference that creating the dialog gave us, held until now to
                     // keep it alive while shown.
                     g_object_unref(dialog);
                   }),
                   cb);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Err GtkApp::ShowInFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return support::NewError("not an absolute path: " + path);
  // Asks the desktop's file manager to show the item itself; if there is no session bus or the
  // call fails, the containing folder is opened instead.
  if (session_bus_) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      // A blocking call on the calling thread, so the wait is limited to 2000 milliseconds.
      GVariant* reply = g_dbus_connection_call_sync(
          session_bus_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
      g_free(uri);
      if (reply) {
        g_variant_unref(reply);
        return nullptr;
      }
      // The failure is dropped on purpose: the result of the fallback below is what the caller
      // gets.
      g_clear_error(&error);
    }
  }
  return StartDetached(kOpenProgram, {DirName(path)});
}

void GtkApp::SubscribePower() {
  // One handler for the three signals, told apart by name; the listeners get "suspend" or "lock".
  // A lock that comes in over both buses is reported twice.
  auto on_signal = +[](GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* signal,
                       GVariant* params, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    std::string what;
    if (std::strcmp(signal, "PrepareForSleep") == 0 || std::strcmp(signal, "ActiveChanged") == 0) {
      gboolean on = FALSE;
      // g_variant_get requires the format to match the value, so any other signature leaves `on`
      // FALSE and is ignored.
      if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &on);
      // The signals sent with false, on waking or when the screen saver ends, are not passed on.
      if (on) what = std::strcmp(signal, "PrepareForSleep") == 0 ? "suspend" : "lock";
    } else if (std::strcmp(signal, "Lock") == 0 && std::strcmp(iface, "org.freedesktop.login1.Session") == 0) {
      what = "lock";
    }
    if (what.empty()) return;
    for (auto& fn : app->power_) fn(what);
  };
  // Null when the bus cannot be reached; the signals of that bus are then left out and the start
  // goes on.
  system_bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (system_bus_) {
    subscriptions_.push_back({system_bus_, g_dbus_connection_signal_subscribe(
                                               system_bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                               "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr)});
    subscriptions_.push_back({system_bus_, g_dbus_connection_signal_subscribe(
                                               system_bus_, "org.freedesktop.login1", "org.freedesktop.login1.Session",
                                               "Lock", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                               nullptr)});
  }
  if (session_bus_) {
    // No sender is named, so whichever desktop service emits this interface is heard.
    subscriptions_.push_back({session_bus_, g_dbus_connection_signal_subscribe(
                                                session_bus_, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged",
                                                nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr)});
  }
}

}  // namespace

Result<std::unique_ptr<Application>> Application::Create(AppOptions options) {
  // One application at a time, as the handlers above work through the single g_app.
  if (g_app) return support::Fail(support::NewError("the application framework is already running"));
  // Has to come before other Xlib calls for the library to be usable from several threads.
  XInitThreads();
  // The window code talks to X directly, so the toolkit is held to X11. Both calls must come
  // before Init opens the display.
  setenv("GDK_BACKEND", "x11", 1);
  gdk_set_allowed_backends("x11");
  // Build reads this name back for a window's class. It is set before `options` is moved from
  // below.
  g_set_prgname(options.Name.c_str());
  gdk_set_program_class(options.Class.c_str());
  auto app = std::make_unique<GtkApp>(std::move(options));
  // Set before Init, whose error handlers already refer to it.
  g_app = app.get();
  if (auto err = app->Init()) {
    g_app = nullptr;
    return support::Fail(err);
  }
  return std::unique_ptr<Application>(std::move(app));
}

// Null for a window that has been closed, since Native returns null then.
GtkWindow* NativeWindow(Window& window) { return GTK_WINDOW(window.Native()); }

}  // namespace tovami::platform::app
