// The desktop application framework: the UI thread's main loop, top-level windows and
// flyouts, displays, the single-instance lock, the program's URL scheme and start at login,
// system power events and the quit protocol. GTK 3 on X11 behind this header; code above
// platform/ sees no toolkit type (a window's native handle is an opaque pointer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "platform/ui/ui.h"

namespace tovami::platform::app {

using support::Err;
using support::Result;

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool Contains(Point p) const { return p.X >= X && p.Y >= Y && p.X < X + W && p.Y < Y + H; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect Bounds;
  Rect WorkArea;  // the whole monitor when no window manager publishes a work area
  int Scale = 1;
  bool Primary = false;
};

// Where a flyout sits against its anchor.
enum class Placement { kBottom, kBottomStart, kBottomEnd, kRightStart };

// The rectangle of a flyout of `size` against `anchor`, `gap` apart, kept inside `work`: a
// bottom placement that does not fit below goes above, a right placement that does not fit
// goes left; what still sticks out is pushed back in.
Rect PlaceFlyout(Rect anchor, int width, int height, Placement placement, int gap, Rect work);

class Window;

enum class WindowKind {
  kNormal,   // a framed application window
  kOverlay,  // frameless, above, no taskbar entry, never focused
  kFlyout,   // frameless popup beside an anchor
};

struct WindowOptions {
  WindowKind Kind = WindowKind::kNormal;
  std::string Title;
  int Width = 400, Height = 300;
  int MinWidth = 0, MinHeight = 0;
  bool Resizable = true;
  bool Frameless = false;
  bool AlwaysOnTop = false;
  bool SkipTaskbar = false;
  bool AllDesktops = false;
  bool ClickThrough = false;
  bool Focusable = true;
  // The window's X class; empty for the program's own ("Tovami").
  std::string ClassName;
  // The window state (position, size, maximised) is kept under this key in the data folder.
  std::string StateKey;
};

struct FlyoutOptions {
  enum class Anchor { kRect, kTray, kParent };
  Anchor AnchorKind = Anchor::kTray;
  Rect AnchorRect;                   // kRect: in screen coordinates
  std::shared_ptr<Window> Parent;    // kParent: the flyout sits against this window
  Placement Where = Placement::kBottom;
  int Gap = 0;
  int Width = 200, Height = 100;
  bool Focusable = false;
  bool CloseOnFocusLoss = true;      // focusable flyouts only
  bool ClickThrough = false;
  std::string Title;
};

// A top-level window. Its methods run on the UI thread; after Close every method is a no-op.
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;          // shows and activates
  virtual void ShowInactive() = 0;  // shows without taking the focus
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  // Asks the close listeners; any of them may refuse. Gives whether the window closed.
  virtual bool Close() = 0;
  virtual bool Closed() const = 0;
  virtual bool Visible() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  virtual void SetBounds(Rect r) = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual Rect Bounds() const = 0;
  virtual void SetClickThrough(bool on) = 0;
  // A listener that returns false keeps the window open.
  virtual void OnCloseRequest(std::function<bool()> listener) = 0;
  // Runs once the window is gone.
  virtual void OnClosed(std::function<void()> listener) = 0;
  // The X window, 0 before the window exists on the display.
  virtual std::uint64_t Xid() = 0;
  // The toolkit's window (a GtkWindow*), for the platform's own drawing host.
  virtual void* Native() = 0;
  // Adds a plain text label as the window's content (until a drawing host replaces it).
  virtual void SetPlaceholderText(const std::string& text) = 0;
  // Shows a toolkit view as the window's whole content, in place of what it showed. The view
  // is released when the window closes, before the closed listeners run.
  virtual void Mount(ui::View view) { (void)view; }
  // Asks the mounted view for a new frame; nothing without one.
  virtual void Redraw() {}
  // The mounted view's surface, or null.
  virtual ui::Surface* Content() { return nullptr; }
};

struct AppOptions {
  std::string Name = "tovami";     // program name, WM_CLASS instance, folder names
  std::string Class = "Tovami";    // WM_CLASS class
  std::string Scheme = "tovami";   // the URL scheme this program handles
  std::string DataDir;             // window states are kept here
  std::vector<std::string> Args;   // the launch's arguments (without the program)
  // The program registered as URL handler and at login; the running program when empty.
  std::string Executable;
  bool RegisterScheme = true;
};

// The switch the login entry adds to the command line; removed before the program sees it.
inline constexpr const char* kLaunchedAtLoginSwitch = "--launched-at-login";

// The exit status of a program whose X server went away (or cut one of its connections): the
// final quit listeners ran, on the UI thread, and no thread ran the exit handlers.
inline constexpr int kLostDisplayExitStatus = 1;

struct SaveDialogOptions {
  std::string Title;
  std::string AcceptLabel;    // empty: the toolkit's own
  std::string SuggestedName;
  std::string FilterName;     // one file-type filter when set
  std::string FilterPattern;  // e.g. "*.zip"
  std::shared_ptr<Window> Parent;  // the dialog is kept above it; none: no parent
};

