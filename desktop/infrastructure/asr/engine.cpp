/*
 * Runs speech recognition in a worker child process, sending it request lines and reading its
 * answer lines. `Load` checks the model, resolves the worker's path and calls `Start`, which
 * spawns a `WorkerProcess` and waits for its handshake. `DecodeDraft` checks the samples, starts a
 * worker again when none is current or the last was killed, and hands the request to
 * `WorkerProcess::Decode`. Each process has a reader thread that matches answers to waiting
 * requests by id. `lifetime_` ends when the engine closes, and that cuts short the waits tied to
 * it.
 */
#include "desktop/infrastructure/asr/engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/domain/errors.h"
#include "core/domain/hotwords.h"
#include "desktop/infrastructure/asr/echo.h"
#include "desktop/infrastructure/asr/pcm.h"
#include "desktop/infrastructure/asr/transcript.h"
#include "desktop/infrastructure/asr/wire.h"
#include "platform/child_process.h"
#include "platform/platform_id.h"

namespace tovami::asr {

using domain::ErrorCode;
using support::CancelFunc;
using support::Context;
using support::Err;
using support::Result;

namespace {

// 65,536 bytes serve both as the buffer's first reservation and as the size of one read.
constexpr std::size_t kLineStart = 64 << 10;
// A line beyond 4,194,304 bytes is a protocol fault and ends the worker, which bounds the memory
// its output can take.
constexpr std::size_t kLineMax = 4 << 20;
constexpr auto kHandshake = std::chrono::seconds(90);
constexpr auto kCloseGrace = std::chrono::seconds(5);

Err Closed() { return domain::Fail(ErrorCode::kModelMissing, "native ASR engine closed"); }
Err Exited() { return domain::Fail(ErrorCode::kModelUnsupported, "native ASR worker exited"); }
Err Incomplete() { return domain::Fail(ErrorCode::kModelUnsupported, "native ASR inference incomplete"); }
Err LoadFailed() { return domain::Fail(ErrorCode::kModelUnsupported, "native ASR load failed"); }
Err StartFailed() { return domain::Fail(ErrorCode::kModelUnsupported, "native ASR worker start failed"); }

std::mutex resources_mu;
std::string resources_folder;

// Waits on `cv` until `pred` holds or one of the contexts is done. The registrations are made
// before the lock is taken, since a done context runs its callback at once.
template <typename Pred>
void WaitUntil(std::mutex& mu, std::condition_variable& cv, std::pair<const Context*, const Context*> ctxs, Pred pred,
               std::unique_lock<std::mutex>& lock) {
  // The empty locked block matters: a waiter that has just found its condition false is really
  // waiting by the time the mutex is free, so the notification cannot fall between its test and
  // its sleep.
  auto wake = [&mu, &cv] {
    { std::lock_guard g(mu); }
    cv.notify_all();
  };
  lock.unlock();
  {
    Context::Registration first = ctxs.first->OnDone(wake);
    Context::Registration second = ctxs.second->OnDone(wake);
    lock.lock();
    // The wait also ends when a context is done, so a return does not mean that `pred` holds;
    // callers look at what happened.
    cv.wait(lock, [&] { return pred() || ctxs.first->Done() || ctxs.second->Done(); });
    lock.unlock();
  }
  lock.lock();
}

}  // namespace

// One started worker child and its reader.
class WorkerProcess {
 public:
  // Shared by the waiting `Decode` and the reader thread, under `mu_`. Either `msg` holds the
  // answer, or `closed` says that the reader ended before one came.
  struct Reply {
    std::optional<Message> msg;
    bool closed = false;
  };
  // `killed` tells the engine that this process was ended on purpose after a cancellation, so a
  // new one may be started.
  struct Outcome {
    Result<std::string> text;
    bool killed = false;
  };

  static Result<std::shared_ptr<WorkerProcess>> Spawn(const platform::ChildOptions& config) {
    auto child = platform::Child::Start(config);
    if (!child) return support::Fail(StartFailed());
    auto proc = std::shared_ptr<WorkerProcess>(new WorkerProcess(std::move(*child)));
    // The thread holds a plain pointer, since a shared one would keep the object alive from its
    // own reader. The destructor joins the thread before the members go.
    proc->reader_ = std::thread([p = proc.get()] { p->Read(); });
    return proc;
  }

  ~WorkerProcess() {
    // Closing comes first because the reader returns only once the child has ended; joining before
    // that could wait forever.
    Close();
    if (reader_.joinable()) reader_.join();
  }

