/*
 * Drives an external registration program as a child process and keeps the result in step with the
 * payload on disk. Verbs that need no extra rights go through Hidden, while install, update,
 * repair and remove go through RunElevated, which first checks who could alter the program. Query
 * is the shared path for state: it stores what was reported under mu_, and Observed,
 * SelectedForSession and CanUpdateWhileSelected read that copy. Listen starts a background task
 * that validates the payload once and then polls, and Capture refuses work until that validation
 * has succeeded. Install, UpdateAutomatically and Remove take maintenance_, so they run one at a
 * time.
 */
#include "desktop/infrastructure/tsf/registration.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "desktop/infrastructure/imebridge/keyboard_settings.h"
#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/verify.h"
#include "platform/ipc/child_process.h"
#include "platform/ipc/file_protection.h"
#include "platform/platform_id.h"

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Err Unverified(std::string detail) { return domain::Fail(domain::ErrorCode::kArtifactUnverified, std::move(detail)); }

// Keeps the stage apart from the text, so that InputMethodSetupStage can recover it from an error
// chain without parsing the message.
class StageError : public support::ErrorBase {
 public:
  StageError(std::string stage, Err cause) : stage_(std::move(stage)), cause_(std::move(cause)) {}
  std::string Message() const override { return "Windows TSF " + stage_ + ": " + support::MessageOf(cause_); }
  Err Cause() const override { return cause_; }
  const std::string& Stage() const { return stage_; }

 private:
  std::string stage_;
  Err cause_;
};

// Recognised by its type in the error chain, not by its text; InputMethodUpdateDeferred depends on
// that.
class DeferredError : public support::ErrorBase {
 public:
  std::string Message() const override { return "Windows input method update deferred until the source is unused"; }
};

