// The text service as an installed component: the payload check, install and update through
// the registration program tovami-ime, activation with repair, removal, and the observation of
// its registration state. Wraps the socket server of imebridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/application/keyboard_preferences.h"
#include "core/support/sync.h"
#include "desktop/infrastructure/imebridge/ime.h"

namespace tovami::tsf {

using support::Context;
using support::Err;
using support::Result;

inline constexpr int kExitDeferred = 75;

// The registration state that `tovami-ime query` reports.
struct State {
  bool Registered = false;
  bool Enabled = false;
  bool Selected = false;
  std::string Build;
  bool Legacy = false;
  bool UpgradeRequired = false;
  bool Loader = false;
};
Result<State> ParseState(std::string_view output);
// Registered, neither legacy nor in need of an upgrade, and of this build.
bool Current(const State& state, const std::string& build);

// "Windows TSF <stage>: <cause>"; the stage is "connection", "discovery", "enable" or "selection".
Err SetupError(std::string stage, Err cause);
// The stage of a setup error in the chain, or "".
std::string InputMethodSetupStage(const Err& err);
// "Windows input method update deferred until the source is unused".
Err UpdateDeferred();
bool InputMethodUpdateDeferred(const Err& err);

// Runs a program with administrator rights and gives its exit status.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<int> RunElevated(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) = 0;
};
// Runs it with the caller's own rights (when the caller already is the administrator).
std::shared_ptr<Launcher> CurrentUserLauncher();

// An install of another kind owned by the user (the text service as the user's Fcitx 5 input
// method) in place of the registration program: its payload folder, the payload check giving
// the build identity, and the state it is in.
struct UserInstall {
  std::function<Result<std::string>()> Folder;
  std::function<Result<std::string>()> Build;
  std::function<Result<State>()> Query;
};

struct IMEOptions {
  std::function<Result<std::string>()> Resources;
  std::function<void()> OnLeave;
  std::function<void()> OnDictate;
  std::shared_ptr<Launcher> Elevated;                  // none: CurrentUserLauncher
  std::string InstalledRoot;                           // empty: kInstalledClientRoot
  std::uint32_t InstalledOwner = 0;                    // besides root, the owner of a per-user install
  platform::ipc::ProcessIdentity* Identity = nullptr;  // none: the system's
  support::Duration PollPeriod = std::chrono::seconds(2);
  std::optional<tsf::UserInstall> UserInstall;         // none: the registration program
};

class IME {
 public:
  explicit IME(IMEOptions options);
  ~IME();

  imebridge::IME& Server() { return *server_; }
  Err Listen();
  void Close();
  Result<State> Query(const Context& ctx);
  State Observed();
  Err ObservationError();
  Result<contracts::TargetSnapshot> Capture(const Context& ctx, const contracts::Identity& identity);
  bool SelectedForSession();
  Err Install();
  Err UpdateAutomatically();
  bool CanUpdateWhileSelected();
  bool UpdateAvailable();
  Err Activate(const Context& ctx);
  Err Remove(const Context& ctx);
  Err ApplyKeyboard(const application::KeyboardPreferences& prefs, const std::string& dictation_key);

  // The payload folder (holding tovami-ime) and the keyboard folder beside it; the user
  // install's own folder when there is one.
  Result<std::string> PayloadFolder();
  // Whether the text service is a user install (set up by its own port, not tovami-ime).
  bool UserInstalled() const { return options_.UserInstall.has_value(); }

 private:
  Err InstallRun(bool unattended);
  Result<std::string> Validate();
  Result<std::string> Hidden(const Context& ctx, const std::string& verb);
  Err RunElevated(const Context& ctx, const std::vector<std::string>& args);
  Err WaitRegistered(const Context& ctx, const std::string& build);
  Err WaitEnabled(const Context& ctx, const std::string& build);
  void Observe(support::Context ctx);

  IMEOptions options_;
  std::unique_ptr<imebridge::IME> server_;
  std::mutex mu_;
  std::mutex maintenance_;
  State observed_;
  Err init_err_;
  Err observation_err_;
  bool polling_ = false;
  std::optional<support::CancelFunc> cancel_;
  std::string build_;
  Err build_err_;
  bool validated_ = false;
  support::TaskGroup tasks_;
};

}  // namespace tovami::tsf
