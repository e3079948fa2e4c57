// The desktop program's server for the text service: one admitted connection at a time on the
// user's socket, the current activation, and the text service as the dictation's composition
// target, ranking relay and vocabulary receiver. One mutex guards every field; each line is
// written with it held (at most 1 s), and callbacks out of the server run with it released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/application/keyboard_ranking.h"
#include "core/contracts/contracts.h"
#include "core/domain/keyboard.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "core/support/sync.h"
#include "desktop/infrastructure/imebridge/peer.h"
#include "desktop/infrastructure/imebridge/protocol.h"
#include "platform/ipc/process_identity.h"
#include "platform/ipc/unix_socket.h"

namespace tovami::imebridge {

using support::Context;
using support::Err;
using support::Result;

const Err& ErrListenerStarted();   // "input method listener already started or closed"
const Err& ErrEmptyBuild();        // "input method build identity is empty"
const Err& ErrTransportClosed();   // "input method transport closed"
Err ErrOwnershipChanged();         // TARGET_CHANGED "input method ownership changed"
const Err& ErrVocabularyBudget();  // "invalid or over-budget keyboard vocabulary projection"
const Err& ErrVocabularyBusy();    // "keyboard vocabulary host unavailable or busy"
const Err& ErrVocabularyRejected();  // "keyboard vocabulary snapshot rejected"

struct IMEOptions {
  std::string Path;
  std::function<void()> OnLeave;
  std::function<void()> OnDictate;
  platform::ipc::ProcessIdentity* Identity = nullptr;  // none: the system's
};

class IME : public ports::TargetProvider, public ports::CompositionTarget, public ports::InputTarget {
 public:
  explicit IME(IMEOptions options);
  ~IME() override;
  IME(const IME&) = delete;
  IME& operator=(const IME&) = delete;

  // Transport and lifecycle.
  Err Listen();
  Err EnsureListening();
  void Close();
  bool ActiveClient();
  std::string ConnectedBuild();
  Err WaitReady(const Context& ctx, const std::string& build);
  void RequireClientVerification(ClientVerifier verifier);
  void RequireBeginAcknowledgement();

  // Maintenance of the text service.
  bool UpdateBusy();
  // A release that ends maintenance once, and true; or none and false.
  std::pair<std::function<void()>, bool> TryMaintenance();
  void BeginUpdate();
  void EndUpdate();

  // Composition.
  Result<contracts::TargetSnapshot> Capture(const Context& ctx, const contracts::Identity& identity) override;
  Err Update(const Context& ctx, const contracts::TargetToken& target, const contracts::Draft& draft) override;
  Err Cancel(const Context& ctx, const contracts::Identity& identity, const contracts::TargetToken& target) override;
  Result<contracts::CommitResult> Commit(const Context& ctx, const contracts::CommitRequest& request) override;
  Result<contracts::ContextSnapshot> ReadContext(const Context& ctx, const contracts::Identity& identity,
                                                 const contracts::TargetToken& target) override;

  // Keyboard ranking relay.
  Err ConfigureKeyboardRanking(std::shared_ptr<ports::KeyboardRanker> ranker);
  Err ConfigureKeyboardRankingStages(std::shared_ptr<ports::KeyboardRanker> fast,
                                     std::shared_ptr<ports::KeyboardRanker> settled);
  void OnKeyboardRankingDiagnostic(std::function<void(const std::string&, std::uint64_t)> callback);

  // Keyboard vocabulary.
  Err SyncKeyboardVocabulary(const Context& ctx, const std::vector<domain::KeyboardTerm>& terms);
  Err SetKeyboardVocabulary(const std::vector<domain::KeyboardTerm>& terms, std::function<void(Err)> report);

 private:
  struct Ack {
    std::optional<bool> value;
  };
  struct Exchange {
    std::uint64_t request = 0;
    std::string op;  // the awaited reply op; empty once taken
    std::optional<Message> reply;
  };
  struct Delivery;
  struct Answer;

  void AcceptLoop();
  void Serve(std::shared_ptr<platform::ipc::Connection> conn);
  void SignalLocked();
  // Waits on the server's change signal until `ready`, the deadline or the end of `ctx`
  // (its error). The caller holds `lock`; `ctx` must be watched by a registration that
  // notifies the condition variable.
  Err WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, support::TimePoint deadline,
                 const std::function<bool()>& ready);
  Err WaitForClientVerification(const Context& ctx);
  support::Context::Registration Watch(const Context& ctx);
  Err SendLocked(const Context& ctx, Message message);
  bool InvalidateLocked();
  void RejectClient(Err err);
  void CloseConnLocked();
  bool OwnedLocked(const contracts::Identity& identity, const contracts::TargetToken& token) const;
  bool ClientTrustedLocked() const;

  void HandleRankingLocked(const Message& m, std::vector<std::pair<std::string, std::uint64_t>>& reports);
  void InvalidateRankingLocked();
  void RunAnswer(std::shared_ptr<Answer> answer);
  void ReportRanking(const std::vector<std::pair<std::string, std::uint64_t>>& reports);

  Err VocabularyStep(const Context& ctx, const std::shared_ptr<Exchange>& exchange, Message line,
                     const std::string& awaited, Message& reply);
  void AbortVocabularyLocked();
  void DeliverVocabulary(std::shared_ptr<Delivery> delivery);
  void StopDelivery(const std::shared_ptr<Delivery>& delivery);

  const std::string path_;
  const std::function<void()> on_leave_;
  const std::function<void()> on_dictate_;
  platform::ipc::ProcessIdentity& identity_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<platform::ipc::Listener> listener_;
  std::shared_ptr<platform::ipc::Connection> conn_;
  bool closed_ = false;
  std::string build_;
  std::string activation_;
  std::string client_;
  bool ordering_capable_ = false;
  bool completion_capable_ = false;
  bool ranking_capable_ = false;
  bool vocabulary_capable_ = false;
  ClientVerifier verify_client_;
  bool client_verified_ = false;
  Err client_error_;
  std::optional<PeerIdentity> peer_;
  std::uint64_t admission_ = 0;
  std::uint64_t published_admission_ = 0;
  std::uint64_t verifying_ = 0;
  std::uint64_t changes_ = 0;
  bool updating_ = false;

  // Composition.
  contracts::Identity owner_;
  contracts::TargetToken token_;
  std::uint64_t revision_ = 0;
  bool committing_ = false;
  std::shared_ptr<Ack> ack_;
  std::shared_ptr<Ack> begin_;
  bool require_begin_ = false;

  // Ranking.
  std::shared_ptr<application::KeyboardRanking> ranking_fast_;
  std::shared_ptr<application::KeyboardRanking> ranking_;
  std::uint64_t ranking_revision_ = 0;
  std::uint64_t ranking_settled_revision_ = 0;
  std::uint64_t ranking_proposal_revision_ = 0;
  std::function<void(const std::string&, std::uint64_t)> on_ranking_diagnostic_;

  // Vocabulary.
  std::shared_ptr<Delivery> vocabulary_delivery_;
  std::uint64_t vocabulary_request_ = 0;
  std::shared_ptr<Exchange> vocabulary_;

  support::TaskGroup tasks_;
};

}  // namespace tovami::imebridge
