/*
 * Runs the local rewrite worker behind a small state machine and shares it between dictation
 * rewrites and keyboard completions. One routine finds or fetches the model, starts the worker and
 * publishes the client; rewrites and completions copy that client under mu_ and call it with the
 * lock released. Status changes are made under mu_, and listeners then get a copy on the changing
 * thread. The state "unsupported" is decided in the constructor and is final.
 */
#include "desktop/infrastructure/rewriting/service.h"

#include <algorithm>
#include <filesystem>

#include "core/support/scope_exit.h"
#include "models/pins.h"
#include "platform/platform_id.h"

namespace tovami::rewriting {

using domain::ErrorCode;
using support::Err;
using support::Fail;

namespace {

// Follows symbolic links, so a link to a program counts; a folder of that name, a missing path or
// a status error gives false.
bool FileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace

std::string Locate(const std::string& resources) {
  const std::filesystem::path root(resources);
  // The plain folder wins over the platform one, and both programs must be in the same folder.
  for (const auto& folder : {root / "llm", root / std::string(platform::kPlatformID) / "llm"}) {
    if (FileExists(folder / std::string(kWorkerProgram)) && FileExists(folder / std::string(kServerProgram))) {
      return folder.string();
    }
  }
  return {};
}

support::Duration Timeout(std::string_view engine) {
  return engine == "cloud" ? std::chrono::seconds(15) : std::chrono::seconds(30);
}

Service::Service(std::shared_ptr<RewriterStore> store, std::string worker_folder, int threads,
                 std::string_view platform, const models::Catalog& catalog,
                 std::optional<llm::client::Settings> worker)
    : store_(std::move(store)), bundled_(std::move(worker_folder)), threads_(threads),
      worker_(worker.value_or(llm::client::Settings{})) {
  model_ = catalog.Rewriter(models::kLocalRewriterID);
  // EnableImpl turns back on "unsupported", so past that check model_ holds a value and bundled_
  // is not empty.
  bool supported = model_ && !bundled_.empty() &&
                   std::find(model_->Platforms.begin(), model_->Platforms.end(), platform) != model_->Platforms.end();
  status_.State = supported ? "off" : "unsupported";
  if (model_) {
    status_.SizeBytes = model_->SizeBytes();
    status_.Name = model_->Name;
    status_.Unpinned = !models::Pinned(*model_);
  }
}

// Cancels a start or completion still running, then closes the client after the lock is released,
// so a slow close does not hold mu_.
Service::~Service() {
  std::shared_ptr<llm::client::Client> client;
  {
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    if (ranking_cancel_) (*ranking_cancel_)();
    client = std::move(client_);
  }
  if (client) client->Close();
}

void Service::OnStatus(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

Status Service::CurrentStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

// `change` runs with mu_ held and must not call anything that locks it, as std::mutex is not
// recursive. Listeners run after the release, so they may call CurrentStatus. They are called even
// when the change altered nothing.
void Service::Set(const std::function<void(Status&)>& change) {
  Status copy;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    change(status_);
    copy = status_;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(copy);
}

void Service::Refresh() {
  {
    std::lock_guard lock(mu_);
    if (status_.State == "unsupported") return;
  }
  bool installed = store_ && model_ && store_->InstalledRewriter(*model_).has_value();
  Set([&](Status& s) { s.Installed = installed; });
}

Err Service::Enable(const support::Context& ctx) { return EnableImpl(ctx, false); }
Err Service::Download(const support::Context& ctx) { return EnableImpl(ctx, true); }

// A cancellation is an ordinary end and gives "off"; other errors give "failed". An error without
// a code appears as kModelUnsupported in the status, while the caller still gets the error itself.
Err Service::FailWith(Err err) {
  ErrorCode code = domain::CodeOf(err);
  if (code == ErrorCode::kCancelled) {
    Set([](Status& s) { s.State = "off"; });
  } else {
    Set([&](Status& s) {
      s.State = "failed";
      s.Failure = code.empty() ? ErrorCode::kModelUnsupported : code;
    });
  }
  return err;
}

Err Service::EnableImpl(const support::Context& ctx, bool download) {
  support::Context derived = support::Context::Background();
  support::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (status_.State == "unsupported") {
      return domain::WithDiagnostic(ErrorCode::kModelUnsupported, "setup", "worker_unsupported",
                                    domain::Fail(ErrorCode::kModelUnsupported,
                                                 "rewrite runtime not bundled for this platform"));
    }
    // cancel_ doubles as the mark of a start in progress. A second caller gets null at once, so a
    // null return does not prove that a client exists. A client whose worker has died does not
    // block a new start.
    if ((client_ && client_->Alive()) || cancel_) return nullptr;
    std::tie(derived, cancel) = support::WithCancel(ctx);
    cancel_ = cancel;
  }
  // Covers each return below; a mark left behind would make later starts return without doing
  // anything.
  support::ScopeExit clear{[&] {
    {
      std::lock_guard lock(mu_);
      cancel_.reset();
    }
    cancel();
  }};

  // A null store gives the same kModelMissing as a store without the model: Enable then ends
  // "off", Download "failed".
  auto folder = store_ ? store_->InstalledRewriter(*model_)
                       : support::Result<std::string>(Fail(domain::Fail(ErrorCode::kModelMissing, model_->ID)));
  if (download) {
    Set([](Status& s) {
      s.State = "provisioning";
      s.Failure = {};
    });
    if (store_) {
      folder = store_->EnsureRewriter(derived, *model_,
                                      [this](const std::string&, const std::string& phase, std::int64_t done,
                                             std::int64_t total) {
                                        Set([&](Status& s) {
                                          s.Phase = phase;
                                          s.Done = done;
                                          s.Total = total;
                                        });
                                      });
    }
  } else if (!folder && domain::CodeOf(folder.error()) == ErrorCode::kModelMissing) {
    Set([](Status& s) {
      s.State = "off";
      s.Failure = {};
      s.Installed = false;
    });
    return nullptr;
  }
  if (!folder) return FailWith(folder.error());

  Set([](Status& s) {
    s.State = "loading";
    s.Installed = true;
  });
  llm::client::Settings settings = worker_;
  settings.Program = (std::filesystem::path(bundled_) / std::string(kWorkerProgram)).string();
  settings.Runtime = bundled_;
  settings.Model = *folder;
  settings.Threads = threads_;
  settings.MaxLength = kContextBudget;
  settings.MaxNewTokens = kOutputBudget;
  settings.DiscardStderr = true;
  auto started = llm::client::Client::Start(derived, settings);
  if (!started) return FailWith(started.error());

  {
    std::unique_lock lock(mu_);
    // Checked under the lock that publishes the client. Disable cancels and takes client_ in one
    // locked step, so either the cancel is seen here or Disable finds the client and closes it.
    // The unlock comes first because Set locks mu_ again.
    if (derived.Done()) {
      lock.unlock();
      started->client->Close();
      Set([](Status& s) { s.State = "off"; });
      return domain::Fail(ErrorCode::kCancelled, "rewrite disabled");
    }
    client_ = started->client;
  }
  Set([](Status& s) { s.State = "ready"; });
  return nullptr;
}

void Service::Disable() {
  std::shared_ptr<llm::client::Client> client;
  bool unsupported;
  {
    std::lock_guard lock(mu_);
    if (ranking_cancel_) (*ranking_cancel_)();
    if (cancel_) (*cancel_)();
    client = std::move(client_);
    client_.reset();
    unsupported = status_.State == "unsupported";
  }
  if (client) client->Close();
  if (!unsupported) Set([](Status& s) { s.State = "off"; });
}

bool Service::Ready() {
  std::lock_guard lock(mu_);
  return client_ && client_->Alive();
}

void Service::ObserveWorkerFailure(const std::shared_ptr<llm::client::Client>& client, bool failed) {
  // A failed call whose worker still lives, such as a cancelled one, leaves the state alone.
  if (!failed || client->Alive()) return;
  Status copy;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    // Two calls can see the same worker die: the first clears client_, the second stops here, so
    // one failure is published. A client already taken by Disable is ignored too.
    if (client_ != client) return;
    client_.reset();
    status_.State = "failed";
    status_.Failure = ErrorCode::kModelUnsupported;
    copy = status_;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(copy);
}

support::Result<ports::RewriteResult> Service::Rewrite(const support::Context& ctx,
                                                       const ports::RewriteRequest& request) {
  std::shared_ptr<llm::client::Client> client;
  bool installed;
  {
    std::lock_guard lock(mu_);
    // Counting and cancelling in one locked step lets no completion start in between. It is a
    // count because rewrites may overlap: when the first of two ends, 1 is left and completions
    // stay refused.
    ++speech_jobs_;
    if (ranking_cancel_) (*ranking_cancel_)();
    client = client_;
    installed = status_.Installed && store_ != nullptr;
  }
  support::ScopeExit leave{[this] {
    std::lock_guard lock(mu_);
    --speech_jobs_;
  }};
  // Only a translation starts the worker on demand, and only if an earlier Refresh or start has
  // set Installed.
  if (!client && !request.TargetLanguage.empty() && installed) {
    if (Err err = EnableImpl(ctx, false)) return Fail(err);
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (!client) {
    return Fail(domain::WithDiagnostic(ErrorCode::kModelMissing, "setup", "worker_missing",
                                       domain::Fail(ErrorCode::kModelMissing, "rewrite model not running")));
  }
  auto result = client->Rewrite(ctx, request);
  ObserveWorkerFailure(client, !result);
  return result;
}

void Service::End(const contracts::Identity& identity) {
  std::shared_ptr<llm::client::Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  if (client) client->End(identity);
}

support::Result<llm::engine::Result> Service::Complete(const support::Context& ctx,
                                                       const llm::prompt::ChatRequest& chat) {
  std::shared_ptr<llm::client::Client> client;
  support::Context derived = support::Context::Background();
  support::CancelFunc cancel;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (keyboard_suspended_ || speech_jobs_ > 0) {
      return Fail(domain::Fail(ErrorCode::kSessionBusy, "keyboard inference suspended for speech"));
    }
    if (!client_ || !client_->Alive()) {
      return Fail(domain::Fail(ErrorCode::kModelMissing, "local keyboard model unavailable"));
    }
    client = client_;
    if (ranking_cancel_) (*ranking_cancel_)();
    std::tie(derived, cancel) = support::WithCancel(ctx);
    epoch = ++ranking_epoch_;
    ranking_cancel_ = cancel;
  }
  auto result = client->Complete(derived, chat);
  ObserveWorkerFailure(client, !result);
  cancel();
  {
    std::lock_guard lock(mu_);
    // Clears only its own entry. If call 1 is replaced by call 2, the epoch is 2 when call 1 ends,
    // so the cancel function of call 2 stays in place.
    if (ranking_epoch_ == epoch) ranking_cancel_.reset();
  }
  return result;
}

// Turning it on also cancels the running completion. It is a plain flag, so one call with false
// undoes several with true.
void Service::SuspendKeyboard(bool on) {
  std::lock_guard lock(mu_);
  keyboard_suspended_ = on;
  if (on && ranking_cancel_) (*ranking_cancel_)();
}

}  // namespace tovami::rewriting
