// tovami-testhost: the desktop program built from the same sources, whose model catalogue and
// deployment profile come from the files named by TOVAMI_TEST_CATALOG and TOVAMI_TEST_PROFILE
// (the embedded ones when unset). The product reads neither variable.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/cmd/tovami/entry.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "platform/app/app.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool ReadNamed(const char* variable, std::string& out) {
  const std::string path = Env(variable);
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s%s: cannot read %s\n", tovami::cmd::Stamp().c_str(), variable, path.c_str());
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovami;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string catalog, profile;
  if (!ReadNamed("TOVAMI_TEST_CATALOG", catalog) || !ReadNamed("TOVAMI_TEST_PROFILE", profile)) return 1;
  auto registration = platform::app::HandleNotificationRegistration(args);
  if (registration.Error) {
    std::fprintf(stderr, "%snotification registration failed code=%s\n", cmd::Stamp().c_str(),
                 diagnostics::Failure(registration.Error).c_str());
    return 1;
  }
  if (registration.Handled) return 0;

  bootstrap::Options options;
  options.DataDir = Env("TOVAMI_DATA_DIR");
  options.E2EControl = Env("TOVAMI_E2E_CONTROL");
  options.SkipOnboarding = !options.E2EControl.empty();
  options.Offline = Env("TOVAMI_OFFLINE") == "1";
  options.Args = args;
  bootstrap::Sources sources;
  sources.Catalog = catalog;
  sources.Profile = profile;
  auto shell = bootstrap::App::New(options, std::move(sources));
  support::Err failed = shell ? (*shell)->Run() : shell.error();
  if (failed) {
    std::fprintf(stderr, "%sapplication failed code=%s\n", cmd::Stamp().c_str(), diagnostics::Failure(failed).c_str());
    return 1;
  }
  return 0;
}
