// The speech recognition models of the program: the default bundle, activation (provision,
// load, swap in once no dictation holds a recognizer), the recognizer factory and finalizer
// ports over the loaded engines, and a status published to listeners.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/domain/model_selection.h"
#include "core/ports/ports.h"
#include "desktop/infrastructure/asr/streaming.h"
#include "desktop/infrastructure/provision/store.h"
#include "models/catalog.h"

namespace tovami::modelruntime {

using State = std::string;  // "unselected", "provisioning", "loading", "ready", "failed"

struct Status {
  modelruntime::State State = "unselected";
  std::string Bundle;
  std::string Artifact;
  provision::Phase Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  // The figures of a failure the user can act on.
  provision::Trouble Trouble = {};

  friend bool operator==(const Status&, const Status&) = default;
};

std::vector<domain::ModelOption> Options(const models::Catalog& catalog);
support::Result<std::pair<models::Bundle, domain::Selection>> SelectDefault(const models::Catalog& catalog);
asr::ModelConfig SpecFor(const models::Artifact& artifact, const std::string& folder, std::int64_t threads, const models::Bundle& bundle);

class Manager : public ports::RecognizerFactory, public ports::Finalizer {
 public:
  Manager(models::Catalog catalog, provision::Store& store, std::int64_t threads);
  ~Manager() override;

  void OnStatus(std::function<void(const Status&)> listener);
  modelruntime::Status Status();
  models::Bundle Bundle();
  bool Installed(const models::Bundle& bundle);
  // The room the bundle still needs in the store, what is free there, the store's folder, and
  // what of its download is on disk already.
  struct Room {
    std::int64_t NeedBytes = 0;
    std::int64_t FreeBytes = -1;
    std::string Folder;
    std::int64_t FetchedBytes = 0;
  };
  Room RoomFor(const models::Bundle& bundle);
  // Removes what a broken download of the last bundle activated left in the store.
  void DiscardDownload();
  // At most one activation runs at a time; a second waits for the first.
  support::Err Activate(const support::Context& ctx, const models::Bundle& bundle) { return Activation(ctx, bundle, true); }
  support::Err LoadInstalled(const support::Context& ctx, const models::Bundle& bundle) { return Activation(ctx, bundle, false); }
  support::Err Activation(const support::Context& ctx, const models::Bundle& bundle, bool download);

  support::Result<std::shared_ptr<ports::Recognizer>> NewRecognizer(const support::Context& ctx,
                                                                    const ports::RecognitionRequest& request) override;
  support::Result<std::string> Finalize(const support::Context& ctx, const ports::FinalizeRequest& request) override;
  std::string LatinCase();
  void Close();

  // For tests: the clock engines are loaded with.
  void SetClockForTesting(support::Clock& clock) { clock_ = &clock; }

 private:
  void SetStatus(const std::function<void(modelruntime::Status&)>& change);
  void Release();

  const models::Catalog catalog_;
  provision::Store& store_;
  const std::int64_t threads_;
  support::Clock* clock_ = &support::Clock::Real();
  std::mutex activation_mu_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::int64_t active_ = 0;
  std::shared_ptr<asr::Streaming> streaming_;
  std::shared_ptr<asr::Offline> offline_;
  models::Bundle bundle_;
  modelruntime::Status status_;
  std::vector<std::function<void(const modelruntime::Status&)>> listeners_;
};

}  // namespace tovami::modelruntime
