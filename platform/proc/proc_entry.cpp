/*
 * Reads /proc entries whole into strings, with an empty optional for a failed open or read.
 * Per-process reads only build a path and share one read loop. The state lookup parses the text
 * that loop returns, and the listing goes through the directory itself.
 */
#include "platform/proc/proc_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tovami::platform {

std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    // ESRCH and the like: the process ended under the read.
    if (n < 0) return std::nullopt;
    return out;
  }
}

std::optional<std::string> ReadProcEntry(int pid, std::string_view entry) {
  return ReadProcFile("/proc/" + std::to_string(pid) + "/" + std::string(entry));
}

std::vector<int> ProcessIds() {
  std::vector<int> out;
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return out;
  while (const dirent* e = ::readdir(folder)) {
    const std::string_view name = e->d_name;
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "1234" passes, "self" does not parse, and "12ab"
    // stops before its end.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  ::closedir(folder);
  return out;
}

std::optional<char> ProcessState(int pid) {
  auto stat = ReadProcEntry(pid, "stat");
  if (!stat) return std::nullopt;
  // "pid (command) S ...": the command may hold spaces and parentheses.
  const auto close = stat->rfind(')');
  // In "7 (a) b) S 1" the last parenthesis is at index 7, so the letter is at 9.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

}  // namespace tovami::platform
