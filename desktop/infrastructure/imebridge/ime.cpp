/*
 * Runs the listening side of a line-based connection to an input method client and lets the
 * application compose text through it. Listen starts AcceptLoop, which gives every accepted
 * connection its own Serve task; Serve admits the client, publishes it as conn_ and then handles
 * its messages. Capture takes ownership of a composition session, Update sends drafts, and Commit
 * or Cancel ends it. These calls write while holding mu_, and Capture and Commit wait on cv_ for
 * acknowledgements that Serve fills in. Shared state is guarded by mu_, which methods ending in
 * Locked expect to be held, and InvalidateLocked is the common way a session ends.
 */
#include "desktop/infrastructure/imebridge/ime.h"

#include <chrono>

#include "core/domain/errors.h"
#include "core/domain/vocabulary.h"

namespace tovami::imebridge {

using namespace std::chrono_literals;
using platform::ipc::Connection;

namespace {

support::TimePoint Now() { return support::Clock::Real().Now(); }

// Lines of one connection: a buffer that starts at 4 KiB and grows to the line limit.
class LineReader {
 public:
  explicit LineReader(Connection& conn) : conn_(conn) { buffer_.reserve(4096); }

  // The next line without its line end; none at the end of the stream; an error for a read
  // failure, a passed deadline or a line over the limit.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      // Starts where the last search stopped, so a long line arriving in pieces is not searched
      // again from its beginning.
      const auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxLineBytes) return support::Fail(support::NewError("line too long"));
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // The remaining bytes may already hold a complete line, so the search restarts at zero.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (buffer_.size() >= kMaxLineBytes) return support::Fail(support::NewError("line too long"));
      char chunk[4096];
      // Caps the buffer at the line limit: with 100 bytes of room left, at most 100 are read. The
      // check above keeps this above zero, since an empty read would look like the end of the
      // stream.
      const std::size_t want = std::min(sizeof chunk, kMaxLineBytes - buffer_.size());
      auto n = conn_.Read(chunk, want);
      if (!n) return support::Fail(n.error());
      // An unfinished line left in the buffer at the end of the stream is dropped.
      if (*n == 0) return std::optional<std::string>();
      buffer_.append(chunk, *n);
    }
  }

 private:
  Connection& conn_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

Err Unsupported(std::string detail) { return domain::Fail(domain::ErrorCode::kTargetUnsupported, std::move(detail)); }
Err Changed(std::string detail) { return domain::Fail(domain::ErrorCode::kTargetChanged, std::move(detail)); }

bool IsRankingOp(const std::string& op) {
  return op == "keyboard_rank" || op == "keyboard_freeze" || op == "keyboard_rank_applied" ||
         op == "keyboard_rank_skipped";
}

}  // namespace

const Err& ErrListenerStarted() {
  static const Err err = support::NewError("input method listener already started or closed");
  return err;
}
const Err& ErrEmptyBuild() {
  static const Err err = support::NewError("input method build identity is empty");
  return err;
}
const Err& ErrTransportClosed() {
  static const Err err = support::NewError("input method transport closed");
  return err;
}
// Returned by value with the target-changed code, which Commit can extract from a failed send.
Err ErrOwnershipChanged() { return Changed("input method ownership changed"); }
const Err& ErrVocabularyBudget() {
  static const Err err = support::NewError("invalid or over-budget keyboard vocabulary projection");
  return err;
}
const Err& ErrVocabularyBusy() {
  static const Err err = support::NewError("keyboard vocabulary host unavailable or busy");
  return err;
}
const Err& ErrVocabularyRejected() {
  static const Err err = support::NewError("keyboard vocabulary snapshot rejected");
  return err;
}

IME::IME(IMEOptions options)
    : path_(std::move(options.Path)),
      on_leave_(std::move(options.OnLeave)),
      on_dictate_(std::move(options.OnDictate)),
      identity_(options.Identity != nullptr ? *options.Identity : platform::ipc::ProcessIdentity::System()) {}

// The tasks use this object, so Close first shuts the listener and the current connection to let
// them finish, and Wait follows before the members go away.
IME::~IME() {
  Close();
  tasks_.Wait();
}

void IME::SignalLocked() {
  ++changes_;
  cv_.notify_all();
}

