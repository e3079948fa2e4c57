// Who a local process is: its user, its login session, its integrity level and whether it runs
// elevated, and a handle that tells whether it is still running.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/support/error.h"

namespace tovami::platform::ipc {

inline constexpr std::uint32_t kMediumIntegrity = 8192;

// This process's id and effective user.
std::uint32_t OwnProcessId();
std::uint32_t OwnUserId();

struct ProcessToken {
  std::uint32_t Uid = 0;
  std::uint32_t Session = 0;  // the login session
  std::uint32_t Integrity = kMediumIntegrity;
  bool Elevated = false;
};

// Reads a process's token. The system one: the effective user and the audit login session from
// /proc, medium integrity for every process, and elevated only for a process that became root
// from another user (set-user-ID); root itself is an ordinary user here.
class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  virtual support::Result<ProcessToken> Token(std::uint32_t pid) = 0;
  static ProcessIdentity& System();
};

// Watches one process through a pidfd: Alive answers true until the process ends or Release.
class ProcessWatch {
 public:
  static support::Result<std::shared_ptr<ProcessWatch>> Open(std::uint32_t pid);
  ~ProcessWatch();
  bool Alive();
  void Release();

 private:
  explicit ProcessWatch(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

}  // namespace tovami::platform::ipc