  int Pid() const { return child_->Pid(); }
  const Context& Done() const { return done_; }

  // The first handshake line, "ready" or "fatal", once it came or the wait ended.
  std::optional<Message> AwaitReady(const Context& ctx) {
    std::unique_lock lock(mu_);
    WaitUntil(mu_, cv_, {&ctx, &done_}, [&] { return ready_.has_value(); }, lock);
    return ready_;
  }

  // Sends one request and waits for its answer, the worker's end or a cancellation. An answer that
  // arrives before the cancellation is noticed still gives the context's error if that context is
  // done by then.
  Outcome Decode(const Context& ctx, support::Clock& clock, std::chrono::seconds grace, std::span<const float> samples,
                 const std::string& prompt, const std::string& draft) {
    if (done_.Done()) return {support::Fail(Exited())};
    if (ctx.Done()) return {support::Fail(ctx.Error())};
    auto pcm = ToPCM16(samples);
    if (!pcm) return {support::Fail(pcm.error())};
    // `fetch_add` returns the old value, so the ids run "1", "2" and so on, and one is not used
    // again within a process.
    const std::string id = std::to_string(next_.fetch_add(1) + 1);
    auto reply = std::make_shared<Reply>();
    {
      // Registered before anything is written, because the reader drops an answer whose id it does
      // not find.
      std::lock_guard lock(mu_);
      pending_[id] = reply;
    }
    struct Unregister {
      WorkerProcess* p;
      const std::string& id;
      ~Unregister() {
        std::lock_guard lock(p->mu_);
        p->pending_.erase(id);
      }
    } unregister{this, id};
    {
      // One lock covers both lines, so no other request's line lands between the audio and its
      // transcribe command. It is not `mu_`, which the reader needs to deliver answers while a
      // write blocks.
      std::lock_guard lock(write_mu_);
      if (Err err = child_->Write(ChunkLine(id, *pcm))) return {support::Fail(err)};
      if (Err err = child_->Write(TranscribeLine(id, draft, prompt))) return {support::Fail(err)};
    }
    // Declared after `unregister` and so destroyed before it: a return with this lock held
    // releases `mu_` before that destructor takes it.
    std::unique_lock lock(mu_);
    WaitUntil(mu_, cv_, {&ctx, &done_}, [&] { return reply->msg.has_value() || reply->closed; }, lock);
    if (reply->msg) {
      const Message m = *reply->msg;
      lock.unlock();
      // An "end" with another stop reason counts as incomplete, and its partial text is not
      // returned.
      if (m.Type == "end" && m.Stop == "complete") {
        if (ctx.Done()) return {support::Fail(ctx.Error())};
        return {QwenTranscript(m.Text)};
      }
      return {support::Fail(Incomplete())};
    }
    if (done_.Done()) return {support::Fail(Exited())};
    if (reply->closed) {
      // The reader closes the replies just before it raises done; wait for that, so that the
      // next request sees the exit instead of a broken pipe.
      lock.unlock();
      done_.Wait();
      return {support::Fail(Incomplete())};
    }
    lock.unlock();

    // Cancelled: ask the worker to stop, and kill it when it does not within the grace.
    {
      std::lock_guard wl(write_mu_);
      (void)child_->Write(CancelLine(id));
    }
    // The grace hangs on the background context, since `ctx` is already done and a child of it
    // would end at once.
    auto [grace_ctx, grace_cancel] = support::WithTimeout(Context::Background(), clock, grace);
    lock.lock();
    WaitUntil(mu_, cv_, {&grace_ctx, &done_}, [&] { return reply->msg.has_value() || reply->closed; }, lock);
    const bool ended = reply->msg.has_value() || reply->closed || done_.Done();
    lock.unlock();
    grace_cancel();
    // Any answer or exit within the grace will do; the caller cancelled, so its content is dropped
    // and the context's error returned.
    if (ended) return {support::Fail(ctx.Error())};
    child_->Kill();
    // Waiting until the reader has seen the exit means the process is gone before the engine
    // replaces it.
    done_.Wait();
    return {support::Fail(ctx.Error()), true};
  }

  // Closes standard input, gives the child 5 seconds to end, then kills it.
  void Close() {
    // A second caller waits here until the first has finished, so the worker has ended whenever
    // `Close` returns.
    std::call_once(once_, [this] {
      child_->CloseInput();
      if (!done_.WaitFor(kCloseGrace)) {
        child_->Kill();
        done_.Wait();
      }
    });
  }

  void Kill() { child_->Kill(); }

