#include "platform/testing/write_fault.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "testsupport/files.h"

namespace tovami::platform::testing {
namespace {

std::string Why(const std::string& step) { return step + ": " + std::strerror(errno); }

bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Root of the namespace: a private mount namespace, in a user namespace of its own when this
// user may not make one directly. Empty on success, else why not.
std::string PrivateMounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Why("no private mount namespace (unshare)");
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return Why("no user namespace mapping");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Why("mounts not private");
  return "";
}

// The folder's regular files (top level), to copy into the file system mounted over it.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> out;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string path = folder + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[e->d_name] = testsupport::ReadFile(path);
    }
    ::closedir(dir);
  }
  return out;
}

// A tmpfs over the folder holding its files, with `spare` bytes of room beyond them.
std::string MountCopy(const std::string& folder, std::size_t spare) {
  const auto files = Files(folder);
  std::size_t bytes = 0;
  for (const auto& [name, text] : files) bytes += (text.size() / 4096 + 1) * 4096;
  const std::string options = "size=" + std::to_string(bytes + spare) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return Why("no tmpfs mount");
  for (const auto& [name, text] : files) {
    if (!WriteText(folder + "/" + name, text)) return Why("copy " + name);
    ::chmod((folder + "/" + name).c_str(), 0600);
  }
  return "";
}

// Fills the file system of `folder` until the system says it is full.
std::string Fill(const std::string& folder) {
  const std::string path = folder + "/.filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Why("filler");
  const std::vector<char> block(4096, 'x');
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) break;
  }
  const int code = errno;
  ::close(fd);
  if (code != ENOSPC) return std::string("filling stopped with ") + std::strerror(code);
  // One byte more: the last page may have had room for a part of a block.
  const int again = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  while (again >= 0 && ::write(again, "x", 1) == 1) {
  }
  if (again >= 0) ::close(again);
  return "";
}

// Takes away the capabilities that let root write what its permissions refuse, for the programs
// it starts too (root regains its bounding set at exec).
std::string DropOverrides() {
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN}) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return Why("bounding set");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return Why("capget");
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    data[cap / 32].inheritable &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) return Why("capset");
  return "";
}

std::string Make(WriteFault fault, const std::string& folder) {
  if (std::string why = PrivateMounts(); !why.empty()) return why;
  switch (fault) {
    case WriteFault::kFull: {
      if (std::string why = MountCopy(folder, 64 * 1024); !why.empty()) return why;
      return Fill(folder);
    }
    case WriteFault::kReadOnly:
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return Why("no bind mount");
      if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return Why("no read-only remount");
      return "";
    case WriteFault::kRefused: {
      // A folder of another user, readable by all: only the permission bits can refuse.
      if (std::string why = MountCopy(folder, 1 << 20); !why.empty()) return why;
      for (const auto& [name, text] : Files(folder)) ::chmod((folder + "/" + name).c_str(), 0644);
      if (::chown(folder.c_str(), 65534, 65534) != 0) return Why("the folder cannot be given to another user");
      return DropOverrides();
    }
  }
  return "unknown fault";
}

}  // namespace

std::string_view FaultWord(WriteFault fault) {
  switch (fault) {
    case WriteFault::kFull:
      return "full";
    case WriteFault::kReadOnly:
      return "read_only";
    case WriteFault::kRefused:
      break;
  }
  return "refused";
}

FaultRun UnderWriteFault(WriteFault fault, const std::string& folder, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Why("pipe"), ""};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {Why("fork"), ""};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string why = Make(fault, folder);
    const std::string out = why.empty() ? std::string("R").append(body()) : std::string("S").append(why);
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.empty()) return {"the child ended without a word (status " + std::to_string(status) + ")", ""};
  if (got[0] == 'S') return {got.substr(1), ""};
  return {"", got.substr(1)};
}

}  // namespace tovami::platform::testing
