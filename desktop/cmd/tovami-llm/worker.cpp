/*
 * Answers requests one at a time while a second thread keeps reading input, so that a cancel can
 * reach the request that is running. Read decodes lines and queues them; Loop takes them with
 * Take, runs them through Dispatch and writes the reply under the request's id. The two threads
 * meet in Shared: mu guards the cancels and the running id, qmu the queue and how input ended, and
 * no code holds both. The engine is used by the loop's thread alone. The status is 0 after close,
 * end of input or a lost runtime, 1 after a failed write, 2 after an invalid or overlong line.
 */
#include "desktop/cmd/tovami-llm/worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "desktop/infrastructure/llm/gguf/engine.h"
#include "desktop/infrastructure/llm/protocol/protocol.h"
#include "desktop/infrastructure/llm/rewrite/pipeline.h"

namespace tovami::llm::worker {
namespace {

using protocol::Request;
using protocol::Response;

// With 64 requests waiting the reader blocks, and reads no further line, a cancel included, until
// Take removes one.
constexpr std::size_t kQueueRoom = 64;


Response Failure(const support::Err& err) {
  Response r;
  r.OK = false;
  r.Error = support::MessageOf(err);
  r.FailurePhase = domain::PhaseOf(err);
  r.FailureReason = domain::ReasonOf(err);
  return r;
}

Response Failure(const char* text) { return Failure(support::NewError(text)); }

Response CancelledReply() {
  Response r;
  r.OK = true;
  r.Cancelled = true;
  return r;
}

// kInvalid drops what is still queued; kNone and kTooLong let the queue drain first.
enum class Ending { kNone, kInvalid, kTooLong };

// What the reader task shares with the loop. The reader owns it with the loop, because it may
// still be reading input (a line sent after "close", say) when the loop has returned and the
// process is ending: it must never touch a worker that is gone.
struct Shared {
  explicit Shared(const Io& given) : io(given) {}
  // A copy, so the reader can go on calling Read when the caller's Io is gone.
  const Io io;

  std::mutex mu;
  std::set<std::uint64_t> cancelled;
  // Id of the rewrite, prefill or completion in progress; 0 means none.
  std::uint64_t running = 0;
  // Atomic because the engine gets it by reference and looks at it without holding mu.
  std::atomic<bool> stop{false};

  std::mutex qmu;
  std::condition_variable ready, room;
  std::deque<Request> queue;
  bool closed = false;
  Ending ending = Ending::kNone;

  void CloseQueue(Ending how) {
    std::lock_guard lock(qmu);
    closed = true;
    ending = how;
    ready.notify_all();
  }
};

void Read(Shared& s) {
  protocol::LineReader lines(s.io.Read);
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      // A read error other than an overlong line counts as plain end of input.
      s.CloseQueue(support::IsIn(line.error(), *protocol::ErrLineTooLong()) ? Ending::kTooLong : Ending::kNone);
      return;
    }
    if (!*line) {
      s.CloseQueue(Ending::kNone);
      return;
    }
    auto req = protocol::DecodeRequest(**line);
    if (!req || req->Version != protocol::kVersion) {
      s.io.Diagnostic("invalid request line");
      {
        std::lock_guard lock(s.mu);
        // Set before the queue closes, so a run in progress is told to stop and the loop soon gets
        // to see kInvalid.
        s.stop = true;
      }
      s.CloseQueue(Ending::kInvalid);
      return;
    }
    if (req->Op == "cancel") {
      std::lock_guard lock(s.mu);
      // Recorded even when the target is not running: it may still be queued, and Begin looks
      // here. A cancel itself gets no reply.
      s.cancelled.insert(req->Target);
      if (s.running == req->Target && s.running != 0) s.stop = true;
      continue;
    }
    std::unique_lock lock(s.qmu);
    s.room.wait(lock, [&] { return s.queue.size() < kQueueRoom; });
    s.queue.push_back(std::move(*req));
    s.ready.notify_one();
  }
}

class Worker {
 public:
  explicit Worker(const Io& io) : s_(std::make_shared<Shared>(io)), io_(s_->io) {}

  int Serve() {
    std::thread reader([shared = s_] { Read(*shared); });
    int status = Loop();
    // The reader may be blocked on input; the process ends with it, and the state it reads
    // into lives as long as it does.
    reader.detach();
    return status;
  }

