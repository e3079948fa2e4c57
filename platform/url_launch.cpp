#include "platform/url_launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tovami::platform {

support::Err StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return support::NewError("cannot start " + program + ": " + std::strerror(rc));
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return nullptr;
}

}  // namespace tovami::platform
