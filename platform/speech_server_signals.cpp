#include "platform/speech_server_signals.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace tovami::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { wait(); });
}

StopSignals::~StopSignals() {
  ending_.store(true);
  thread_.join();
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::wait() {
  const sigset_t set = stop_set();
  const timespec step{0, 100'000'000};
  bool first_seen = false;
  while (!ending_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &step);
    if (signal <= 0) continue;
    if (first_seen) _exit(128 + signal);
    first_seen = true;
    on_first_();
  }
}

}  // namespace tovami::platform
