// A desktop of the test's own: Xvfb, a session bus (the accessibility bus starts on demand),
// temporary XDG_RUNTIME_DIR and XDG_CACHE_HOME, optionally openbox, and GTK windows driven
// over a pipe. This process becomes the subreaper of all it starts, and the destructor ends
// every one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovami::platform::desktop::testing {

class GtkTarget;

class VirtualDesktop {
 public:
  // Sets DISPLAY, DBUS_SESSION_BUS_ADDRESS and the XDG folders of this process. Fails the
  // calling test (via the returned null) with a message on stderr.
  static std::unique_ptr<VirtualDesktop> Start(bool window_manager = false);
  // The same with the screen as Xvfb takes it ("1920x1080x24").
  static std::unique_ptr<VirtualDesktop> Start(bool window_manager, const std::string& screen);
  // The desktop of every test of this process that runs a toolkit in the process itself: GTK
  // keeps the display and session bus it first opened until the process ends, so one Xvfb and
  // one bus are started on first use and kept to the end. Each handle starts a window manager
  // of its own when asked and, when it goes, ends what was started under it (the window manager
  // too), leaving the shared servers running. Null, with a message on stderr, when they cannot
  // start.
  static std::unique_ptr<VirtualDesktop> Shared(bool window_manager = false);
  ~VirtualDesktop();

  // Runs a program to its end with the desktop's environment; gives its exit status.
  int Run(const std::vector<std::string>& argv);
  // Starts a program in the background; it is ended with the desktop.
  pid_t Spawn(const std::vector<std::string>& argv);

  // A GTK window of gtk_target.py with the given widget specs ("entry:name",
  // "password:name", "readonly:name", "view:name", "label:name"); gtk 3 or 4.
  std::unique_ptr<GtkTarget> Window(const std::vector<std::string>& widgets, int gtk = 3);

  const std::string& Display() const { return display_; }
  const std::string& RuntimeDir() const { return runtime_; }
  // The X server's process, for a test that ends it as a server that dies; -1 on a shared
  // desktop, whose server is not this handle's.
  pid_t ServerPid() const { return server_; }

 private:
  VirtualDesktop() = default;
  bool StartWindowManager();
  // A handle on the shared desktop: its servers are not this handle's to end.
  bool shared_ = false;
  std::string display_;
  std::string runtime_;
  std::string bus_;
  pid_t server_ = -1;
  std::vector<pid_t> started_;
};

class GtkTarget {
 public:
  ~GtkTarget();
  // Sends one command line and gives the reply line.
  std::string Ask(const std::string& command);
  std::uint64_t Window() const { return window_; }
  pid_t Pid() const { return pid_; }
  // Focuses a widget and waits until the accessibility state says so.
  bool Focus(const std::string& name);
  std::string Text(const std::string& name) { return Ask("text " + name); }

 private:
  friend class VirtualDesktop;
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::uint64_t window_ = 0;
  std::string buffer_;
};

}  // namespace tovami::platform::desktop::testing
