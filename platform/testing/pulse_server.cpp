/*
 * Runs a private pulseaudio process with null sinks for tests, its socket, log and home all in one
 * temporary folder. The constructor forks the server, polls until it answers and then sets the
 * default devices; the destructor ends it.
 */
#include "platform/testing/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/files.h"

namespace tovami::platform::testing {

PulseServer::PulseServer(Sinks sinks) {
  socket_ = dir_.Path() + "/native";
  const std::string log = dir_.Path() + "/log";
  const std::string native = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
  // With two sinks both run at 44100 and the second -L pair loads the mic; with one, the nullptr
  // in its place ends execlp's argument list early.
  const bool two = sinks == Sinks::kSpeakerAndMic;
  const std::string sink = two ? std::string("module-null-sink rate=44100 sink_name=") + kSpeaker
                               : std::string("module-null-sink sink_name=") + kSink;
  const std::string mic = std::string("module-null-sink rate=44100 sink_name=") + kMic;
  pid_ = ::fork();
  // The child never leaves this branch: execlp replaces it, or _exit ends it without running
  // destructors that belong to the parent.
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("PULSE_RUNTIME_PATH", dir_.Path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
    ::setenv("HOME", dir_.Path().c_str(), 1);
    ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--log-target=stderr", "-L", native.c_str(), "-L", sink.c_str(), two ? "-L" : nullptr, mic.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once the server answers on its socket; a bound, not a timing, for a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    // Testing for the socket first saves starting a shell on each round before the server has made
    // it.
    if (std::filesystem::exists(socket_) && Run("pactl info > /dev/null 2>&1") == 0) {
      // Recording reads a null sink's ".monitor" source, which carries what was played into that
      // sink. A failed pactl leaves the server not ready.
      ready_ = two ? Run(std::string("pactl set-default-sink ") + kSpeaker) == 0 &&
                         Run(std::string("pactl set-default-source ") + kMic + ".monitor") == 0
                   : Run(std::string("pactl set-default-source ") + kSink + ".monitor") == 0;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has ended and been reaped, so its number is dropped; the destructor would
      // otherwise signal a process id that may be in use again.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string PulseServer::Log() const { return testsupport::ReadFile(dir_.Path() + "/log"); }

// Puts ServerVariable() in front of the command, waits for the shell and returns its status, 0 for
// success.
int PulseServer::Run(const std::string& command) const {
  return std::system((ServerVariable() + " " + command).c_str());
}

int PulseServer::Play(const std::string& file) const {
  return Run(std::string("paplay --device=") + kSink + " '" + file + "'");
}

}  // namespace tovami::platform::testing