// Lets a cancelled context wake waiters on cv_. The callback takes mu_, so callers register before
// locking; as locals are destroyed in reverse order, they also unlock before the registration
// ends.
support::Context::Registration IME::Watch(const Context& ctx) {
  return ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

// Returns null both when the condition holds and when the deadline passes, so callers have to
// check their condition again. A finished context gives its error even if the condition has become
// true.
Err IME::WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, support::TimePoint deadline,
                    const std::function<bool()>& ready) {
  while (!ready()) {
    if (ctx.Done()) return ctx.Error();
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (ctx.Done()) return ctx.Error();
  return nullptr;
}

// Succeeds at most once. If opening the listener fails, listener_ stays empty and a later call may
// try again.
Err IME::Listen() {
  std::unique_lock lock(mu_);
  if (listener_ || closed_) return ErrListenerStarted();
  auto listener = platform::ipc::Listener::Listen(path_);
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  tasks_.Go([this] { AcceptLoop(); });
  return nullptr;
}

Err IME::EnsureListening() {
  {
    // The lock ends with this block because Listen takes the same mutex itself.
    std::lock_guard lock(mu_);
    if (listener_) return nullptr;
  }
  return Listen();
}

void IME::AcceptLoop() {
  platform::ipc::Listener* listener;
  {
    std::lock_guard lock(mu_);
    // Accept runs on a plain pointer without mu_, so other calls are not blocked. This relies on
    // Close leaving the listener object in place.
    listener = listener_.get();
  }
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) return;
    std::shared_ptr<Connection> c = *conn;
    tasks_.Go([this, c] { Serve(c); });
  }
}

void IME::CloseConnLocked() {
  if (conn_) conn_->Close();
}

// Aliveness is checked at the time of use, so a peer that has exited since its admission no longer
// counts.
bool IME::ClientTrustedLocked() const { return client_verified_ && peer_ && peer_->Alive(); }

void IME::RejectClient(Err err) {
  std::lock_guard lock(mu_);
  // A failed newcomer does not disturb a current connection. Without one, the stored error is what
  // Capture returns.
  if (conn_) return;
  client_error_ = std::move(err);
  SignalLocked();
}

