// The permission guide: a small hidden flyout kept under a system settings window while it is
// in front, closed once the permission is there, the settings window went away or never came.
// The follower runs on a thread of its own and only posts frames; the session lives on the UI
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

// The platform's view of the system settings window.
struct SystemSettingsWindow {
  bool Running = false, Visible = false, Frontmost = false;
  ScreenRect Bounds;
  friend bool operator==(const SystemSettingsWindow&, const SystemSettingsWindow&) = default;
};

struct GuideFrame {
  SystemSettingsWindow settings;
  bool ready = false;
  bool ended = false;
  friend bool operator==(const GuideFrame&, const GuideFrame&) = default;
};

ScreenRect GuideBounds(const ScreenRect& settings, const ScreenRect& workArea, int height);
int GuideHeight(const std::string& pane);

struct GuideHooks {
  ui::runtime::State* state = nullptr;
  std::function<void(std::function<void()>)> post;
  std::function<bool()> hasTray = [] { return true; };
  // The program's application bundle; none on this platform.
  std::function<std::string()> appBundle = [] { return std::string(); };
  std::function<void(const std::string& pane)> openGuidePane = [](const std::string&) {};
  // Any thread: the system settings window (none here) and the readiness of a pane.
  std::function<SystemSettingsWindow()> settingsWindow = [] { return SystemSettingsWindow{}; };
  std::function<bool(const std::string& pane)> guideReady;
  // The guide flyout: created hidden, not focusable, tray-attached; `closed` runs when it closes.
  std::function<void(int height, std::function<void()> closed)> createWindow = [](int, std::function<void()>) {};
  std::function<void(const ScreenRect&)> placeWindow = [](const ScreenRect&) {};
  std::function<bool()> windowVisible = [] { return false; };
  std::function<void()> showWindowInactive = [] {};
  std::function<void()> hideWindow = [] {};
  std::function<void()> closeWindow = [] {};
  std::function<ScreenRect(const ScreenRect&)> workArea;
  // The focused window when the guide opened, and giving it the focus back when it is ours.
  std::function<std::uint64_t()> focusedWindow = [] { return std::uint64_t(0); };
  std::function<void(std::uint64_t)> focusOwnWindow = [](std::uint64_t) {};
  std::function<void(const std::string& pane)> refresh = [](const std::string&) {};  // input method or permissions
  std::function<void()> updateTray = [] {};
  std::chrono::nanoseconds tick{33'333'333};
  std::chrono::milliseconds neverRan{10'000};
  std::chrono::milliseconds gone{400};
  std::chrono::nanoseconds keyboardCheck{999'999'999};
};

class Guide {
 public:
  explicit Guide(GuideHooks hooks) : hooks_(std::move(hooks)) {}
  ~Guide();
  bool OpenGuide(const std::string& pane);
  bool ShowGuide(const std::string& pane, const std::string& dragData);
  void CloseGuide(bool giveFocusBack);
  bool Open() const { return session_ != nullptr; }
  // Ends the follower (quit).
  void Stop();

 private:
  struct Session {
    std::string pane;
    std::uint64_t returnTo = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread follower;
    bool shown = false;
  };
  void Follow(std::shared_ptr<Session> session);
  void UpdateGuide(const std::shared_ptr<Session>& session, const GuideFrame& frame);
  void end(const std::shared_ptr<Session>& session);

  GuideHooks hooks_;
  std::shared_ptr<Session> session_;
  std::vector<std::shared_ptr<Session>> ended_;  // joined at Stop
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tovami::bootstrap
