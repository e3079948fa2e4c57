// Tests' X server: Xvfb on a free display, in a temporary home and runtime folder that go away
// with it, and the other X clients the tests start in it. Nothing outlives the session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::x11::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;  // standard output
};

// A child process; killed (with its process group) and reaped when dropped.
class Child {
 public:
  Child(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  // Waits up to `timeout` for the exit and reads its output; -1 status on timeout (then killed).
  RunResult Wait(std::chrono::milliseconds timeout);
  void Kill();
  pid_t Pid() const { return pid_; }
  // Forgets the process without ending it; gives its id.
  pid_t Release();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

class XSession {
 public:
  static support::Result<std::unique_ptr<XSession>> Start();
  ~XSession();

  const std::string& Display() const { return display_; }
  const std::string& Home() const { return home_; }
  // The X server's process, for a test that ends it as a server that dies.
  pid_t ServerPid() const { return server_; }
  // Sets DISPLAY in this process so that services opened with the default display use it.
  void Export() const;

  // Starts argv[0] (searched on PATH) with the session's environment; `input` is written to its
  // standard input, which is then closed.
  support::Result<Child> Spawn(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Spawn, then Wait.
  support::Result<RunResult> Run(const std::vector<std::string>& argv, const std::string& input = "",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  XSession() = default;
  pid_t server_ = -1;
  std::string root_;
  std::string home_;
  std::string runtime_;
  std::string display_;
};

}  // namespace tovami::platform::x11::testing
