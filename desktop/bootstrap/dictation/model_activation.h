// The speech model and the polish services as the shell runs them: the bundles this platform
// can run, activation of the chosen one, the runtime's and the services' statuses shown in
// the interface state, the chain of polish start-ups, and the gate on starting a dictation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/application/coordinator.h"
#include "core/application/preferences.h"
#include "core/domain/errors.h"
#include "core/domain/model_selection.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "core/support/sync.h"
#include "desktop/bootstrap/dictation/apply.h"
#include "desktop/ui/shared/runtime/state.h"
#include "models/catalog.h"

namespace tovami::bootstrap {

namespace runtime = ui::runtime;


// The recommended bundle of the default choice; kept when the choice fails.
struct DefaultChoice {
  std::string Recommended;
  bool LatencyMeasured = false;
};

// The catalogue's bundles whose streaming artifact runs on `platform`, in catalogue order.
// `choice` is the model runtime's default choice; on success it updates `current`.
std::vector<runtime::Bundle> Bundles(const models::Catalog& catalog,
                                     const support::Result<std::pair<models::Bundle, domain::Selection>>& choice,
                                     DefaultChoice& current, std::string_view platform);

// An empty code stays empty, a code of the shared vocabulary stays, any other becomes
// CONTRACT_UNSUPPORTED.
domain::ErrorCode FilterCode(const domain::ErrorCode& code);

// A state change posted to the UI thread.
using StatePost = std::function<void(std::function<void(runtime::State&)>)>;

struct ActivationHooks {
  StatePost Post;
  std::function<bool(const models::Bundle&)> Installed;
  // The room the bundle needs before a download, shown on the cards; may be empty.
  std::function<void(const models::Bundle&, runtime::Model&)> Room;
  // The runtime's one activation procedure; downloading only when `download`.
  std::function<support::Err(const support::Context&, const models::Bundle&, bool download)> Activate;
  std::function<void(const std::string& event, const support::Err&)> Record;
};

// On a resource task: the bundle `id` (the recommended one when empty) is shown as active and
// activated; without an installed copy and no download allowed the state is
// "awaiting_download"; an unknown bundle is "unselected" with EVALUATION_UNAVAILABLE.
void ActivateModel(const models::Catalog& catalog, const std::string& recommended, const std::string& id,
                   bool download, const ActivationHooks& hooks);

// One status entry of the diagnostics log; a failed download adds its cause and the file it
// stopped at.
using StatusRecord = std::function<void(const std::string& event, const std::string& model,
                                        const std::string& outcome, const std::string& phase,
                                        const domain::ErrorCode& code, const std::string& reason,
                                        const std::string& file)>;

// The model runtime's status as the shell gets it.
struct ModelStatus {
  std::string State;
  std::string Bundle;
  std::string Artifact;
  std::string Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  runtime::ModelTrouble Trouble = {};
};

// A rewrite or ranker service's status.
struct ServiceStatus {
  std::string State;
  std::string Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  bool Installed = false;
  std::int64_t SizeBytes = 0;
  std::string Name;
  bool Unpinned = false;
};

// UI thread. `record` may be empty (no recorder): the state still changes. On "ready" the
// stale no-model failure is cleared with `snapshot`; `update_tray` runs last.
void ApplyModel(runtime::State& state, const ModelStatus& status, const StatusRecord& record,
                const application::Snapshot& snapshot, const std::function<void()>& update_tray);
void ApplyPolish(runtime::State& state, const ServiceStatus& status, const StatusRecord& record);
void ApplyKeyboardModel(runtime::State& state, const ServiceStatus& status);

// Starts or stops a dictation; a new one only while the model is ready.
struct ToggleHooks {
  std::function<application::Snapshot()> Snapshot;
  std::function<void(bool)> SetTranslating;
  std::function<void()> Toggle;
};
void ToggleDictation(const runtime::State& state, const ToggleHooks& hooks);

// What a polish start-up does to the services; run on its task.
struct PolishHooks {
  // An update is applying or waits for a restart, or updates are blocked on an unverified
  // install: nothing starts.
  std::function<bool()> Blocked;
  std::function<void()> DisableRewriter, DisableRanker, RefreshRewriter;
  std::function<void(const support::Context&)> EnableRanker;
  std::function<void(const support::Context&, bool download)> EnableRewriter;
  std::function<application::Preferences()> Preferences;  // the snapshot's
};

// The chain of polish start-ups: each cancels the one before, waits for it to end, and then
// sets the services up once; every start-up counts as a running resource job.
class PolishStarter {
 public:
  PolishStarter(PolishHooks hooks, std::atomic<std::int64_t>& resource_jobs)
      : hooks_(std::move(hooks)), resource_jobs_(resource_jobs) {}
  // Cancels the running start-up and waits for every task.
  ~PolishStarter();
  PolishStarter(const PolishStarter&) = delete;
  PolishStarter& operator=(const PolishStarter&) = delete;

  // UI thread.
  void Start(bool download);
  // Cancels the running start-up (quit).
  void Cancel();

 private:
  struct Done;
  void Run(const support::Context& ctx, const support::CancelFunc& cancel, const std::shared_ptr<Done>& previous,
           const std::shared_ptr<Done>& done, bool download);

  PolishHooks hooks_;
  std::atomic<std::int64_t>& resource_jobs_;
  support::CancelFunc cancel_;    // UI thread
  std::shared_ptr<Done> done_;    // UI thread
  support::TaskGroup tasks_;
};

}  // namespace tovami::bootstrap
