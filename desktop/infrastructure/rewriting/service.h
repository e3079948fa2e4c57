// The local rewrite engine of the desktop program: decides whether local rewriting is possible
// here, provisions the rewrite model through the model store, starts and stops the worker,
// publishes a status, and serves dictation rewrites and keyboard completions, dictation first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/errors.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "desktop/infrastructure/llm/client/client.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"
#include "models/catalog.h"

namespace tovami::rewriting {

// The model store's part that the service needs.
class RewriterStore {
 public:
  virtual ~RewriterStore() = default;
  // Called with (artifact id, phase, bytes done, bytes in all) on the provisioning task.
  using Progress = std::function<void(const std::string&, const std::string&, std::int64_t, std::int64_t)>;
  // The folder of the installed and verified model; MODEL_MISSING when it is not there.
  virtual support::Result<std::string> InstalledRewriter(const models::FileModel& model) = 0;
  // Downloads and verifies it when needed; the folder.
  virtual support::Result<std::string> EnsureRewriter(const support::Context& ctx, const models::FileModel& model,
                                                      const Progress& progress) = 0;
};

// "unsupported", "off", "provisioning", "loading", "ready", "failed".
using State = std::string;

struct Status {
  rewriting::State State;
  std::string Phase;  // of the last provisioning report
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  bool Installed = false;
  std::int64_t SizeBytes = 0;
  std::string Name;
  // A file of the rewriter has no digest this build can check (no pin either).
  bool Unpinned = false;
  friend bool operator==(const Status&, const Status&) = default;
};

inline constexpr std::string_view kWorkerProgram = "tovami-llm";
inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr int kContextBudget = 4096;
inline constexpr int kOutputBudget = 2048;

// The folder that holds the worker programs inside the resources folder, or "".
std::string Locate(const std::string& resources);
// The time limit of one rewrite for a polish engine.
support::Duration Timeout(std::string_view engine);

class Service : public ports::Rewriter {
 public:
  using Listener = std::function<void(const Status&)>;

  // `store` may be null (no model store: never installed). The client settings' timing
  // fields are taken from `worker` when given (tests shorten them).
  Service(std::shared_ptr<RewriterStore> store, std::string worker_folder, int threads, std::string_view platform,
          const models::Catalog& catalog, std::optional<llm::client::Settings> worker = std::nullopt);
  ~Service() override;

  void OnStatus(Listener listener);
  Status CurrentStatus();

  void Refresh();
  support::Err Enable(const support::Context& ctx);
  support::Err Download(const support::Context& ctx);
  void Disable();
  bool Ready();

  support::Result<ports::RewriteResult> Rewrite(const support::Context& ctx,
                                                const ports::RewriteRequest& request) override;
  void End(const contracts::Identity& identity) override;
  support::Result<llm::engine::Result> Complete(const support::Context& ctx, const llm::prompt::ChatRequest& chat);
  void SuspendKeyboard(bool on);

 private:
  support::Err EnableImpl(const support::Context& ctx, bool download);
  void Set(const std::function<void(Status&)>& change);
  support::Err FailWith(support::Err err);
  void ObserveWorkerFailure(const std::shared_ptr<llm::client::Client>& client, bool failed);

  std::shared_ptr<RewriterStore> store_;
  std::optional<models::FileModel> model_;
  std::string bundled_;
  int threads_;
  llm::client::Settings worker_;

  std::mutex mu_;
  Status status_;
  std::shared_ptr<llm::client::Client> client_;
  std::optional<support::CancelFunc> cancel_;
  std::vector<Listener> listeners_;
  std::optional<support::CancelFunc> ranking_cancel_;
  std::uint64_t ranking_epoch_ = 0;
  int speech_jobs_ = 0;
  bool keyboard_suspended_ = false;
};

}  // namespace tovami::rewriting
