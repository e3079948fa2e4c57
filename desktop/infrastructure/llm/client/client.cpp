/*
 * Turns blocking calls from several threads into numbered lines on one worker's input, and hands
 * each reply line back to the caller that waits for it. Call registers a slot under its id, Send
 * writes the line, and the reader thread running Read finds the slot by the reply's id and fills
 * it. When the output ends or cannot be decoded, Read marks the client dead and closes the slots
 * still waiting. mu_ guards the slots and the dead mark, write_mu_ the input stream, and done_mu_
 * the reader's end.
 */
#include "desktop/infrastructure/llm/client/client.h"

#include "core/domain/errors.h"

namespace tovami::llm::client {

using domain::ErrorCode;
using support::Err;
using support::Fail;

namespace {

// The reason is the coded part that callers match on; the detail becomes the message of the
// wrapped failure, such as "MODEL_UNSUPPORTED: llm worker exited".
Err WorkerFailure(const std::string& reason, const std::string& detail) {
  return domain::WithDiagnostic(ErrorCode::kModelUnsupported, "worker", reason,
                                domain::Fail(ErrorCode::kModelUnsupported, detail));
}

Err Exited() { return WorkerFailure("worker_exited", "llm worker exited"); }

// CANCELLED "rewrite cancelled" that also counts as the expired deadline it came from.
class DeadlineCancel : public domain::Error {
 public:
  explicit DeadlineCancel(Err deadline)
      : domain::Error(ErrorCode::kCancelled, "rewrite cancelled"), deadline_(std::move(deadline)) {}
  std::string Message() const override { return domain::Error::Message() + "\n" + support::MessageOf(deadline_); }
  // Exposing the deadline as the cause lets support::IsDeadlineExceeded recognise this error,
  // although its code is CANCELLED.
  Err Cause() const override { return deadline_; }

 private:
  Err deadline_;
};

// Marks a request that was refused before a byte was written. Call picks it out by type and
// replaces it with a coded failure, so it does not reach users of the client.
class TooLarge : public support::ErrorBase {
 public:
  std::string Message() const override { return "request line too large"; }
};

}  // namespace

// A one-time mailbox between Read and a single waiting Call. It is held by shared pointer because
// a cancelled caller may leave while Read can still deliver into it.
struct Client::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<protocol::Response> reply;
  bool closed = false;

