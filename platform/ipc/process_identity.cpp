#include "platform/ipc/process_identity.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/proc/proc_entry.h"

namespace tovami::platform::ipc {
namespace {

class SystemIdentity : public ProcessIdentity {
 public:
  support::Result<ProcessToken> Token(std::uint32_t pid) override {
    // The entries of a process that ends under the read are simply not there.
    const auto status = ReadProcEntry(static_cast<int>(pid), "status");
    if (!status) return support::Fail(support::NewError("process " + std::to_string(pid) + " not found"));
    ProcessToken token;
    bool have_uid = false;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream fields(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      if (!(fields >> real >> effective)) break;
      token.Uid = effective;
      token.Elevated = effective == 0 && real != 0;
      have_uid = true;
      break;
    }
    if (!have_uid) return support::Fail(support::NewError("process " + std::to_string(pid) + " has no user"));
    const auto session = ReadProcEntry(static_cast<int>(pid), "sessionid");
    std::string text;
    if (!session || !(std::istringstream(*session) >> text)) {
      return support::Fail(support::NewError("process " + std::to_string(pid) + " has no login session"));
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), token.Session);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return support::Fail(support::NewError("process " + std::to_string(pid) + " has no login session"));
    }
    return token;
  }
};

}  // namespace

std::uint32_t OwnProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t OwnUserId() { return static_cast<std::uint32_t>(::geteuid()); }

ProcessIdentity& ProcessIdentity::System() {
  static SystemIdentity identity;
  return identity;
}

support::Result<std::shared_ptr<ProcessWatch>> ProcessWatch::Open(std::uint32_t pid) {
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    return support::Fail(support::NewError("cannot watch process " + std::to_string(pid) + ": " + std::strerror(errno)));
  }
  return std::shared_ptr<ProcessWatch>(new ProcessWatch(static_cast<int>(fd)));
}

ProcessWatch::~ProcessWatch() { Release(); }

bool ProcessWatch::Alive() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A pidfd becomes readable when its process ends.
  return poll(&p, 1, 0) == 0;
}

void ProcessWatch::Release() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tovami::platform::ipc
