// What the tests of the speech server share: `serve` run as a child with its standard error in
// a log, shell commands, and WAVE bytes of test audio.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/wave.h"
#include "speech/server/speech_body.h"
#include "speech/testing/file_bytes.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

namespace speech::server::testing_support {

// One `serve` child, its standard error in a log file.
class ServeChild {
 public:
  ServeChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& log)
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      // A test that is killed takes its server with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      setenv("SPEECH_NO_UPDATE_CHECK", "1", 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;
  ~ServeChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The bound port, once the "Ready at" line and the port's line are there; 0 when the child
  // ended first.
  int ready() {
    for (int i = 0; i < 6000; ++i) {
      const std::string text = log();
      const size_t ready_at = text.find("Ready at ");
      const size_t ctrl = text.find("Ctrl-C stops the server");
      if (ready_at != std::string::npos && ctrl != std::string::npos) {
        const size_t http = text.find("http://", ready_at);
        const size_t colon = text.find(':', text.find_first_of("]0123456789", http + 7) + 1);
        const size_t bracket = text.find("]:", http);
        port_ = std::atoi(text.c_str() + (bracket != std::string::npos && bracket < ctrl ? bracket + 2 : colon + 1));
        return port_;
      }
      if (reap(false)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  std::string log() const { return tovami::testsupport::ReadFile(log_); }
  int port() const { return port_; }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once the child has ended.
  int wait() {
    reap(true);
    return status_;
  }
  // The exit status once the child has ended within the time; -1 when it has not.
  int wait_exit(std::chrono::milliseconds limit) {
    return tovami::testsupport::Eventually([&] { return reap(false); }, limit) ? status_ : -1;
  }

 private:
  // Whether the child has ended, its status then in status_.
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int s = 0;
    if (waitpid(pid_, &s, block ? 0 : WNOHANG) == pid_) {
      status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      pid_ = -1;
      return true;
    }
    return false;
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

// Runs a shell command; its exit status, with its standard output in *out.
inline int run_shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A mono 16-bit PCM WAVE of the samples, under the header the server writes.
inline std::string wave_of(const std::vector<int16_t>& samples, uint32_t rate) {
  std::string out = speech::wave_header(static_cast<int32_t>(rate), static_cast<uint32_t>(2 * samples.size()));
  for (const int16_t s : samples) {
    const auto v = static_cast<uint16_t>(s);
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace speech::server::testing_support