 private:
  // The next request; none when input has ended and everything queued was taken, or when an
  // invalid line ends the worker at once.
  std::optional<Request> Take() {
    std::unique_lock lock(s_->qmu);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->closed; });
    if (s_->ending == Ending::kInvalid || s_->queue.empty()) return std::nullopt;
    Request r = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->room.notify_one();
    return r;
  }

  Ending CurrentEnding() {
    std::lock_guard lock(s_->qmu);
    return s_->ending;
  }

  void CloseEngine() {
    if (engine_) engine_->Close();
    engine_.reset();
  }

  int Loop() {
    for (;;) {
      std::optional<Request> req = Take();
      if (!req) break;
      Response reply = Dispatch(*req);
      reply.ID = req->ID;
      // An invalid line that came during the run also suppresses that run's reply.
      if (CurrentEnding() == Ending::kInvalid) break;
      if (!io_.Write(support::EscapeMarkup(protocol::Encode(reply)) + "\n")) {
        CloseEngine();
        return 1;
      }
      if (req->Op == "close" || fatal_) {
        CloseEngine();
        return 0;
      }
    }
    CloseEngine();
    switch (CurrentEnding()) {
      case Ending::kInvalid:
        return 2;
      case Ending::kTooLong:
        io_.Diagnostic("request line too long");
        return 2;
      case Ending::kNone:
        return 0;
    }
    return 0;
  }

  // Checking for an earlier cancel and publishing the id happen under one lock, so no cancel falls
  // between: one that came before is found in the set, a later one sees running and sets stop. If
  // 6 was cancelled while queued, erase(6) gives 1 and the engine is not called.
  bool Begin(std::uint64_t id) {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled.erase(id)) return false;
    s_->running = id;
    s_->stop = false;
    return true;
  }

  void Finish(std::uint64_t id) {
    std::lock_guard lock(s_->mu);
    s_->running = 0;
    // The reader records a cancel of the running request too; left in the set, it would cancel a
    // later request with the same id.
    s_->cancelled.erase(id);
  }

  Response Dispatch(const Request& req) {
    const std::string& op = req.Op;
    if (op == "end") {
      if (!engine_) return Failure("model not loaded");
      if (auto err = engine_->EndSession()) return Failure(err);
      Response r;
      r.OK = true;
      return r;
    }
    if (op == "load") return DoLoad(req);
    if (op == "close") {
      CloseEngine();
      Response r;
      r.OK = true;
      return r;
    }
    if (op == "prefill" || op == "rewrite") return DoRewrite(req);
    if (op == "complete") return DoComplete(req);
    return Failure(support::NewError("unsupported op " + nlohmann::json(op).dump()));
  }

  Response DoLoad(const Request& req) {
    // A failed load leaves engine_ empty, so another load may follow; a second load after a good
    // one is refused.
    if (engine_) return Failure("model already loaded");
    if (req.Threads < 1 || req.MaxLength < 1 || req.MaxNewTokens < 1)
      return Failure("threads and token budgets are required");
    auto loaded = gguf::Engine::Load({req.Model, req.Threads, req.MaxLength, req.MaxNewTokens}, req.Runtime, nullptr);
    if (!loaded) return Failure(loaded.error());
    engine_ = std::move(loaded->first);
    Response r;
    r.OK = true;
    r.PromptID = std::string(rewrite::kPromptID);
    r.LoadMs = loaded->second;
    return r;
  }

  Response DoRewrite(const Request& req) {
    if (!engine_) return Failure("model not loaded");
    if (!Begin(req.ID)) return CancelledReply();
    engine::Request er;
    er.Session = req.Session;
    er.Scene = req.Scene;
    er.Terms = req.Terms;
    er.Context = req.Context.value_or(domain::RewriteContext{});
    er.Text = req.Text;
    er.PreviousText = req.PreviousText;
    er.Punctuation = req.Punctuation;
    er.TargetLanguage = req.TargetLanguage;
    er.Prefill = req.Op == "prefill";
    auto result = engine_->Run(s_->stop, er);
    Finish(req.ID);
    if (!result) {
      if (support::IsIn(result.error(), *gguf::ErrRuntimeUnavailable())) {
        CloseEngine();
        // Loop still writes this failure as the reply, then ends with status 0.
        fatal_ = true;
      }
      return Failure(result.error());
    }
    return protocol::ReplyOf(*result);
  }

  Response DoComplete(const Request& req) {
    if (!engine_ || !req.Chat) return Failure("completion model or request unavailable");
    if (!Begin(req.ID)) return CancelledReply();
    auto [ctx, cancel] = gguf::StopContext(s_->stop);
    auto result = engine_->Complete(ctx, *req.Chat);
    // Read before cancel() is called, so that it tells what happened during the run. A stopped run
    // is answered as cancelled whether it gave a result or an error.
    const bool stopped = ctx.Done();
    cancel();
    Finish(req.ID);
    if (stopped) return CancelledReply();
    if (!result) return Failure(result.error());
    Response r;
    r.OK = true;
    r.Text = result->Text;
    r.InputTokens = result->InputTokens;
    r.OutputTokens = result->OutputTokens;
    r.PrefillMs = result->PrefillMs;
    r.DecodeMs = result->DecodeMs;
    return r;
  }

  // Must stay declared before io_, whose initializer reads through it.
  std::shared_ptr<Shared> s_;
  const Io& io_;
  std::unique_ptr<gguf::Engine> engine_;
  bool fatal_ = false;
};

}  // namespace

int Serve(const Io& io) { return Worker(io).Serve(); }

}  // namespace tovami::llm::worker
