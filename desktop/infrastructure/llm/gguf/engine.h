// The local rewrite model run through one private llama-server process: which build starts,
// its private folder and socket, the health wait, the HTTP exchanges over the socket, and the
// generation stage handed to the rewrite pipeline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"
#include "desktop/infrastructure/llm/rewrite/pipeline.h"
#include "platform/llm_runtime.h"
#include "platform/process_group.h"

namespace tovami::llm::gguf {

inline constexpr const char* kModelFile = "Qwen3.5-2B-Q4_K_M.gguf";
inline constexpr std::size_t kMaxReplyBytes = 8 << 20;

struct Config {
  std::string ModelDir;
  int Threads = 0;
  int MaxLength = 0;
  int MaxNewTokens = 0;
};

const support::Err& ErrRuntimeUnavailable();  // "GGUF runtime reload failed"

// The build for these registers: "llama-server-avx2" or "llama-server".
std::string RuntimeExecutable(const platform::CpuRegisters& regs);
// --threads-batch: the larger of the thread count and min(processors / 2, 8).
int BatchThreads(int threads, int processors);
// The environment handed to llama-server: without LLAMA_ARG_* and GGML_* in any case.
std::vector<std::string> FilterEnvironment(const std::vector<std::string>& env);
// The 31 arguments after the program path.
std::vector<std::string> CommandLine(const Config& config, const std::string& socket_path,
                                     const std::string& private_dir, int processors);

// Watches a stop flag every 5 ms by `clock`; the returned operation ends the watching and waits
// for it.
std::function<void()> ObserveCancellation(const std::atomic<bool>* flag, std::function<void()> action,
                                          support::Clock& clock = support::Clock::Real());
// A context cancelled when the flag is raised (looked at every 5 ms by `clock`), and its cancel
// operation.
std::pair<support::Context, support::CancelFunc> StopContext(const std::atomic<bool>& flag,
                                                             support::Clock& clock = support::Clock::Real());

struct Exited {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class Engine {
 public:
  struct Loaded;
  // Starts llama-server and waits until it is healthy; gives the load time in milliseconds.
  static support::Result<std::pair<std::unique_ptr<Engine>, double>> Load(
      const Config& config, const std::string& runtime_dir, const std::atomic<bool>* stop);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops the process and removes the private folder; safe to call more than once.
  void Close();
  // One exchange over the socket; `reply` null discards the body.
  support::Err Request(const support::Context& ctx, const std::string& method, const std::string& path,
                       const nlohmann::json* body, nlohmann::json* reply);

  support::Result<engine::Result> Run(const std::atomic<bool>& stop, const engine::Request& request);
  support::Result<engine::Result> Complete(const support::Context& ctx, const prompt::ChatRequest& request);
  support::Err EndSession();

  const std::string& PrivateDir() const { return socket_dir_; }
  int Pid() const { return process_ ? process_->Pid() : 0; }

 private:
  Engine() = default;
  void TakeOver(Engine& other);
  support::Result<nlohmann::json> Generate(const support::Context& ctx, bool prefill,
                                           const prompt::ChatRequest& request, std::int64_t* prompt_tokens);
  support::Result<engine::Result> Stage(const support::Context& ctx, bool prefill,
                                        const prompt::ChatRequest& request);
  void Kill();
  bool WaitExited(std::chrono::milliseconds timeout);

  Config config_;
  std::string runtime_dir_;
  bool reload_ = false;
  std::vector<std::string> cmd_;
  std::shared_ptr<platform::ProcessGroup> process_;
  std::shared_ptr<Exited> exited_;
  std::thread watcher_;
  std::string socket_dir_;
  std::string socket_path_;
  std::shared_ptr<const rewrite::Pipeline> pipeline_;
  std::string session_;
};

}  // namespace tovami::llm::gguf
