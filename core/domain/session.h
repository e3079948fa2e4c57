// The state machine of one dictation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/domain/errors.h"
#include "core/domain/text_value.h"
#include "core/support/error.h"

namespace tovami::domain {

// A text value with nine values (the named constants).
class SessionState : public TextValue<SessionState> {
 public:
  using TextValue::TextValue;

  static const SessionState kIdle;
  static const SessionState kPreparing;
  static const SessionState kCapturing;
  static const SessionState kFinalizing;
  static const SessionState kReviewing;
  static const SessionState kCommitting;
  static const SessionState kCompleted;
  static const SessionState kCancelled;
  static const SessionState kFailed;
};

inline const SessionState SessionState::kIdle{"idle"};
inline const SessionState SessionState::kPreparing{"preparing"};
inline const SessionState SessionState::kCapturing{"capturing"};
inline const SessionState SessionState::kFinalizing{"finalizing"};
inline const SessionState SessionState::kReviewing{"reviewing"};
inline const SessionState SessionState::kCommitting{"committing"};
inline const SessionState SessionState::kCompleted{"completed"};
inline const SessionState SessionState::kCancelled{"cancelled"};
inline const SessionState SessionState::kFailed{"failed"};

// How a dictation was started: "shortcut" or "system_ime".
class InputMode : public TextValue<InputMode> {
 public:
  using TextValue::TextValue;

  static const InputMode kShortcut;
  static const InputMode kSystemIme;
};

inline const InputMode InputMode::kShortcut{"shortcut"};
inline const InputMode InputMode::kSystemIme{"system_ime"};

bool IsTerminal(const SessionState& state);
bool CanTransition(const SessionState& from, const SessionState& to);
// The new state when allowed; else `from` and an error
// "invalid session transition: %s -> %s".
std::pair<SessionState, support::Err> Transition(const SessionState& from,
                                                 const SessionState& to);

// One dictation. Not safe for simultaneous use; its owner serialises calls. Move-only: the
// single commit rests on there being one live session per dictation, so no copy can claim it
// a second time.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  const std::string& ID() const { return id_; }
  std::uint64_t Generation() const { return generation_; }
  const InputMode& Mode() const { return mode_; }
  const SessionState& State() const { return state_; }
  std::uint64_t Revision() const { return revision_; }
  const ErrorCode& Failure() const { return failure_; }

  bool Terminal() const { return IsTerminal(state_); }
  bool Owns(const std::string& id, std::uint64_t generation) const {
    return id == id_ && generation == generation_;
  }

  // Each returns null on success or an `Error`, leaving the session unchanged on refusal.
  support::Err Advance(const SessionState& target);
  support::Err FailWith(const ErrorCode& code);
  support::Err AcceptRevision(std::uint64_t revision);
  support::Err ClaimCommit(std::uint64_t revision);

 private:
  friend support::Result<Session> NewSession(std::string id, std::uint64_t generation,
                                             InputMode mode);
  Session(std::string id, std::uint64_t generation, InputMode mode)
      : id_(std::move(id)), generation_(generation), mode_(std::move(mode)) {}

  std::string id_;
  std::uint64_t generation_ = 0;
  InputMode mode_;
  SessionState state_ = SessionState::kIdle;
  std::uint64_t revision_ = 0;
  bool committed_ = false;
  ErrorCode failure_;
};

// A new idle session; refuses (CONTRACT_UNSUPPORTED) an empty id, generation 0 or an unknown
// mode.
support::Result<Session> NewSession(std::string id, std::uint64_t generation, InputMode mode);

}  // namespace tovami::domain
