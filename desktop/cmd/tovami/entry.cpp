/*
 * Turns the command line and the environment into one run of the desktop shell and an exit status.
 * `Run` tries the notification registration first, then the profile printout, and builds the shell
 * only when neither ended the run. Results go to `out` with status 0; failures go to `err` behind
 * `Stamp` with status 1.
 */
#include "desktop/cmd/tovami/entry.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "desktop/bootstrap/app.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "desktop/internal/center/center.h"
#include "platform/app/app.h"

namespace tovami::cmd {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The pattern ends in a space so that callers append their text directly. It fills 20 characters,
// which `buf` holds with its terminator.
std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

namespace {

// The code for the log readers, then what went wrong in words for the person who started it.
std::string Failed(const support::Err& failure) {
  std::string line = Stamp() + "application failed code=" + diagnostics::Failure(failure);
  const std::string message = support::MessageOf(failure);
  if (!message.empty()) line += ": " + message;
  return line + "\n";
}

}  // namespace

int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  return Run(args, out, err, bootstrap::Sources{});
}

int Run(const std::vector<std::string>& args, std::string& out, std::string& err, bootstrap::Sources sources) {
  auto registration = platform::app::HandleNotificationRegistration(args);
  if (registration.Error) {
    err = Stamp() + "notification registration failed code=" + diagnostics::Failure(registration.Error) + "\n";
    return 1;
  }
  if (registration.Handled) return 0;

  // The framework's start-at-login switch is not the program's business.
  std::vector<std::string> own;
  // With the login switch left out of `own`, the profile option still counts as the sole argument
  // beside it. Another extra argument, as in `--print-center-profile x`, starts the shell instead.
  for (const auto& a : args)
    if (a != platform::app::kLaunchedAtLoginSwitch) own.push_back(a);
  if (own.size() == 1 && own[0] == "--print-center-profile") {
    auto profile = center::Parse(center::ActiveDocument());
    if (!profile) {
      err = Stamp() + support::MessageOf(profile.error()) + "\n";
      return 1;
    }
    // `Encode` gives JSON already, so it goes in unquoted, while the fingerprint needs its quotes.
    out = "{\"profile\":" + center::Encode(*profile) + ",\"fingerprint\":\"" + center::Fingerprint(*profile) + "\"}\n";
    return 0;
  }

  bootstrap::Options options;
  options.DataDir = Env("TOVAMI_DATA_DIR");
  options.E2EControl = Env("TOVAMI_E2E_CONTROL");
  options.SkipOnboarding = !options.E2EControl.empty();
  // Exactly "1" turns this on; "true" or an unset variable leaves it off.
  options.Offline = Env("TOVAMI_OFFLINE") == "1";
  options.Args = args;
  auto shell = bootstrap::App::New(options, std::move(sources));
  if (!shell) {
    err = Failed(shell.error());
    return 1;
  }
  if (auto failed = (*shell)->Run()) {
    err = Failed(failed);
    return 1;
  }
  // Handing over to a running instance counts as success, hence status 0 with a line in `out`.
  if ((*shell)->AlreadyRunning()) out = "Tovami is already running; its window was brought forward\n";
  return 0;
}

}  // namespace tovami::cmd
