/*
 * Gives a server two ways to end blocking work: a thread that takes stop signals by polling, and a
 * search of the process's own descriptors for one connection to shut. The signals are blocked
 * before the thread starts, stay blocked while it polls, and are unblocked after it is joined. The
 * connection search shares no state with the thread and works from /proc alone.
 */
#include "platform/speech_server_signals.h"

#include <csignal>
#include <ctime>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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
  // wait() tests this flag after each 100 ms step, so the join is short unless the handler is
  // still running.
  ending_.store(true);
  thread_.join();
  const sigset_t set = stop_set();
  // The mask is per thread, so this unblocks the signals for the destroying thread alone.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::wait() {
  const sigset_t set = stop_set();
  const timespec step{0, 100'000'000};
  bool first_seen = false;
  while (!ending_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &step);
    if (signal <= 0) continue;
    // _exit runs no destructors or exit handlers; SIGINT (2) gives status 130 and SIGTERM (15)
    // gives 143.
    if (first_seen) _exit(128 + signal);
    first_seen = true;
    on_first_();
  }
}

namespace {

// The address and port of a socket address, in the text form the HTTP library gives.
bool address_of(const sockaddr_storage& address, std::string& text, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  text = buf;
  return true;
}

}  // namespace

bool ShutConnectionReading(const std::string& peer_address, int peer_port, int local_port) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  bool done = false;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) continue;
    struct stat info {};
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    // A listening socket has no peer, so it drops out here.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    std::string local_text, peer_text;
    int local_p = 0, peer_p = 0;
    if (!address_of(local, local_text, local_p) || !address_of(peer, peer_text, peer_p)) continue;
    // The address is compared as text, so the caller must spell it as inet_ntop does.
    if (local_p == local_port && peer_p == peer_port && peer_text == peer_address) {
      done = shutdown(static_cast<int>(fd), SHUT_RD) == 0;
      break;
    }
  }
  closedir(folder);
  return done;
}

}  // namespace tovami::platform
