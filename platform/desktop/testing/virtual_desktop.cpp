#include "platform/desktop/testing/virtual_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/desktop/testing/window_manager_ready.h"
#include "platform/proc/proc_entry.h"
#include "platform/testing/xvfb_start.h"

extern char** environ;

namespace tovami::platform::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

pid_t SpawnWith(const std::vector<std::string>& argv, int in_fd, int out_fd, std::vector<int> close_fds) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// One line from fd within the timeout; empty on timeout or end.
std::string ReadLine(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    buffer.append(buf, std::size_t(n));
  }
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const int pid : ProcessIds()) {
    // One that ended since the listing has nothing to read: it is no child any more.
    const auto s = ReadProcEntry(pid, "stat");
    if (!s) continue;
    auto close = s->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(s->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  return out;
}

// A service the session bus (or the accessibility bus it started) activated; it comes back to
// us as an orphan, and on the shared desktop it lives as long as its bus: the toolkit in this
// process stays registered with the accessibility bus and its registry.
bool StartedByABus(pid_t pid) {
  const auto env = ReadProcEntry(pid, "environ");
  return env && (env->rfind("DBUS_STARTER_ADDRESS=", 0) == 0 || env->find(std::string("\0DBUS_STARTER_ADDRESS=", 22)) != std::string::npos);
}

// The processes of the shared desktop's servers, which no other desktop's end may take.
std::vector<pid_t>& SharedServers() {
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace

std::unique_ptr<VirtualDesktop> VirtualDesktop::Start(bool window_manager) { return Start(window_manager, "1280x800x24"); }

std::unique_ptr<VirtualDesktop> VirtualDesktop::Start(bool window_manager, const std::string& screen) {
  std::unique_ptr<VirtualDesktop> vd(new VirtualDesktop());
  // Orphans of what we start (activated bus services) come back to us and are ended with us.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/tovami-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  vd->runtime_ = tmpl;
  std::filesystem::create_directory(vd->runtime_ + "/cache");
  setenv("XDG_RUNTIME_DIR", vd->runtime_.c_str(), 1);
  setenv("XDG_CACHE_HOME", (vd->runtime_ + "/cache").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("NO_AT_BRIDGE");
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);

  int p[2];
  std::string buffer;
  {
    const platform::testing::XvfbStartLock one_at_a_time;
    std::string n;
    for (int attempt = 0; attempt < 3 && n.empty(); ++attempt) {
      if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
      buffer.clear();
      // -displayfd names a free display once the server listens.
      int fd = fcntl(p[1], F_DUPFD, 10);
      pid_t x = SpawnWith({"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", screen, "-nolisten", "tcp"},
                          -1, -1, {p[0]});
      close(fd);
      close(p[1]);
      if (x < 0) {
        close(p[0]);
        return nullptr;
      }
      n = ReadLine(p[0], buffer, std::chrono::seconds(30));
      close(p[0]);
      if (n.empty()) {
        vd->started_.push_back(x);
        std::fprintf(stderr, "Xvfb did not start\n");
        return nullptr;
      }
      if (!platform::testing::ServesDisplay(x, n)) {
        std::fprintf(stderr, "Xvfb's display :%s is served by another server; starting again\n", n.c_str());
        n.clear();
        kill(x, SIGTERM);
        waitpid(x, nullptr, 0);
        continue;
      }
      vd->started_.push_back(x);
      vd->server_ = x;
    }
    if (n.empty()) return nullptr;
    vd->display_ = ":" + n;
    setenv("DISPLAY", vd->display_.c_str(), 1);
  }
  if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
  pid_t bus = SpawnWith({"dbus-run-session", "--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 100000"},
                        -1, p[1], {p[0]});
  close(p[1]);
  if (bus < 0) return nullptr;
  vd->started_.push_back(bus);
  buffer.clear();
  std::string address = ReadLine(p[0], buffer, std::chrono::seconds(20));
  close(p[0]);
  if (address.empty()) {
    std::fprintf(stderr, "dbus-run-session did not start\n");
    return nullptr;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  vd->bus_ = address;
  if (window_manager && !vd->StartWindowManager()) return nullptr;
  return vd;
}

bool VirtualDesktop::StartWindowManager() {
  Spawn({"openbox", "--sm-disable"});
  if (!WaitForWindowManager(display_, std::chrono::seconds(30))) {
    std::fprintf(stderr, "openbox did not take over the display\n");
    return false;
  }
  return true;
}

std::unique_ptr<VirtualDesktop> VirtualDesktop::Shared(bool window_manager) {
  // Made before the servers, so it outlives their end at exit.
  std::vector<pid_t>& spared = SharedServers();
  static const std::unique_ptr<VirtualDesktop> servers = [&] {
    auto vd = Start(false);
    if (vd) spared = vd->started_;
    return vd;
  }();
  if (!servers) {
    std::fprintf(stderr, "the shared test desktop did not start (see above); it is not tried again\n");
    return nullptr;
  }
  std::unique_ptr<VirtualDesktop> vd(new VirtualDesktop());
  vd->shared_ = true;
  vd->display_ = servers->display_;
  vd->runtime_ = servers->runtime_;
  vd->bus_ = servers->bus_;
  // A test of a desktop of its own in between may have pointed these elsewhere.
  setenv("DISPLAY", vd->display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", vd->bus_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", vd->runtime_.c_str(), 1);
  setenv("XDG_CACHE_HOME", (vd->runtime_ + "/cache").c_str(), 1);
  if (window_manager && !vd->StartWindowManager()) return nullptr;
  return vd;
}

VirtualDesktop::~VirtualDesktop() {
  // The shared servers go only with the desktop that started them, at exit.
  std::vector<pid_t>& spared = SharedServers();
  const bool servers = !shared_ && !spared.empty() && spared == started_;
  if (servers) spared.clear();
  // Ours first, then every descendant that was handed to us, until none is left. Only those
  // still our children: one reaped already (a window's own end) may have lent its id since.
  const std::vector<pid_t> children = ChildrenOf(getpid());
  for (pid_t pid : started_)
    if (std::find(children.begin(), children.end(), pid) != children.end()) kill(pid, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Reaped one by one: a shared server must stay a child to be recognised.
    for (const pid_t k : ChildrenOf(getpid())) {
      if (std::find(spared.begin(), spared.end(), k) == spared.end()) waitpid(k, nullptr, WNOHANG);
    }
    auto kids = ChildrenOf(getpid());
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](pid_t k) {
                                return std::find(spared.begin(), spared.end(), k) != spared.end() ||
                                       (shared_ && StartedByABus(k));
                              }),
               kids.end());
    if (kids.empty()) break;
    for (pid_t k : kids) kill(k, Clock::now() < until ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (shared_) return;
  std::error_code ec;
  std::filesystem::remove_all(runtime_, ec);
}

int VirtualDesktop::Run(const std::vector<std::string>& argv) {
  pid_t pid = SpawnWith(argv, -1, -1, {});
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t VirtualDesktop::Spawn(const std::vector<std::string>& argv) {
  pid_t pid = SpawnWith(argv, -1, -1, {});
  if (pid > 0) started_.push_back(pid);
  return pid;
}

std::unique_ptr<GtkTarget> VirtualDesktop::Window(const std::vector<std::string>& widgets, int gtk) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> argv = {TOVAMI_PYTHON, TOVAMI_GTK_TARGET, std::to_string(gtk)};
  argv.insert(argv.end(), widgets.begin(), widgets.end());
  auto t = std::unique_ptr<GtkTarget>(new GtkTarget());
  t->pid_ = SpawnWith(argv, in[0], out[1], {});
  close(in[0]);
  close(out[1]);
  t->in_ = in[1];
  t->out_ = out[0];
  if (t->pid_ < 0) return nullptr;
  started_.push_back(t->pid_);
  std::string ready = ReadLine(t->out_, t->buffer_, std::chrono::seconds(60));
  if (ready.rfind("ready ", 0) != 0) {
    std::fprintf(stderr, "gtk target did not start: %s\n", ready.c_str());
    return nullptr;
  }
  t->window_ = std::strtoull(ready.c_str() + 6, nullptr, 10);
  return t;
}

GtkTarget::~GtkTarget() {
  if (in_ >= 0) {
    (void)!write(in_, "quit\n", 5);
    close(in_);
  }
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::string GtkTarget::Ask(const std::string& command) {
  std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != ssize_t(line.size())) return {};
  return ReadLine(out_, buffer_, std::chrono::seconds(30));
}

bool GtkTarget::Focus(const std::string& name) { return Ask("focus " + name) == "ok"; }

}  // namespace tovami::platform::desktop::testing