// A program's own error with the collected output: "Windows TSF <verb>: <cause> (<output>)".
class RunError : public support::ErrorBase {
 public:
  RunError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Err Cause() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text that is all whitespace has to leave here, since both searches would give npos and the
  // length below would make no sense.
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A build identity is exactly 64 lowercase hex digits. Uppercase is refused too: 64 times 'a'
// passes, 64 times 'A' does not.
bool ValidBuild(const std::string& build) {
  if (build.size() != 64) return false;
  for (char c : build) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class SameUser : public Launcher {
 public:
  Result<int> RunElevated(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    auto child = platform::ipc::ChildProcess::Start(program, args, true);
    if (!child) return support::Fail(support::Wrap("Windows TSF administrator approval", child.error()));
    platform::ipc::ChildProcess* raw = child->get();
    // Cancelling the context kills the child, which ends the blocking read and wait below. The
    // hook is declared after child and so is destroyed before the object that raw points to. The
    // output is read before Wait, because a child stuck on a full pipe would not exit.
    auto hook = ctx.OnDone([raw] { raw->Kill(); });
    (*child)->ReadAll(1 << 20);
    const int status = (*child)->Wait();
    // A killed child also yields a status, so the context's error takes precedence; otherwise
    // RunElevated would report a cancelled run as a failed helper.
    if (ctx.Done()) return support::Fail(ctx.Error());
    return status;
  }
};

}  // namespace

Err SetupError(std::string stage, Err cause) { return support::Make<StageError>(std::move(stage), std::move(cause)); }

std::string InputMethodSetupStage(const Err& err) {
  // Errors made by Unverified carry no stage, so a build mismatch in Activate gives "" here even
  // though it happened during setup.
  auto* e = support::FindIn<StageError>(err);
  return e ? e->Stage() : "";
}

Err UpdateDeferred() { return support::Make<DeferredError>(); }
bool InputMethodUpdateDeferred(const Err& err) { return support::FindIn<DeferredError>(err) != nullptr; }

std::shared_ptr<Launcher> CurrentUserLauncher() { return std::make_shared<SameUser>(); }

// The whole output must be one JSON object. Text in front of it, as in "note {...}", is an error
// and not something to skip, so a half-understood report cannot pass for a state.
Result<State> ParseState(std::string_view output) {
  auto json = support::ParseJson(output);
  if (!json) return support::Fail(support::Wrap("Windows TSF state", json.error()));
  if (!json->is_object()) return support::Fail(support::NewError("Windows TSF state: want a JSON object"));
  State s;
  support::ObjectReader r(*json, support::Decoding::kLenient, "Windows TSF state");
  r.Field("registered", s.Registered);
  r.Field("enabled", s.Enabled);
  r.Field("selected", s.Selected);
  r.Field("build", s.Build);
  r.Field("legacy", s.Legacy);
  r.Field("upgradeRequired", s.UpgradeRequired);
  r.Field("loader", s.Loader);
  if (auto err = r.Finish()) return support::Fail(err);
  return s;
}

// Enabled and Selected play no part: a registration can be current and still disabled, which is
// why InstallRun and Activate test Enabled separately.
bool Current(const State& s, const std::string& build) {
  return s.Registered && !s.Legacy && !s.UpgradeRequired && s.Build == build;
}

IME::IME(IMEOptions options) : options_(std::move(options)) {
  if (!options_.Elevated) options_.Elevated = CurrentUserLauncher();
  if (options_.InstalledRoot.empty()) options_.InstalledRoot = kInstalledClientRoot;
  auto path = imebridge::UserPipePath();
  // A constructor cannot return an error, so a failed path lookup is kept and handed out by Listen
  // before the server is started.
  if (!path) init_err_ = path.error();
  imebridge::IMEOptions o;
  o.Path = path ? *path : "";
  o.OnLeave = options_.OnLeave;
  o.OnDictate = options_.OnDictate;
  o.Identity = options_.Identity;
  server_ = std::make_unique<imebridge::IME>(std::move(o));
  server_->RequireBeginAcknowledgement();
  server_->RequireClientVerification(InstalledClientVerifier(options_.InstalledRoot, options_.InstalledOwner));
}

IME::~IME() {
  // Close cancels the polling task and Wait joins it. Both must come before the members go,
  // because Observe uses this, mu_ and the options until it returns.
  Close();
  tasks_.Wait();
}

// Looks for the registration program in "ime" and then in the platform's own subfolder, and the
// first match wins. The error_code overloads turn an unreadable path into "not found here" instead
// of an exception.
Result<std::string> IME::PayloadFolder() {
  if (options_.UserInstall) return options_.UserInstall->Folder();
  auto resources = options_.Resources ? options_.Resources() : Result<std::string>(std::string());
  if (!resources) return support::Fail(resources.error());
  for (const fs::path& folder : {fs::path(*resources) / "ime", fs::path(*resources) / platform::kPlatformID / "ime"}) {
    std::error_code ec;
    if (fs::exists(folder / kRegistrationProgram, ec) && !fs::is_directory(folder / kRegistrationProgram, ec)) {
      return folder.string();
    }
  }
  return support::Fail(support::NewError("Windows TSF runtime is not bundled"));
}

// Checks the payload anew at each call, so Install, Activate and UpdateAvailable judge the files
// as they are now. Capture relies on the result that Observe stored.
Result<std::string> IME::Validate() {
  if (options_.UserInstall) return options_.UserInstall->Build();
  auto folder = PayloadFolder();
  if (!folder) return support::Fail(folder.error());
  return ValidatePayload(*folder);
}

Err IME::Listen() {
  if (init_err_) return init_err_;
  if (Err err = server_->Listen()) return err;
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  {
    // The cancel function is stored before the task starts, so a Close that comes right after
    // Listen can already stop it.
    std::lock_guard lock(mu_);
    polling_ = true;
    cancel_ = cancel;
  }
  // The context is copied into the task, since the local one ends when Listen returns.
  tasks_.Go([this, ctx = ctx] { Observe(ctx); });
  return nullptr;
}

void IME::Observe(support::Context ctx) {
  auto build = Validate();
  {
    // The error and validated_ change under one lock, so Capture cannot see a finished validation
    // without its outcome.
    std::lock_guard lock(mu_);
    build_ = build ? *build : "";
    build_err_ = build ? nullptr : build.error();
    validated_ = true;
  }
  while (!ctx.Done()) {
    // Each query gets one second, after which a hanging registration program is killed. With the
    // default period of 2 s, a program that hangs is thus tried about every 3 s. The sleep uses
    // the outer context, so Close also cuts the pause short.
    auto [limited, cancel] = support::WithTimeout(ctx, support::Clock::Real(), 1s);
    (void)Query(limited);
    cancel();
    support::Sleep(ctx, support::Clock::Real(), options_.PollPeriod);
  }
}

// Runs a second time from the destructor when the owner has already closed. The cancel function is
// copied under the lock but called after its release, so that nothing it sets off meets mu_ still
// held.
void IME::Close() {
  std::optional<support::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    polling_ = false;
  }
  if (cancel) (*cancel)();
  server_->Close();
}