// Admits one client and then reads its messages until the stream ends or a newer connection takes
// over. Callbacks run after mu_ is released, so they may call back into this object.
void IME::Serve(std::shared_ptr<Connection> conn) {
  LineReader reader(*conn);
  std::function<void()> release_probe;
  bool holds_verifying = false;
  // Covers the early returns: the probe is released and the verification count goes back down on
  // whichever path leaves. It holds references, so values assigned later are seen. The locks below
  // live in inner scopes, so mu_ is free when this destructor takes it.
  struct Leave {
    IME* self;
    std::function<void()>& release;
    bool& holds;
    ~Leave() {
      if (release) release();
      if (holds) {
        std::lock_guard lock(self->mu_);
        --self->verifying_;
        self->SignalLocked();
      }
    }
  } leave{this, release_probe, holds_verifying};

  // A client that connects but stays silent is dropped after a second. The deadline is lifted once
  // the client is admitted.
  conn->SetReadDeadline(Now() + 1s);
  auto first_line = reader.Next();
  if (!first_line || !*first_line) return conn->Close();
  auto first = Decode(**first_line);
  if (!first || !((first->Op == "hello" && !first->Build.empty()) ||
                  (first->Op == "activate" && !first->Activation.empty()))) {
    return conn->Close();
  }

  std::uint64_t number = 0;
  ClientVerifier verifier;
  {
    std::lock_guard lock(mu_);
    // The number is taken before verification, which may take different times for different
    // clients, so arrival order decides which connection wins.
    number = ++admission_;
    verifier = verify_client_;
    if (verifier) {
      ++verifying_;
      holds_verifying = true;
    }
  }
  std::optional<PeerIdentity> identity;
  if (verifier) {
    auto probe = InspectPeer(*conn, identity_);
    Err err;
    if (!probe) {
      err = probe.error();
    } else {
      release_probe = probe->Release;
      identity = probe->Identity;
      err = verifier(probe->Identity, ClientHello{first->Build, first->Protocol});
    }
    if (err) {
      // Stored before the guard lowers verifying_, so a caller waiting for verification finds the
      // reason when it wakes.
      RejectClient(err);
      return conn->Close();
    }
  }
  conn->SetReadDeadline(std::nullopt);

  bool left = false;
  {
    std::lock_guard lock(mu_);
    // If connection 2 was published while connection 1 was still being verified, 1 is closed here
    // and does not replace the newer one.
    if (closed_ || number < published_admission_) return conn->Close();
    // The replaced connection's own Serve task finds that conn_ is no longer its connection and
    // leaves the shared state alone.
    CloseConnLocked();
    left = InvalidateLocked();
    ranking_revision_ = 0;
    ranking_settled_revision_ = 0;
    activation_.clear();
    client_.clear();
    build_ = first->Build;
    if (first->Op == "activate") {
      activation_ = first->Activation;
      client_ = first->Client;
    }
    // Cleared first so that nothing carries over from the previous client.
    ordering_capable_ = completion_capable_ = ranking_capable_ = vocabulary_capable_ = false;
    for (const auto& cap : first->Capabilities) {
      if (cap == kCapabilityOrdering) ordering_capable_ = true;
      if (cap == kCapabilityCompletion) completion_capable_ = true;
      if (cap == kCapabilityRanking) ranking_capable_ = true;
      if (cap == kCapabilityVocabulary) vocabulary_capable_ = true;
    }
    published_admission_ = number;
    // Lowered under the same lock that publishes conn_, so waiters do not see the count at zero
    // with the connection still missing. Clearing the flag keeps the guard from lowering it twice.
    if (holds_verifying) {
      --verifying_;
      holds_verifying = false;
    }
    peer_ = identity;
    client_verified_ = verifier != nullptr;
    client_error_ = nullptr;
    conn_ = conn;
    SignalLocked();
  }
  if (left && on_leave_) on_leave_();

  for (;;) {
    auto line = reader.Next();
    if (!line || !*line) break;
    auto m = Decode(**line);
    // A line that does not decode is skipped and the connection stays open.
    if (!m) continue;
    bool stop = false, dropped = false, dictate = false;
    std::vector<std::pair<std::string, std::uint64_t>> reports;
    {
      std::lock_guard lock(mu_);
      if (conn_ != conn) {
        stop = true;
      } else if (m->Op == "activate") {
        // Repeating the current activation changes nothing; a different one ends the running
        // session.
        if (!m->Activation.empty() && m->Activation != activation_) {
          dropped = InvalidateLocked();
          ranking_revision_ = 0;
          ranking_settled_revision_ = 0;
          activation_ = m->Activation;
          client_ = m->Client;
          SignalLocked();
        }
      } else if (m->Op == "deactivate") {
        // A late deactivate for an earlier activation does not match and is ignored.
        if (!activation_.empty() && m->Activation == activation_) {
          dropped = InvalidateLocked();
          activation_.clear();
          SignalLocked();
        }
      } else if (m->Op == "escape") {
        if (!activation_.empty() && m->Activation == activation_ && !token_.empty() &&
            owner_.SessionID == m->Session) {
          dropped = InvalidateLocked();
        }
      } else if (m->Op == "dictate") {
        dictate = !activation_.empty() && m->Activation == activation_;
      } else if (m->Op == "begun" || m->Op == "committed") {
        // An acknowledgement counts once, and for the current activation and session alone. A late
        // reply from an earlier session leaves the slot empty.
        auto& slot = m->Op == "begun" ? begin_ : ack_;
        if (slot && !slot->value && !activation_.empty() && m->Activation == activation_ && !token_.empty() &&
            owner_.SessionID == m->Session) {
          slot->value = true;
          cv_.notify_all();
        }
      } else if (IsRankingOp(m->Op)) {
        HandleRankingLocked(*m, reports);
      } else if (m->Op == "vocabulary_state" || m->Op == "vocabulary_published") {
        if (vocabulary_ && !vocabulary_->op.empty() && m->Request == vocabulary_->request &&
            m->Op == vocabulary_->op && !activation_.empty() && m->Activation == activation_) {
          vocabulary_->reply = *m;
          // Emptying the expected op makes a second reply to the same request fall through.
          vocabulary_->op.clear();
          cv_.notify_all();
        }
      }
    }
    if (stop) break;
    ReportRanking(reports);
    if (dropped && on_leave_) on_leave_();
    if (dictate && on_dictate_) on_dictate_();
  }

  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    // Skipped when a newer connection has taken over, whose state must not be cleared here.
    if (conn_ == conn) {
      conn_.reset();
      client_verified_ = false;
      activation_.clear();
      build_.clear();
      SignalLocked();
      dropped = InvalidateLocked();
    }
  }
  conn->Close();
  if (dropped && on_leave_) on_leave_();
}

