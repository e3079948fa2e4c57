// The threads of the test process but the calling one, read from /proc: for tests that check
// that a model's workers sleep between requests.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace speech::fixtures {

// Their ids, their CPU ticks and how many of them are running or ready to run.
struct OtherThreads {
  std::set<std::string> ids;
  long long ticks = 0;
  int running = 0;
};

inline OtherThreads other_threads() {
  OtherThreads o;
  const std::string self = std::filesystem::read_symlink("/proc/thread-self").filename().string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string id = entry.path().filename().string();
    if (id == self) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A thread that ended while it was read is simply gone.
    if (!std::getline(in, line)) continue;
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(line.substr(name_end + 2));
    std::string state;
    fields >> state;
    std::string skipped;
    for (int i = 0; i < 10; ++i) fields >> skipped;  // ppid ... cmajflt
    long long user = 0, system = 0;
    fields >> user >> system;
    o.ids.insert(id);
    o.ticks += user + system;
    if (state == "R") ++o.running;
  }
  return o;
}

}  // namespace speech::fixtures
