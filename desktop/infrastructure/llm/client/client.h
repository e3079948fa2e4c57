// The client of one running local rewrite worker: starts it in its own process group, loads
// the model with the first request, routes replies by id and turns every way a request can
// fail into a coded diagnostic failure. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/contracts/contracts.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/internal/subprocess/subprocess.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"
#include "desktop/infrastructure/llm/protocol/protocol.h"

namespace tovami::llm::client {

// How long Close waits for the worker before it ends the group, and how long End waits for
// the worker's answer (longer than the worker's own cache erase).
inline constexpr support::Duration kCloseGrace = std::chrono::seconds(5);
inline constexpr support::Duration kEndLimit = std::chrono::seconds(10);

struct Settings {
  std::string Program;  // the worker program
  std::string Runtime;  // sent as "runtime"
  std::string Model;    // sent as "model"
  int Threads = 0;
  int MaxLength = 0;
  int MaxNewTokens = 0;
  bool DiscardStderr = true;
  support::Duration CloseGrace = kCloseGrace;
  support::Duration EndLimit = kEndLimit;
};

struct LoadInfo {
  double LoadMs = 0;
  std::string PromptID;
  std::int64_t PrefixTokens = 0;
  std::int64_t PeakRSS = 0;
};

class Client {
 public:
  struct Started;
  static support::Result<Started> Start(const support::Context& ctx, const Settings& settings);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  support::Result<ports::RewriteResult> Rewrite(const support::Context& ctx, const ports::RewriteRequest& request);
  support::Result<engine::Result> Complete(const support::Context& ctx, const prompt::ChatRequest& chat);
  // Drops the worker's cached rewrite session; waits for the answer, at most kEndLimit.
  void End(const contracts::Identity& identity);
  // Ends the worker; returns when its output has been read to the end.
  void Close();
  bool Alive();

  // The session key of an identity: "id#generation".
  static std::string Session(const contracts::Identity& identity);

 private:
  struct Slot;
  Client(std::shared_ptr<subprocess::Process> process, const Settings& settings);
  void Read();
  support::Err Send(protocol::Request request);
  support::Result<protocol::Response> Call(const support::Context& ctx, protocol::Request request);
  bool WaitDone(std::optional<support::Duration> limit);

  std::shared_ptr<subprocess::Process> process_;
  const support::Duration close_grace_;
  const support::Duration end_limit_;
  std::atomic<std::uint64_t> next_{0};
  std::mutex write_mu_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  support::Err dead_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread reader_;
};

struct Client::Started {
  std::shared_ptr<Client> client;
  LoadInfo load;
};

}  // namespace tovami::llm::client