  void Put(protocol::Response r) {
    {
      std::lock_guard lock(mu);
      // The first reply wins, and nothing is accepted once the slot is closed.
      if (reply || closed) return;
      reply = std::move(r);
    }
    cv.notify_all();
  }
  void CloseSlot() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

Client::Client(std::shared_ptr<subprocess::Process> process, const Settings& settings)
    : process_(std::move(process)), close_grace_(settings.CloseGrace), end_limit_(settings.EndLimit) {}

// A thread that is still joinable when destroyed ends the program, so the reader must be joined
// here. If it is still running, stopping the process first makes its blocking read end; otherwise
// the join could wait for as long as the worker lives.
Client::~Client() {
  if (reader_.joinable()) {
    if (!WaitDone(std::chrono::seconds(0))) {
      process_->Stop();
      process_->Group().CloseInput();
    }
    reader_.join();
  }
}

std::string Client::Session(const contracts::Identity& identity) {
  return identity.SessionID + "#" + std::to_string(identity.Generation);
}

support::Result<Client::Started> Client::Start(const support::Context& ctx, const Settings& settings) {
  auto process = subprocess::Start({settings.Program, settings.DiscardStderr});
  if (!process) return Fail(WorkerFailure("worker_start_failed", "llm worker start"));
  std::shared_ptr<Client> client(new Client(std::move(*process), settings));
  // The reader gets a plain pointer on purpose. A shared one would keep the client alive while the
  // reader runs, and the destructor that stops the reader could not run. The reader must be
  // started before the load request, since Call waits for it to deliver the reply.
  client->reader_ = std::thread([c = client.get()] { c->Read(); });

  protocol::Request load;
  load.Op = "load";
  load.Runtime = settings.Runtime;
  load.Model = settings.Model;
  load.Threads = settings.Threads;
  load.MaxLength = settings.MaxLength;
  load.MaxNewTokens = settings.MaxNewTokens;
  auto reply = client->Call(ctx, std::move(load));
  if (!reply) {
    client->Close();
    return Fail(reply.error());
  }
  return Started{client, LoadInfo{reply->LoadMs, reply->PromptID, reply->PrefixTokens, reply->PeakRSS}};
}

void Client::Read() {
  auto& group = process_->Group();
  protocol::LineReader lines([&group](char* buf, std::size_t n) { return group.Read(buf, n); });
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      // A line we cannot read means the worker no longer speaks the protocol: end it now
      // rather than wait for it to exit on its own.
      if (line.error() == protocol::ErrLineTooLong()) process_->Stop();
      break;
    }
    // An empty optional is the ordinary end of the worker's output.
    if (!*line) break;
    auto reply = protocol::DecodeResponse(**line);
    if (!reply) {
      process_->Stop();
      break;
    }
    // The slot is taken out under the lock but filled outside it. Replies without a slot are
    // dropped, such as the answer to close, which Close does not register.
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(reply->ID);
      if (it != pending_.end()) {
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (slot) slot->Put(std::move(*reply));
  }
  group.Wait();
  process_->Stop();
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  {
    // Setting dead_ and taking the slots under one lock leaves no gap: a Call either sees dead_
    // and fails at once, or its slot is in the swapped map and gets closed. Done in two steps, a
    // slot added in between would wait for a reply that never comes.
    std::lock_guard lock(mu_);
    dead_ = Exited();
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->CloseSlot();
  {
    std::lock_guard lock(done_mu_);
    // Set last, so that once WaitDone returns true Alive() is already false and the waiting slots
    // are closed.
    done_ = true;
  }
  done_cv_.notify_all();
}

// Without a limit it waits until the reader has finished; with one it returns false if the time
// runs out first. Zero just asks for the present state.
bool Client::WaitDone(std::optional<support::Duration> limit) {
  std::unique_lock lock(done_mu_);
  if (!limit) {
    done_cv_.wait(lock, [&] { return done_; });
    return true;
  }
  return done_cv_.wait_for(lock, *limit, [&] { return done_; });
}

Err Client::Send(protocol::Request request) {
  request.Version = protocol::kVersion;
  // The added 1 is the newline, which counts towards the limit. Encoding happens before the lock,
  // which then covers the whole write so that lines from different threads do not mix.
  std::string line = protocol::Encode(request);
  // The worker could not read it: refuse instead of breaking the stream.
  if (line.size() + 1 > protocol::kMaxLineBytes) return support::Make<TooLarge>();
  line.push_back('\n');
  std::lock_guard lock(write_mu_);
  return process_->Group().Write(line);
}

support::Result<protocol::Response> Client::Call(const support::Context& ctx, protocol::Request request) {
  // The first id is 1, which goes to the load request; 0 is what a cancel line carries.
  const std::uint64_t id = ++next_;
  request.ID = id;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    if (dead_) return Fail(dead_);
    // The slot must be in place before the line is sent, or a quick reply would find nobody
    // waiting and be dropped.
    pending_[id] = slot;
  }
  if (Err err = Send(std::move(request))) {
    if (dynamic_cast<const TooLarge*>(err.get()) != nullptr) {
      {
        // Nothing was sent, so no reply will come to clear this slot.
        std::lock_guard lock(mu_);
        pending_.erase(id);
      }
      return Fail(domain::WithDiagnostic(ErrorCode::kRewriteRejected, "worker", "worker_request_too_large",
                                         domain::Fail(ErrorCode::kRewriteRejected, "llm worker request too large")));
    }
    return Fail(WorkerFailure("worker_write_failed", "llm worker write"));
  }

  std::optional<protocol::Response> reply;
  bool closed = false;
  {
    // Taking the slot's lock before notifying prevents a lost wake-up: the context cannot end
    // unnoticed between the waiter's check and its sleep. The registration is declared before the
    // waiter's lock, so that lock is released first on leaving the block.
    auto reg = ctx.OnDone([&slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->reply.has_value() || slot->closed || ctx.Done(); });
    reply = std::move(slot->reply);
    closed = slot->closed;
  }
  // A reply that has arrived wins even if the context ended or the worker exited meanwhile.
  if (reply) {
    if (reply->OK) return std::move(*reply);
    return Fail(domain::WithDiagnostic(ErrorCode::kModelUnsupported,
                                       reply->FailurePhase.empty() ? "worker" : reply->FailurePhase,
                                       reply->FailureReason.empty() ? "worker_failed" : reply->FailureReason,
                                       domain::Fail(ErrorCode::kModelUnsupported, reply->Error)));
  }
  if (closed) return Fail(Exited());