  // Stays false until the handshake shows that the worker accepts a prompt; `DecodeDraft` refuses
  // hot words until then.
  std::atomic<bool> prompt_supported{false};

 private:
  explicit WorkerProcess(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {
    std::tie(done_, raise_done_) = support::WithCancel(Context::Background());
  }

  // The reader thread's whole life: it splits the output into lines, hands each to `Handle`, and
  // on leaving the loop ends the child and releases everyone who waits.
  void Read() {
    std::string buffer;
    buffer.reserve(kLineStart);
    std::vector<char> chunk(kLineStart);
    std::size_t scanned = 0;
    bool reading = true;
    while (reading) {
      const auto nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) {
        if (buffer.size() > kLineMax) break;
        // The next search starts at the new bytes only. After "ab" without a newline `scanned` is
        // 2, so a long line is not searched again from its start with each read.
        scanned = buffer.size();
        auto n = child_->Read(chunk.data(), chunk.size());
        // A failed read and the end of the output are treated alike.
        if (!n || *n == 0) break;
        buffer.append(chunk.data(), *n);
        continue;
      }
      std::string_view line(buffer.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kLineMax) break;
      reading = Handle(line);
      buffer.erase(0, nl + 1);
      scanned = 0;
    }
    // Any end of reading, a protocol fault included, ends the worker.
    child_->Kill();
    child_->Wait();
    {
      std::lock_guard lock(mu_);
      // Clearing the map drops only its own references; each waiting `Decode` holds its reply and
      // sees the flag.
      for (auto& [id, reply] : pending_) reply->closed = true;
      pending_.clear();
    }
    cv_.notify_all();
    raise_done_();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  // False when the line ends the reading.
  bool Handle(std::string_view line) {
    auto m = DecodeMessage(line);
    if (!m) return false;
    if (m->Type == "ready" || m->Type == "fatal") {
      {
        std::lock_guard lock(mu_);
        // The first handshake line counts; a later "ready" or "fatal" changes nothing.
        if (!ready_) ready_ = std::move(*m);
      }
      cv_.notify_all();
      return true;
    }
    // Tested before the id, so a progress line needs none.
    if (m->Type == "progress") return true;
    if (!m->ID || (m->Type != "end" && m->Type != "error" && m->Type != "cancelled")) return false;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(*m->ID);
      // An answer to a request that has already given up finds no entry and is dropped, without
      // ending the worker.
      if (it != pending_.end()) {
        it->second->msg = std::move(*m);
        pending_.erase(it);
      }
    }
    cv_.notify_all();
    return true;
  }

