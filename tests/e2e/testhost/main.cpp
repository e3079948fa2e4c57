// tovami-testhost: the desktop program built from the same sources, whose model catalogue and
// deployment profile come from the files named by TOVAMI_TEST_CATALOG and TOVAMI_TEST_PROFILE
// (the embedded ones when unset), and whose text service clients are trusted when installed
// under TOVAMI_TEST_INPUT_METHOD_ROOT (the product's root when unset). The product reads none of
// these variables.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/cmd/tovami/entry.h"

namespace {

bool ReadNamed(const char* variable, std::string& out) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s%s: cannot read %s\n", tovami::cmd::Stamp().c_str(), variable, path);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string catalog, profile;
  if (!ReadNamed("TOVAMI_TEST_CATALOG", catalog) || !ReadNamed("TOVAMI_TEST_PROFILE", profile)) return 1;
  tovami::bootstrap::Sources sources;
  sources.Catalog = catalog;
  sources.Profile = profile;
  if (const char* root = std::getenv("TOVAMI_TEST_INPUT_METHOD_ROOT")) sources.InputMethodRoot = root;
  std::string out, err;
  const int status = tovami::cmd::Run(args, out, err, std::move(sources));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