// Stamps the message with the current activation and writes it as one line. The caller keeps mu_
// throughout, so messages cannot interleave, at the cost of blocking other calls for up to about a
// second.
Err IME::SendLocked(const Context& ctx, Message message) {
  if (ctx.Done()) return ctx.Error();
  if (!conn_) return ErrOwnershipChanged();
  message.Activation = activation_;
  std::string line = Encode(message);
  // Leaves room for the newline: the longest accepted text is kMaxLineBytes - 2, or kMaxLineBytes
  // - 1 once terminated.
  if ((message.Op == "vocabulary_publish" || message.Op == "vocabulary_query") && line.size() >= kMaxLineBytes - 1) {
    return ErrVocabularyBudget();
  }
  line.push_back('\n');
  auto deadline = Now() + 1s;
  // The earlier deadline wins: with 300 ms left in the context, the write gets 300 ms rather than
  // a second.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::shared_ptr<Connection> conn = conn_;
  conn->SetWriteDeadline(deadline);
  Err err;
  {
    // Cancelling the context moves the write deadline to now, which ends a blocked write. The
    // registration lives in this block so that it is gone before the deadline is cleared below.
    auto hook = ctx.OnDone([conn] { conn->SetWriteDeadline(Now()); });
    err = conn->WriteAll(line);
  }
  conn->SetWriteDeadline(std::nullopt);
  if (err) {
    // A failed write may have left half a line on the stream, so the connection is not used
    // further.
    conn->Close();
    if (ctx.Done()) return ctx.Error();
    return ErrOwnershipChanged();
  }
  return nullptr;
}

// Drops ownership together with ranking, vocabulary and commit state. Returns whether a session
// was owned, so that the caller can run on_leave_ after unlocking.
bool IME::InvalidateLocked() {
  InvalidateRankingLocked();
  AbortVocabularyLocked();
  const bool owned = !token_.empty();
  owner_ = {};
  if (owned) {
    token_.clear();
    SignalLocked();
  }
  revision_ = 0;
  committing_ = false;
  for (auto* slot : {&ack_, &begin_}) {
    if (*slot) {
      // A pending acknowledgement becomes false, so Capture or Commit wakes at once instead of
      // waiting out its second. One that was already answered keeps its value, and the waiter
      // still holds the slot through its own pointer.
      if (!(*slot)->value) (*slot)->value = false;
      slot->reset();
    }
  }
  cv_.notify_all();
  return owned;
}

// A second call returns at once. closed_ is set before anything is shut down, so a client still
// being verified is turned away when it tries to publish.
void IME::Close() {
  std::unique_ptr<platform::ipc::Listener> listener;
  std::shared_ptr<application::KeyboardRanking> fast, settled;
  std::shared_ptr<Delivery> delivery;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fast = std::move(ranking_fast_);
    settled = std::move(ranking_);
    if (fast) fast->Close();
    if (settled) settled->Close();
    delivery = vocabulary_delivery_;
    if (listener_) listener_->Close();
    CloseConnLocked();
    activation_.clear();
    build_.clear();
    SignalLocked();
    dropped = InvalidateLocked();
    // The accept task may still be inside Accept; the listener object stays until the end.
  }
  // Done without mu_, which is taken again afterwards to release the listener.
  StopDelivery(delivery);
  {
    std::lock_guard lock(mu_);
    if (listener_) listener_->Release();
  }
  if (dropped && on_leave_) on_leave_();
}

bool IME::ActiveClient() {
  std::lock_guard lock(mu_);
  return conn_ && !activation_.empty();
}

std::string IME::ConnectedBuild() {
  std::lock_guard lock(mu_);
  return conn_ ? build_ : std::string();
}

// Has no time limit of its own: it ends on a matching build, on Close or through the context. A
// matching build wins over a context that has already finished.
Err IME::WaitReady(const Context& ctx, const std::string& build) {
  if (build.empty()) return ErrEmptyBuild();
  auto reg = Watch(ctx);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrTransportClosed();
    if (conn_ && build_ == build) return nullptr;
    if (ctx.Done()) return ctx.Error();
    cv_.wait(lock);
  }
}

// A client already connected loses its verified mark, so Capture refuses it until a new connection
// passes the verifier.
void IME::RequireClientVerification(ClientVerifier verifier) {
  std::lock_guard lock(mu_);
  verify_client_ = std::move(verifier);
  client_verified_ = false;
  SignalLocked();
}

