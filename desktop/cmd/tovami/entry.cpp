#include "desktop/cmd/tovami/entry.h"

#include "desktop/internal/center/center.h"

namespace tovami::cmd {

int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.size() == 1 && args[0] == "--print-center-profile") {
    auto profile = center::Parse(center::ActiveDocument());
    if (!profile) {
      err = support::MessageOf(profile.error()) + "\n";
      return 1;
    }
    out = "{\"profile\":" + center::Encode(*profile) + ",\"fingerprint\":\"" + center::Fingerprint(*profile) + "\"}\n";
    return 0;
  }
  // The application itself is composed by the shell, which is not part of this program yet.
  err = "application failed code=SHELL_UNAVAILABLE\n";
  return 1;
}

}  // namespace tovami::cmd
