/*
 * Implements the life of a dictation session as a guarded state machine. The free functions define
 * which steps are allowed, and the Session methods check against them before changing a field, so
 * a refused call leaves the session as it was. Drafts raise the revision until review begins;
 * ClaimCommit then lets exactly that revision through, once.
 */
#include "core/domain/session.h"

namespace tovami::domain {

namespace {

// The states that may be cancelled or fail. kIdle is left out, as are the terminal states, which
// therefore have no way out.
bool MayEnd(const SessionState& s) {
  return s == SessionState::kPreparing || s == SessionState::kCapturing ||
         s == SessionState::kFinalizing || s == SessionState::kReviewing ||
         s == SessionState::kCommitting;
}

}  // namespace

bool IsTerminal(const SessionState& state) {
  return state == SessionState::kCompleted || state == SessionState::kCancelled ||
         state == SessionState::kFailed;
}

// Allows six forward steps, each to the next state in line, plus cancel and fail from the five
// MayEnd states: 16 pairs in all. Staying in the same state is not a transition.
bool CanTransition(const SessionState& from, const SessionState& to) {
  using S = SessionState;
  if (from == S::kIdle) return to == S::kPreparing;
  if (from == S::kPreparing && to == S::kCapturing) return true;
  if (from == S::kCapturing && to == S::kFinalizing) return true;
  if (from == S::kFinalizing && to == S::kReviewing) return true;
  if (from == S::kReviewing && to == S::kCommitting) return true;
  if (from == S::kCommitting && to == S::kCompleted) return true;
  return MayEnd(from) && (to == S::kCancelled || to == S::kFailed);
}

std::pair<SessionState, support::Err> Transition(const SessionState& from,
                                                 const SessionState& to) {
  if (CanTransition(from, to)) return {to, nullptr};
  return {from, support::NewError("invalid session transition: " + from.Text() + " -> " +
                                  to.Text())};
}

support::Err Session::Advance(const SessionState& target) {
  // Checked before the table, so kFailed is refused here from every state: FailWith is the way
  // there because it also records the code.
  if (target == SessionState::kFailed) {
    return Fail(ErrorCode::kInvalidTransition, "use Fail with a code");
  }
  auto [next, err] = Transition(state_, target);
  if (err) return Fail(ErrorCode::kInvalidTransition, err->Message());
  state_ = next;
  return nullptr;
}

// Once failed, a second call is refused, so the first code stays. The code itself is stored
// unchecked.
support::Err Session::FailWith(const ErrorCode& code) {
  if (!CanTransition(state_, SessionState::kFailed)) {
    return Fail(ErrorCode::kInvalidTransition, state_.Text() + " cannot fail");
  }
  state_ = SessionState::kFailed;
  failure_ = code;
  return nullptr;
}

support::Err Session::AcceptRevision(std::uint64_t revision) {
  if (state_ != SessionState::kCapturing && state_ != SessionState::kFinalizing) {
    return Fail(ErrorCode::kStaleRevision, "session no longer accepts drafts");
  }
  // Revisions must rise but may skip numbers. The counter starts at 0, so the first draft needs at
  // least 1.
  if (revision <= revision_) return Fail(ErrorCode::kStaleRevision, "revision is not newer");
  revision_ = revision;
  return nullptr;
}

support::Err Session::ClaimCommit(std::uint64_t revision) {
  // Tested before the state, so a repeated claim reports kInsertionUncertain even after the
  // session has completed.
  if (committed_) return Fail(ErrorCode::kInsertionUncertain, "commit already attempted");
  if (state_ != SessionState::kReviewing) {
    return Fail(ErrorCode::kInvalidTransition, "commit requires review");
  }
  if (revision != revision_) {
    return Fail(ErrorCode::kStaleRevision, "commit revision differs from reviewed draft");
  }
  if (support::Err err = Advance(SessionState::kCommitting)) return err;
  // Set only after the step succeeded, and not cleared by any method here.
  committed_ = true;
  return nullptr;
}

support::Result<Session> NewSession(std::string id, std::uint64_t generation, InputMode mode) {
  if (id.empty()) {
    return support::Fail(Fail(ErrorCode::kContractUnsupported, "session id is empty"));
  }
  if (generation == 0) {
    return support::Fail(Fail(ErrorCode::kContractUnsupported, "session generation is 0"));
  }
  // InputMode can carry any text, so the two supported values are checked by name.
  if (mode != InputMode::kShortcut && mode != InputMode::kSystemIme) {
    return support::Fail(Fail(ErrorCode::kContractUnsupported,
                              "unknown input mode: " + mode.Text()));
  }
  // The moves come last because the checks above still read `id` and `mode`.
  return Session(std::move(id), generation, std::move(mode));
}

}  // namespace tovami::domain
