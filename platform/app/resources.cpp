#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/app/app.h"

namespace tovami::platform::app {

RegistrationAnswer HandleNotificationRegistration(const std::vector<std::string>&) { return {}; }

Result<std::string> ResourcesFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return support::Fail(support::NewError(std::string("cannot read the program's path: ") + std::strerror(errno)));
  std::string folder = ResourcesFolderOf(std::string(buf, std::size_t(n)));
  // A build tree links "resources" beside the program to its one resources folder, and the
  // checks of what is inside refuse linked paths: the folder is named by its real path.
  if (char* real = realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  return folder;
}

std::string ResourcesFolderOf(const std::string& program) {
  const auto slash = program.rfind('/');
  return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/resources";
}

bool ProductionRun() {
#if defined(TOVAMI_RELEASE) && TOVAMI_RELEASE
  return true;
#else
  const char* mode = std::getenv("TOVAMI_RUN_MODE");
  return mode && std::string(mode) == "production";
#endif
}

}  // namespace tovami::platform::app
