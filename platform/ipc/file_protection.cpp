#include "platform/ipc/file_protection.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/proc/proc_entry.h"

namespace tovami::platform::ipc {

support::Err ProtectedEntry(const std::string& path) { return ProtectedEntry(path, 0); }

support::Err ProtectedEntry(const std::string& path, std::uint32_t owner) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return support::NewError("lstat " + path + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink != 1)) {
    return support::NewError("linked protected payload");
  }
  if (st.st_uid != 0 && st.st_uid != owner) return support::NewError("payload owner is not privileged");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return support::NewError("payload allows unprivileged replacement");
  return nullptr;
}

std::uint32_t CurrentUser() { return static_cast<std::uint32_t>(geteuid()); }

support::Result<bool> IsLink(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return support::Fail(support::NewError("lstat " + path + ": " + std::strerror(errno)));
  return S_ISLNK(st.st_mode);
}

support::Result<std::vector<std::string>> MappedFiles(std::uint32_t pid) {
  // A process that ended (or is ending) maps nothing; an empty list would pass for one that
  // loaded no module at all.
  const auto maps = ReadProcEntry(static_cast<int>(pid), "maps");
  if (!maps || maps->empty()) {
    return support::Fail(support::NewError("cannot read the modules of process " + std::to_string(pid)));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::istringstream lines(*maps);
  std::string line;
  while (std::getline(lines, line)) {
    // address perms offset dev inode path
    std::istringstream fields(line);
    std::string address, perms, offset, dev, inode;
    fields >> address >> perms >> offset >> dev >> inode;
    std::string path;
    std::getline(fields, path);
    const auto start = path.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    path = path.substr(start);
    if (path.empty() || path[0] != '/') continue;
    if (seen.insert(path).second) out.push_back(path);
  }
  return out;
}

}  // namespace tovami::platform::ipc