// Runs one verb with the caller's own rights and returns the raw output. Exit status 0 alone
// decides success; making sense of the text is left to the caller.
Result<std::string> IME::Hidden(const Context& ctx, const std::string& verb) {
  auto folder = PayloadFolder();
  if (!folder) return support::Fail(folder.error());
  const std::string program = (fs::path(*folder) / kRegistrationProgram).string();
  auto child = platform::ipc::ChildProcess::Start(program, {verb}, true);
  if (!child) return support::Fail(support::Make<RunError>("Windows TSF " + verb + ": " + support::MessageOf(child.error()) + " ()", child.error()));
  platform::ipc::ChildProcess* raw = child->get();
  auto hook = ctx.OnDone([raw] { raw->Kill(); });
  (*child)->CloseInput();
  const std::string output = (*child)->ReadAll(1 << 20);
  const int status = (*child)->Wait();
  // The child has been waited for, so a later cancellation must no longer try to kill it.
  hook.Reset();
  if (status != 0) {
    // Cancellation is named as the cause instead of the status left by the kill. For a plain
    // failure with status 2 and no output the text becomes "Windows TSF query: exit status 2 ()".
    const Err cause = ctx.Done() ? ctx.Error() : support::NewError("exit status " + std::to_string(status));
    return support::Fail(support::Make<RunError>(
        "Windows TSF " + verb + ": " + support::MessageOf(cause) + " (" + Trim(output) + ")", cause));
  }
  return output;
}

Err IME::RunElevated(const Context& ctx, const std::vector<std::string>& args) {
  auto folder = PayloadFolder();
  if (!folder) return folder.error();
  const std::string program = (fs::path(*folder) / kRegistrationProgram).string();
  // A helper the user can replace must never get administrator rights.
  if (platform::ipc::ProtectedEntry(program) || platform::ipc::ProtectedEntry(*folder)) {
    return Unverified("input method artifact unverified");
  }
  auto status = options_.Elevated->RunElevated(ctx, program, args);
  if (!status) return status.error();
  if (*status == 0) return nullptr;
  // Status 75 is the helper's way of saying "not now", and callers must be able to tell it from a
  // failure. Any other nonzero status, such as 1, becomes a plain error with the number in it.
  if (*status == kExitDeferred) return UpdateDeferred();
  return support::NewError("Windows TSF elevated helper failed (" + std::to_string(*status) + ")");
}

// The state is fetched without holding mu_, so readers of the last observation do not wait for a
// child process.
Result<State> IME::Query(const Context& ctx) {
  Result<State> state = support::Fail(support::NewError("no state"));
  if (options_.UserInstall) {
    state = options_.UserInstall->Query();
  } else {
    auto output = Hidden(ctx, "query");
    state = output ? ParseState(*output) : Result<State>(support::Fail(output.error()));
  }
  std::lock_guard lock(mu_);
  if (!state) {
    // A failed query leaves observed_ alone: Observed keeps giving the last good state, and
    // ObservationError tells that it may be out of date.
    observation_err_ = state.error();
    return state;
  }
  observed_ = *state;
  // A good query clears an earlier query error but not a payload error. After a failed validation
  // in Observe, the payload error is what ObservationError keeps reporting.
  observation_err_ = validated_ && build_err_ ? build_err_ : nullptr;
  return state;
}

State IME::Observed() {
  std::lock_guard lock(mu_);
  return observed_;
}

Err IME::ObservationError() {
  std::lock_guard lock(mu_);
  return observation_err_;
}

// Without Listen no validation takes place, so a capture is refused as pending. The lock is
// released before the server is asked, so a slow capture does not hold up Query.
Result<contracts::TargetSnapshot> IME::Capture(const Context& ctx, const contracts::Identity& identity) {
  {
    std::lock_guard lock(mu_);
    if (!validated_) {
      return support::Fail(domain::Fail(domain::ErrorCode::kTargetUnsupported, "Windows TSF payload validation is pending"));
    }
    if (build_err_) return support::Fail(imebridge::ErrArtifactUnverified());
  }
  return server_->Capture(ctx, identity);
}

