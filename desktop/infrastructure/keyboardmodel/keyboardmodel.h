// The candidate ranker worker program: its bundled models checked against the catalogue, the
// worker started and spoken to one exchange at a time, killed when it misbehaves, and offered
// as the keyboard ranker and scorer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/domain/errors.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "models/catalog.h"
#include "platform/ipc/child_process.h"

namespace tovami::keyboardmodel {

using support::Context;
using support::Err;
using support::Result;

inline constexpr const char* kTemplate = "zindrel-0.2.0";
inline constexpr const char* kPickModel = "sentence-model.safetensors";
inline constexpr const char* kScoreModel = "sentence-model-desktop.safetensors";

struct Status {
  std::string State;  // "unsupported", "off", "loading", "ready" or "failed"
  std::string Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  bool Installed = false;
  std::int64_t SizeBytes = 0;
  std::string Name;
  // A bundled file has no digest this build can check: the model can never load here.
  bool Unpinned = false;
};

// The worker program in the resources folder, or "".
std::string Locate(const std::string& resources);

class Worker : public ports::KeyboardRanker, public ports::KeyboardScorer {
 public:
  explicit Worker(std::unique_ptr<platform::ipc::ChildProcess> process) : process_(std::move(process)) {}
  ~Worker() override;
  Result<contracts::KeyboardRankResult> RankKeyboard(const Context& ctx,
                                                     const contracts::KeyboardRankRequest& request) override;
  Result<std::vector<double>> ScoreKeyboard(const Context& ctx, const std::string& before, const std::string& after,
                                            const std::vector<std::string>& texts) override;
  void Close();
  bool Alive();

 private:
  friend Result<std::shared_ptr<Worker>> OpenModels(const Context&, const std::string&, const std::string&,
                                                    const std::string&);
  Result<std::string> Exchange(const Context& ctx, const std::string& line);
  void CloseLocked();

  std::mutex mu_;  // one exchange at a time
  std::unique_ptr<platform::ipc::ChildProcess> process_;
  bool closed_ = false;
};

Result<std::shared_ptr<Worker>> OpenModels(const Context& ctx, const std::string& program, const std::string& pick,
                                           const std::string& score);

class Service : public ports::KeyboardRanker, public ports::KeyboardScorer {
 public:
  // `model` may be absent; `executable` empty when the program is absent.
  Service(std::optional<models::FileModel> model, std::string executable);
  ~Service() override;

  void OnStatus(std::function<void(const Status&)> listener);
  Status CurrentStatus();
  Err Enable(const Context& ctx);
  void Disable();
  void SuspendKeyboard(bool suspended);
  Result<contracts::KeyboardRankResult> RankKeyboard(const Context& ctx,
                                                     const contracts::KeyboardRankRequest& request) override;
  Result<std::vector<double>> ScoreKeyboard(const Context& ctx, const std::string& before, const std::string& after,
                                            const std::vector<std::string>& texts) override;

 private:
  void Set(const std::function<void(Status&)>& change);
  template <typename T, typename Call>
  Result<T> Use(const Context& ctx, bool ranking, Call call);

  std::mutex mu_;
  std::shared_ptr<Worker> worker_;
  std::optional<models::FileModel> model_;
  std::string executable_;
  Status status_;
  std::function<void(const Status&)> changed_;
  bool suspended_ = false;
};

}  // namespace tovami::keyboardmodel