void IME::RequireBeginAcknowledgement() {
  std::lock_guard lock(mu_);
  require_begin_ = true;
}

bool IME::UpdateBusy() {
  std::lock_guard lock(mu_);
  return updating_ || (conn_ && !activation_.empty()) || !token_.empty() || committing_;
}

// The busy test and the claim happen under one lock, so no Capture can slip in between. The
// returned function ends the update once; calling it again later cannot end somebody else's
// update. It refers to this object and must not be called after its destruction.
std::pair<std::function<void()>, bool> IME::TryMaintenance() {
  std::lock_guard lock(mu_);
  if (updating_ || (conn_ && !activation_.empty()) || !token_.empty() || committing_) return {nullptr, false};
  updating_ = true;
  SignalLocked();
  auto once = std::make_shared<std::once_flag>();
  return {[this, once] { std::call_once(*once, [this] { EndUpdate(); }); }, true};
}

// Unlike TryMaintenance, this does not ask whether the client is busy. A session in progress keeps
// its ownership, while new captures are refused.
void IME::BeginUpdate() {
  std::lock_guard lock(mu_);
  updating_ = true;
  InvalidateRankingLocked();
  AbortVocabularyLocked();
  SignalLocked();
}

void IME::EndUpdate() {
  std::lock_guard lock(mu_);
  updating_ = false;
  SignalLocked();
}

Err IME::WaitForClientVerification(const Context& ctx) {
  auto reg = Watch(ctx);
  std::unique_lock lock(mu_);
  auto active = [this] { return conn_ && !activation_.empty(); };
  // Returns at once without a verifier, with no verification running or with a client already
  // active.
  if (!verify_client_ || verifying_ == 0 || active()) return ctx.Done() ? ctx.Error() : nullptr;
  // A connected client that has sent no activation yet keeps this waiting until it does or the
  // second is over. A timeout is not an error here, as Capture makes its own checks afterwards.
  return WaitLocked(lock, ctx, Now() + 1s, [&] { return active() || closed_ || (!conn_ && verifying_ == 0); });
}

// Composition.

bool IME::OwnedLocked(const contracts::Identity& identity, const contracts::TargetToken& token) const {
  return conn_ && !activation_.empty() && !token_.empty() && token_ == token && identity == owner_;
}

// Takes ownership of the active client for one session and returns the token that later calls have
// to present. A second capture fails until the first session has ended.
Result<contracts::TargetSnapshot> IME::Capture(const Context& ctx, const contracts::Identity& identity) {
  if (Err err = WaitForClientVerification(ctx)) return support::Fail(err);
  auto reg = Watch(ctx);
  std::unique_lock lock(mu_);
  if (updating_) return support::Fail(Unsupported("input method update in progress"));
  if (!conn_) return support::Fail(client_error_ ? client_error_ : Unsupported("input method connection unavailable"));
  if (verify_client_ && !ClientTrustedLocked()) return support::Fail(ErrArtifactUnverified());
  if (activation_.empty()) return support::Fail(Unsupported("input method client unavailable"));
  if (!token_.empty()) return support::Fail(Changed("input method already owns a session"));
  if (identity.SessionID.empty()) return support::Fail(ErrOwnershipChanged());
  std::shared_ptr<Ack> begin;
  // mu_ stays held from here until the wait below, so Serve cannot handle "begun" before token_
  // and owner_ are set, which it needs to accept the reply.
  if (require_begin_) begin_ = begin = std::make_shared<Ack>();
  Message m;
  m.Op = "begin";
  m.Session = identity.SessionID;
  if (Err err = SendLocked(ctx, m)) {
    begin_.reset();
    return support::Fail(err);
  }
  AbortVocabularyLocked();
  InvalidateRankingLocked();
  owner_ = identity;
  // Built from activation and session: activation "a1" and session "s1" give "ime:a1:s1".
  token_ = "ime:" + activation_ + ":" + identity.SessionID;
  const std::string token = token_;
  SignalLocked();
  if (begin) {
    WaitLocked(lock, ctx, Now() + 1s, [&] { return begin->value.has_value(); });
    // The wait gave up mu_, so the client may have left or been replaced meanwhile. Ownership is
    // therefore checked again along with the answer.
    const bool held = begin->value.value_or(false) && !ctx.Done() && token_ == token && conn_ && !activation_.empty();
    if (!held) {
      if (token_ == token) {
        Message cancel;
        cancel.Op = "cancel";
        cancel.Session = identity.SessionID;
        // Sent with a background context because ctx may be finished, and the client should still
        // hear that the composition is over.
        SendLocked(Context::Background(), cancel);
        InvalidateLocked();
      }
      if (ctx.Done()) return support::Fail(ctx.Error());
      return support::Fail(Unsupported("input method refused composition acquisition"));
    }
    if (begin_ == begin) begin_.reset();
  }
  contracts::TargetSnapshot snapshot;
  snapshot.Identity = identity;
  snapshot.Target = token;
  snapshot.Application = client_;
  return snapshot;
}