bool IME::SelectedForSession() {
  // A connected client settles the question at once. Otherwise the answer is as old as the last
  // query, since none is made here.
  if (server_->ActiveClient()) return true;
  // The text-service framework's own profile query does not exist here; the registration
  // program's last report stands for it.
  std::lock_guard lock(mu_);
  return observed_.Selected;
}

bool IME::CanUpdateWhileSelected() {
  std::lock_guard lock(mu_);
  // Mirrors InstallRun, where a registration with a loader may be updated while selected. A
  // pending observation error makes the answer false, as the stored state can then not be relied
  // on.
  return !observation_err_ && observed_.Loader && !observed_.Legacy && observed_.Registered && observed_.Enabled;
}

// Any failure counts as "no update", and so does a missing registration, which calls for an
// install instead. The call blocks for the payload check and for a query of up to one second.
bool IME::UpdateAvailable() {
  auto build = Validate();
  if (!build) return false;
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), 1s);
  auto state = Query(ctx);
  cancel();
  return state && state->Registered && !Current(*state, *build);
}

Err IME::WaitRegistered(const Context& ctx, const std::string& build) {
  for (;;) {
    auto state = Query(ctx);
    if (!state) return SetupError("discovery", state.error());
    // The first registered state decides. A different build fails at once, as waiting longer is
    // meant for a registration that has not appeared yet.
    if (state->Registered) {
      return Current(*state, build) ? nullptr : Unverified("observed Windows TSF installed build differs");
    }
    if (!support::Sleep(ctx, support::Clock::Real(), 250ms)) return SetupError("discovery", ctx.Error());
  }
}

Err IME::WaitEnabled(const Context& ctx, const std::string& build) {
  for (;;) {
    auto state = Query(ctx);
    if (!state) return SetupError("enable", state.error());
    // The build is compared in each round and before Enabled, so a registration replaced during
    // the wait is not reported as success.
    if (!Current(*state, build)) return Unverified("Windows TSF registration changed during enablement");
    if (state->Enabled) return nullptr;
    if (!support::Sleep(ctx, support::Clock::Real(), 250ms)) return SetupError("enable", ctx.Error());
  }
}

Err IME::Install() {
  std::lock_guard lock(maintenance_);
  return InstallRun(false);
}

Err IME::UpdateAutomatically() {
  std::lock_guard lock(maintenance_);
  return InstallRun(true);
}

// Needs maintenance_ held by the caller. Settles what to do from one state taken at the start:
// enable a current registration, defer, install afresh or update.
Err IME::InstallRun(bool unattended) {
  auto build = Validate();
  if (!build) return build.error();
  const std::string b = *build;
  if (Err err = server_->EnsureListening()) return err;
  auto folder = PayloadFolder();
  if (!folder) return folder.error();
  const std::string library = (fs::path(*folder) / kServiceLibrary).string();
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), 120s);
  server_->BeginUpdate();
  // Pairs BeginUpdate with EndUpdate on each of the many returns below, and releases the 120 s
  // context that bounds the whole run.
  struct End {
    IME* self;
    support::CancelFunc& cancel;
    ~End() {
      self->server_->EndUpdate();
      cancel();
    }
  } end{this, cancel};
  auto s = Query(ctx);
  if (!s) return s.error();
  const State state = *s;
  if (Current(state, b)) {
    // An unattended run leaves a disabled registration as it is; an explicit install enables it.
    if (unattended || state.Enabled) return nullptr;
    if (ctx.Done()) return ctx.Error();
    if (auto out = Hidden(ctx, "enable"); !out) return out.error();
    return WaitEnabled(ctx, b);
  }
  // Unattended runs update what is registered and enabled, and do not install or revive anything
  // unasked.
  if (unattended && !(state.Registered && state.Enabled)) return UpdateDeferred();
  // Without a loader, a text service in use defers even an explicit install. For example, an old
  // build with selected true and loader false stops here, while loader true goes on to the update.
  if (state.Registered && !state.Loader && (state.Selected || server_->ActiveClient())) return UpdateDeferred();
  std::vector<std::string> args = {"install", library, b};
  if (state.Registered) {
    // The old build comes from the program's output and is about to become an argument of an
    // elevated command, so its form is checked first.
    if (!ValidBuild(state.Build)) return Unverified("installed Windows TSF build is invalid");
    args = {"update", library, b, state.Build};
  }
  if (ctx.Done()) return ctx.Error();
  if (Err err = RunElevated(ctx, args)) {
    if (InputMethodUpdateDeferred(err)) {
      // Refreshes the observation after a deferral. If that query fails, its error is returned in
      // place of the deferral.
      if (auto fresh = Query(ctx); !fresh) return fresh.error();
    }
    return err;
  }
  auto [limited, cancel_wait] = support::WithTimeout(ctx, support::Clock::Real(), 30s);
  struct CancelWait {
    support::CancelFunc& c;
    ~CancelWait() { c(); }
  } cancel_wait_on_exit{cancel_wait};
  if (Err err = WaitRegistered(limited, b)) return err;
  // Decided by the state from before the update: with a loader that is not legacy, no enabling
  // step follows.
  if (state.Loader && !state.Legacy) return nullptr;
  // Carries an enabled registration over to the new build, with the legacy one disabled first. A
  // fresh install ends without being enabled, which is left to Activate.
  if (state.Registered && state.Enabled) {
    if (state.Legacy) {
      if (auto out = Hidden(limited, "disable-legacy"); !out) return out.error();
    }
    if (auto out = Hidden(limited, "enable"); !out) return out.error();
    return WaitEnabled(limited, b);
  }
  return nullptr;
}