  std::unique_ptr<platform::Child> child_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Requests still without an answer, by id. `mu_` guards this map, the replies in it and
  // `ready_`.
  std::map<std::string, std::shared_ptr<Reply>> pending_;
  std::optional<Message> ready_;
  // Raised by the reader once the child has been waited for; it never goes back.
  Context done_ = Context::Background();
  CancelFunc raise_done_;
  std::atomic<std::uint64_t> next_{0};
  std::once_flag once_;
  std::thread reader_;
};

void SetResourcesFolder(std::string folder) {
  std::lock_guard lock(resources_mu);
  resources_folder = std::move(folder);
}

std::string ResourcesFolder() {
  std::lock_guard lock(resources_mu);
  return resources_folder;
}

std::string WorkerName() { return platform::VulkanLoaderPresent() ? "speech-vulkan" : "speech"; }

// With a Vulkan loader the order is the Vulkan build in "asr/", then in the platform folder, then
// the plain build in the same two places. When none exists the first path is returned, so the
// result is never empty.
std::string Locate(const std::string& resources) {
  const std::string name = WorkerName();
  const std::string first = resources + "/asr/" + name;
  const std::string platform_folder = resources + "/asr/" + std::string(platform::kPlatformID) + "/";
  // A Vulkan loader alone does not mean a Vulkan build was laid out: the CPU build serves then.
  std::vector<std::string> candidates = {first, platform_folder + name};
  if (name != "speech") {
    candidates.push_back(resources + "/asr/speech");
    candidates.push_back(platform_folder + "speech");
  }
  for (const auto& candidate : candidates) {
    if (platform::IsFileNotFolder(candidate)) return candidate;
  }
  return first;
}

namespace {

// The worker as asked for, before it is resolved on PATH.
std::string RequestedWorker() {
  // A variable set to the empty string counts as unset.
  if (const char* env = std::getenv("TOVAMI_ASR_WORKER"); env != nullptr && *env != '\0') return env;
  return Locate(ResourcesFolder());
}

}  // namespace

std::string WorkerProgram() {
  auto resolved = platform::ResolveProgram(RequestedWorker());
  if (!resolved) return "";
  auto absolute = platform::AbsolutePath(*resolved);
  return absolute ? *absolute : std::string();
}

Engine::Engine(ModelConfig config, std::string worker, support::Clock& clock)
    : config_(std::move(config)), worker_(std::move(worker)), clock_(clock) {
  std::tie(lifetime_, stop_) = support::WithCancel(Context::Background());
}

Engine::~Engine() { Close(); }

Result<std::shared_ptr<Engine>> Engine::Load(const Context& ctx, const ModelConfig& config, support::Clock& clock) {
  if (config.SampleRate != 16000 || (config.Kind != kKindGGUF && config.Kind != kKindMLX)) {
    return support::Fail(domain::Fail(ErrorCode::kModelUnsupported, "unsupported native ASR model"));
  }
  auto resolved = platform::ResolveProgram(RequestedWorker());
  if (!resolved) return support::Fail(StartFailed());
  auto absolute = platform::AbsolutePath(*resolved);
  if (!absolute) return support::Fail(domain::Fail(ErrorCode::kModelUnsupported, "native ASR worker path invalid"));
  ModelConfig copy = config;
  // The child is given this path on its command line, so it is made absolute rather than left to
  // depend on a working directory.
  auto directory = platform::AbsolutePath(config.Directory);
  if (!directory) return support::Fail(domain::Fail(ErrorCode::kModelUnsupported, "native ASR model path invalid"));
  copy.Directory = *directory;
  std::shared_ptr<Engine> engine(new Engine(std::move(copy), *absolute, clock));
  if (Err err = engine->Start(ctx)) {
    engine->Close();
    return support::Fail(err);
  }
  return engine;
}

Err Engine::Start(const Context& ctx) {
  platform::ChildOptions child;
  child.Program = worker_;
  // A GGUF worker gets the path of the model file and its thread count, the other kind just the
  // model's folder.
  if (config_.Kind == kKindGGUF) {
    const auto it = config_.Files.find("model");
    child.Args = {"worker", config_.Directory + "/" + (it != config_.Files.end() ? it->second : std::string()), "--threads",
                  std::to_string(config_.Threads), "--no-warmup"};
  } else {
    child.Args = {"worker", config_.Directory};
  }
  child.ExtraEnv = {"SPEECH_NO_UPDATE_CHECK=1"};

  std::shared_ptr<WorkerProcess> proc;
  {
    // Spawning under `mu_` leaves `Close` no gap: it either sets `closed_` first and nothing is
    // spawned, or finds the new process in `current_` and closes it.
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    needs_reload_ = false;
    auto spawned = WorkerProcess::Spawn(child);
    if (!spawned) return spawned.error();
    proc = *spawned;
    current_ = proc;
  }
  auto [deadline, cancel] = support::WithTimeout(ctx, clock_, kHandshake);
  auto on_close = lifetime_.OnDone([c = cancel] { c(); });
  const auto ready = proc->AwaitReady(deadline);
  Err err;
  // Protocol 3 is the one spoken here; a "ready" with another number fails the load just as
  // "fatal" does.
  if (ready && ready->Type == "ready" && ready->Protocol == 3) {
    bool prompt = false;
    // The two kinds announce prompt support differently: MLX by a capability name, GGUF by a
    // string option that is marked as steering.
    if (config_.Kind == kKindMLX) {
      for (const auto& c : ready->Capabilities) prompt = prompt || c == "prompt";
    } else {
      for (const auto& o : ready->Options) prompt = prompt || (o.Name == "prompt" && o.Type == "string" && o.Steers);
    }
    proc->prompt_supported = prompt;
  } else if (ready || proc->Done().Done()) {
    err = LoadFailed();
  }
  // This must come before `cancel()`, which would make `deadline` look done after every successful
  // start.
  if (err == nullptr && deadline.Done()) err = lifetime_.Done() ? Closed() : deadline.Error();
  cancel();
  if (err != nullptr) {
    // Done without `mu_`, as it can take the 5 seconds of the close grace and other calls need the
    // mutex meanwhile.
    proc->Close();
    std::lock_guard lock(mu_);
    if (current_ == proc) current_.reset();
  }
  return err;
}

// Checks the input, takes the slot, makes sure there is a worker and decodes. The order matters:
// input that cannot be used, and silence, are settled without waiting for the slot or starting a
// process.
Result<std::string> Engine::DecodeDraft(const Context& ctx, std::span<const float> samples, const std::string& draft,
                                        const std::vector<std::string>& hotwords) {
  if (ctx.Done()) return support::Fail(ctx.Error());
  std::string prompt;
  if (!hotwords.empty()) {
    auto context = domain::ASRContext(hotwords);
    if (!context) return support::Fail(domain::Fail(ErrorCode::kContractUnsupported, "invalid ASR hotword context"));
    prompt = *context;
  }
  // The one check before the worker, for previews, finishes and the finalizer alike: neither
  // silence nor a NaN or infinity ever reaches it.
  const PCMClass cls = ClassifyPCM(samples);
  if (!cls.Valid) return support::Fail(domain::Fail(ErrorCode::kContractUnsupported, "invalid PCM"));
  if (!cls.Speech) {
    // Silence gives an empty text, but an engine that has failed or closed still says so.
    std::lock_guard lock(mu_);
    if (failure_ != nullptr) return support::Fail(failure_);
    if (closed_ || lifetime_.Done()) return support::Fail(Closed());
    return std::string();
  }

  {
    std::unique_lock lock(slot_mu_);
    WaitUntil(slot_mu_, slot_cv_, {&lifetime_, &ctx}, [&] { return !slot_busy_; }, lock);
    if (lifetime_.Done()) return support::Fail(Closed());
    if (ctx.Done()) return support::Fail(ctx.Error());
    slot_busy_ = true;
  }
  struct Release {
    Engine* e;
    ~Release() {
      {
        std::lock_guard lock(e->slot_mu_);
        e->slot_busy_ = false;
      }
      e->slot_cv_.notify_all();
    }
  } release{this};
  if (ctx.Done()) return support::Fail(ctx.Error());

  auto [derived, cancel] = support::WithCancel(ctx);
  // Ties the request to the engine as well as to the caller, so that `Close` cancels it.
  auto on_close = lifetime_.OnDone([c = cancel] { c(); });
  struct CancelAtEnd {
    CancelFunc c;
    ~CancelAtEnd() { c(); }
  } cancel_at_end{cancel};

  std::shared_ptr<WorkerProcess> proc;
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return support::Fail(Closed());
    if (failure_ != nullptr) return support::Fail(failure_);
    proc = current_;
    reload = needs_reload_ || proc == nullptr;
  }
  if (reload) {
    if (Err err = Start(derived)) {
      std::lock_guard lock(mu_);
      // A start that was cancelled says nothing about the model, so the next call tries again. Any
      // other failure, such as 90 seconds without a handshake, is kept in `failure_` and returned
      // by later calls.
      if (derived.Done()) {
        current_.reset();
        if (!closed_) needs_reload_ = true;
      } else {
        failure_ = err;
      }
      return support::Fail(err);
    }
    std::lock_guard lock(mu_);
    proc = current_;
    if (proc == nullptr) return support::Fail(Closed());
  }
  if (!prompt.empty() && !proc->prompt_supported) {
    return support::Fail(domain::Fail(ErrorCode::kModelUnsupported, "native ASR worker does not support hotword context"));
  }
  auto outcome = proc->Decode(derived, clock_, cancel_grace_, samples, prompt, draft);
  // The text repeats the hot words, so the same samples are decoded once more without the prompt,
  // and that second result stands.
  if (outcome.text && !prompt.empty() && HotwordEcho(*outcome.text, hotwords)) {
    if (derived.Done()) {
      outcome = {support::Fail(derived.Error())};
    } else {
      outcome = proc->Decode(derived, clock_, cancel_grace_, samples, "", draft);
    }
  }
  if (outcome.killed) {
    std::lock_guard lock(mu_);
    // The process is compared first, so that a newer worker is not dropped for an older one's end.
    if (current_ == proc) {
      current_.reset();
      if (!closed_) needs_reload_ = true;
    }
  }
  // When closing the engine caused the cancellation and the caller did not, the caller is told
  // that the engine closed.
  if (!outcome.text && derived.Done() && !ctx.Done() && lifetime_.Done()) return support::Fail(Closed());
  return std::move(outcome.text);
}

void Engine::Close() {
  std::call_once(once_, [this] {
    std::shared_ptr<WorkerProcess> proc;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Cancels the starts and requests under way before the worker itself is closed.
      stop_();
      proc = current_;
    }
    // Outside `mu_`, because a cancelled request may need that mutex to finish while this waits
    // for the child.
    if (proc) proc->Close();
  });
}

int Engine::WorkerPid() {
  std::lock_guard lock(mu_);
  return current_ ? current_->Pid() : -1;
}

}  // namespace tovami::asr