  // The worker is told to drop the request, but its answer is not awaited. The slot stays in
  // pending_ until Read meets the late reply or the worker ends.
  protocol::Request cancel;
  cancel.Op = "cancel";
  cancel.Target = id;
  (void)Send(std::move(cancel));
  if (support::IsDeadlineExceeded(ctx.Error())) {
    return Fail(domain::WithDiagnostic(ErrorCode::kCancelled, "worker", "rewrite_timeout",
                                       support::Make<DeadlineCancel>(ctx.Error())));
  }
  return Fail(domain::WithDiagnostic(ErrorCode::kCancelled, "worker", "rewrite_cancelled",
                                     domain::Fail(ErrorCode::kCancelled, "rewrite cancelled")));
}

support::Result<ports::RewriteResult> Client::Rewrite(const support::Context& ctx, const ports::RewriteRequest& in) {
  protocol::Request r;
  r.Op = in.Prefill ? "prefill" : "rewrite";
  r.Session = Session(in.Identity);
  r.Scene = in.Scene;
  r.Terms = in.Terms;
  r.Text = in.Text;
  r.PreviousText = in.PreviousText;
  r.Punctuation = in.Punctuation.Text();
  r.TargetLanguage = in.TargetLanguage.Text();
  // The context is bounded first and tested afterwards, and an empty one is left out of the line
  // altogether.
  domain::RewriteContext bounded = in.Context.Bounded();
  if (!bounded.Empty()) r.Context = std::move(bounded);
  auto reply = Call(ctx, std::move(r));
  if (!reply) return Fail(reply.error());
  // Here the worker itself reports the cancel in a successful reply, so the error carries no phase
  // or reason, unlike a cancel that Call notices through its context.
  if (reply->Cancelled) return Fail(domain::Fail(ErrorCode::kCancelled, "rewrite cancelled"));
  ports::RewriteResult out;
  if (reply->Cleanup) out.Cleanup = std::move(*reply->Cleanup);
  else out.Cleanup.Version.clear();
  out.Text = std::move(reply->Text);
  out.Truncated = reply->Truncated;
  out.Template = std::move(reply->Template);
  out.PrefillMs = reply->PrefillMs;
  out.DecodeMs = reply->DecodeMs;
  out.InputTokens = reply->InputTokens;
  out.ReusedTokens = reply->ReusedTokens;
  out.OutputTokens = reply->OutputTokens;
  return out;
}

support::Result<engine::Result> Client::Complete(const support::Context& ctx, const prompt::ChatRequest& chat) {
  protocol::Request r;
  r.Op = "complete";
  r.Chat = chat;
  auto reply = Call(ctx, std::move(r));
  if (!reply) return Fail(reply.error());
  engine::Result out = protocol::ResultOf(std::move(*reply));
  // A completion is no cleanup.
  out.Cleanup.Version.clear();
  return out;
}

// Best effort: the outcome is ignored. When the limit passes, Call sends a cancel and returns, and
// the client stays usable.
void Client::End(const contracts::Identity& identity) {
  protocol::Request r;
  r.Op = "end";
  r.Session = Session(identity);
  // A wedged worker must not hold the end of a dictation for ever.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), end_limit_);
  (void)Call(ctx, std::move(r));
  cancel();
}

void Client::Close() {
  protocol::Request r;
  r.Op = "close";
  r.ID = ++next_;
  {
    // Send numbers the line itself; keep the id taken from the counter.
    std::string line = protocol::Encode(r);
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    (void)process_->Group().Write(line);
  }
  // The end of input also tells the worker to finish, in case it did not act on the close line.
  // Only after the grace is it stopped by force, and then the wait for the reader has no limit.
  process_->Group().CloseInput();
  if (!WaitDone(close_grace_)) {
    process_->Stop();
    WaitDone(std::nullopt);
  }
}

bool Client::Alive() {
  std::lock_guard lock(mu_);
  return dead_ == nullptr;
}

}  // namespace tovami::llm::client