Err IME::Activate(const Context& ctx) {
  auto build = Validate();
  if (!build) return build.error();
  const std::string b = *build;
  if (Err err = server_->EnsureListening()) return SetupError("connection", err);
  auto state = Query(ctx);
  if (!state) return SetupError("discovery", state.error());
  if (!state->Registered) return SetupError("discovery", support::NewError("Windows TSF is not registered"));
  // Activation does not update: a registration of another build is refused before anything is
  // changed.
  if (!Current(*state, b)) return Unverified("installed Windows TSF build differs");
  if (auto out = Hidden(ctx, "enable"); !out) return SetupError("enable", out.error());
  if (ctx.Done()) return SetupError("enable", ctx.Error());
  auto again = Query(ctx);
  if (!again) return SetupError("enable", again.error());
  if (!Current(*again, b)) return Unverified("Windows TSF registration changed before repair");
  // Enabling is tried with the user's own rights first, and the elevated repair runs just when a
  // fresh query still shows it disabled. The build was compared again above, so the repair does
  // not touch a registration that changed meanwhile.
  if (!again->Enabled) {
    if (ctx.Done()) return SetupError("enable", ctx.Error());
    if (Err err = RunElevated(ctx, {"repair"})) return SetupError("enable", err);
    if (auto out = Hidden(ctx, "enable"); !out) return SetupError("enable", out.error());
  }
  if (Err err = WaitEnabled(ctx, b)) return err;
  if (ctx.Done()) return SetupError("selection", ctx.Error());
  if (auto out = Hidden(ctx, "select"); !out) return SetupError("selection", out.error());
  // Has no time limit of its own; the caller's context ends the wait.
  for (;;) {
    auto s = Query(ctx);
    if (!s) return SetupError("selection", s.error());
    if (!Current(*s, b)) return Unverified("Windows TSF registration changed during selection");
    if (s->Enabled && s->Selected) return nullptr;
    if (!support::Sleep(ctx, support::Clock::Real(), 250ms)) return SetupError("selection", ctx.Error());
  }
}

Err IME::Remove(const Context& ctx) {
  std::lock_guard lock(maintenance_);
  if (auto folder = PayloadFolder(); !folder) return folder.error();
  if (auto out = Hidden(ctx, "disable"); !out) return out.error();
  if (Err err = RunElevated(ctx, {"remove"})) return err;
  // The helper's success is not taken as proof: removal counts once a query no longer reports a
  // registration.
  auto state = Query(ctx);
  if (!state) return state.error();
  if (state->Registered) return support::NewError("Windows TSF removal was not observed");
  return nullptr;
}

Err IME::ApplyKeyboard(const application::KeyboardPreferences& prefs, const std::string& dictation_key) {
  fs::path roaming;
  // An empty variable counts as unset. With XDG_CONFIG_HOME empty and HOME=/home/u, the base
  // becomes /home/u/.config.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    roaming = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    roaming = fs::path(home) / ".config";
  } else {
    return support::NewError("the roaming configuration folder is unknown: set XDG_CONFIG_HOME or HOME");
  }
  return imebridge::WriteKeyboardSettings((roaming / "Tovami" / "keyboard.json").string(), dictation_key, prefs);
}

}  // namespace tovami::tsf