Err IME::Update(const Context& ctx, const contracts::TargetToken& target, const contracts::Draft& draft) {
  std::lock_guard lock(mu_);
  // Revisions have to rise: after revision 3 was sent, another 3 or a 2 is refused. The counter
  // starts at 0, and a failed send leaves it unchanged.
  if (!OwnedLocked(draft.Identity, target) || committing_ || draft.Revision <= revision_) return ErrOwnershipChanged();
  Message m;
  m.Op = "mark";
  m.Session = owner_.SessionID;
  m.Revision = draft.Revision;
  m.Text = draft.Text;
  if (Err err = SendLocked(ctx, m)) return err;
  revision_ = draft.Revision;
  return nullptr;
}

Err IME::Cancel(const Context& ctx, const contracts::Identity& identity, const contracts::TargetToken& target) {
  bool unused = false;
  Err err;
  {
    std::lock_guard lock(mu_);
    // Cancelling a session that is no longer owned succeeds without sending, so repeating the call
    // does no harm.
    if (!OwnedLocked(identity, target)) return nullptr;
    Message m;
    m.Op = "cancel";
    m.Session = owner_.SessionID;
    err = SendLocked(ctx, m);
    if (err && conn_) conn_->Close();
    // Ownership ends even if the message could not be sent. on_leave_ is not called on this path.
    unused = InvalidateLocked();
  }
  (void)unused;
  return err;
}

// Sends the final text and ends the session whatever the answer. kNotApplied means nothing was
// sent; once a send was attempted, the result without a positive acknowledgement is kUnknown.
Result<contracts::CommitResult> IME::Commit(const Context& ctx, const contracts::CommitRequest& request) {
  contracts::CommitResult result;
  result.Identity = request.Identity;
  auto reg = Watch(ctx);
  std::unique_lock lock(mu_);
  if (!OwnedLocked(request.Identity, request.Target) || committing_) {
    result.Outcome = contracts::CommitOutcome::kNotApplied;
    result.Failure = domain::ErrorCode::kTargetChanged;
    return result;
  }
  if (ctx.Done()) {
    result.Outcome = contracts::CommitOutcome::kNotApplied;
    return support::Fail(ctx.Error());
  }
  // Blocks Update and a second Commit while the wait below has mu_ released. InvalidateLocked
  // clears it.
  committing_ = true;
  auto ack = std::make_shared<Ack>();
  ack_ = ack;
  Message m;
  m.Op = "commit";
  m.Session = owner_.SessionID;
  m.Text = request.Text;
  if (Err err = SendLocked(ctx, m)) {
    ack_.reset();
    InvalidateLocked();
    // Part of the message may have reached the client, so it cannot be reported as not applied.
    result.Outcome = contracts::CommitOutcome::kUnknown;
    if (auto* coded = support::FindIn<domain::Error>(err)) result.Failure = coded->Code();
    return result;
  }
  WaitLocked(lock, ctx, Now() + 1s, [&] { return ack->value.has_value(); });
  // A timeout, a session invalidated during the wait and a finished context all give kUnknown.
  result.Outcome = ack->value.value_or(false) && !ctx.Done() ? contracts::CommitOutcome::kApplied
                                                             : contracts::CommitOutcome::kUnknown;
  // If the session ended during the wait, a new one may already be in place; the token check keeps
  // this call from clearing it.
  if (token_ == request.Target) {
    ack_.reset();
    InvalidateLocked();
  }
  return result;
}

Result<contracts::ContextSnapshot> IME::ReadContext(const Context&, const contracts::Identity&,
                                                    const contracts::TargetToken&) {
  return support::Fail(Unsupported("context read not offered"));
}

}  // namespace tovami::imebridge