class Application {
 public:
  // Threads first (XInitThreads), then the toolkit on X11. Fails without a display.
  static Result<std::unique_ptr<Application>> Create(AppOptions options);
  virtual ~Application() = default;

  // The arguments without the framework's own switches.
  virtual const std::vector<std::string>& Args() const = 0;
  virtual bool LaunchedAtLogin() const = 0;

  // Takes the single-instance lock. When another instance holds it, that instance is told of
  // this launch (arguments, working folder) and this returns false.
  virtual Result<bool> RequestSingleInstance() = 0;

  // Runs the main loop on the calling thread (it becomes the UI thread) until Quit finished.
  virtual Err Run() = 0;
  // The quit protocol: before-quit and will-quit listeners may refuse, windows close, window
  // states are saved, the final quit listeners run in registration order, the loop ends.
  virtual bool Quit() = 0;
  virtual bool OnUIThread() const = 0;

  // Runs `fn` on the UI thread later; dropped once the loop has ended. Never blocks.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on the UI thread and waits for it; on the UI thread it runs at once. Returns
  // false without running it when the loop has ended (also while waiting).
  virtual bool RunOnMain(std::function<void()> fn) = 0;
  // Runs after each batch of posted functions.
  virtual void SetAfterPosts(std::function<void()> fn) = 0;

  // Listeners; all run on the UI thread.
  virtual void OnReady(std::function<void()> fn) = 0;
  virtual void OnBeforeQuit(std::function<bool()> fn) = 0;
  virtual void OnWillQuit(std::function<bool()> fn) = 0;
  virtual void OnQuit(std::function<void()> fn) = 0;
  virtual void OnLastWindowClosed(std::function<void()> fn) = 0;
  virtual void OnSecondLaunch(std::function<void(const std::vector<std::string>&, const std::string&)> fn) = 0;
  // Re-activation of the running program by the system; X11 desktops have no such event.
  virtual void OnActivated(std::function<void(bool)> fn) = 0;
  virtual void OnOpenURL(std::function<void(const std::string&)> fn) = 0;
  // System suspend ("suspend") and screen lock ("lock"), from logind and the screen saver.
  virtual void OnPower(std::function<void(const std::string&)> fn) = 0;
  // "regular" or "accessory" (no taskbar entry for the program's windows by default).
  virtual void SetActivationPolicy(const std::string& policy) = 0;
  // Brings the program's windows to the front.
  virtual void Activate() = 0;

  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> NewFlyout(const FlyoutOptions& options) = 0;
  // Places a flyout again (after a size change or when the anchor moved).
  virtual void PlaceFlyoutAgain(const std::shared_ptr<Window>& flyout, int width, int height) = 0;
  virtual std::vector<std::shared_ptr<Window>> Windows() const = 0;

  virtual std::vector<Monitor> Monitors() = 0;
  virtual Monitor NearestMonitor(Point p) = 0;
  virtual Point Cursor() = 0;
  // The tray icon's place on the screen: a small square around the last activation point,
  // else at the screen edge the work area leaves free.
  virtual Rect TrayBounds() = 0;
  // Whether TrayBounds is the icon's place (an activation point, or a panel at an edge) rather
  // than a guess at the screen's corner.
  virtual bool TrayPlaceKnown() { return true; }
  virtual void SetTrayPoint(Point p) = 0;

  // Start at login.
  virtual Err SetLaunchAtLogin(bool on) = 0;
  virtual bool LaunchAtLoginEnabled() const = 0;

  // A native save dialog; the chosen path or "" when cancelled. Runs `done` on the UI thread.
  virtual void SaveDialog(const std::string& title, const std::string& suggested_name,
                          std::function<void(const std::string&)> done) = 0;
  // The same with an accept label, one file-type filter and a parent window.
  virtual void SaveFileDialog(const SaveDialogOptions& options, std::function<void(const std::string&)> done) {
    SaveDialog(options.Title, options.SuggestedName, std::move(done));
  }
  // Shows a file in the file manager (FileManager1), else opens its folder.
  virtual Err ShowInFolder(const std::string& path) = 0;
};

// The launch switches that only register the program for system notifications: Linux has
// none, so a launch is never handled here.
struct RegistrationAnswer {
  bool Handled = false;
  Err Error;
};
RegistrationAnswer HandleNotificationRegistration(const std::vector<std::string>& args);

// The folder "resources" beside the running program, in an installed tree and in the build
// (whose program folder links it to the build's one resources folder).
Result<std::string> ResourcesFolder();
// The same for the program at `program`.
std::string ResourcesFolderOf(const std::string& program);
// Whether this is a production run: a release build, or TOVAMI_RUN_MODE=production.
bool ProductionRun();

}  // namespace tovami::platform::app
