/*
 * Tests the session state machine, first as a table of transitions and then through the Session
 * methods. Make and At build a fresh session for each case, At by walking the normal line of
 * states, so a break in Advance shows up in most tests. ExpectError compares both code and detail,
 * which tells apart refusals that share a code. After a refusal the tests often read the state or
 * revision again to show that nothing moved.
 */
#include "core/domain/session.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace tovami::domain {
namespace {

using S = SessionState;

// The id "s1" and generation 7 are the values the New test expects. The session is moved out of
// the result because it cannot be copied.
Session Make() {
  auto s = NewSession("s1", 7, InputMode::kShortcut);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Advances through the allowed line up to `state`.
Session At(const S& state) {
  // For kIdle the loop stops before the first step. A state outside the line, such as kCancelled,
  // is never met, and the session would end in kCompleted.
  Session s = Make();
  const std::vector<S> line = {S::kPreparing, S::kCapturing, S::kFinalizing, S::kReviewing,
                               S::kCommitting, S::kCompleted};
  for (const S& next : line) {
    if (s.State() == state) break;
    EXPECT_EQ(s.Advance(next), nullptr);
  }
  return s;
}

// The cast reaches the code and detail of the domain's Error behind the general error pointer. The
// ASSERT checks leave this helper early, so a null pointer is not dereferenced; the calling test
// goes on.
void ExpectError(const support::Err& err, const ErrorCode& code, const std::string& detail) {
  ASSERT_NE(err, nullptr);
  const auto* e = dynamic_cast<const Error*>(err.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), code);
  EXPECT_EQ(e->Detail(), detail);
}

// One live session per dictation: a copy could claim the commit a second time.
static_assert(!std::is_copy_constructible_v<Session> && !std::is_copy_assignable_v<Session>);
// A session changes owner by moving, and this stops the build if that move could throw.
static_assert(std::is_nothrow_move_constructible_v<Session>);

TEST(Session, New) {
  Session s = Make();
  EXPECT_EQ(s.ID(), "s1");
  EXPECT_EQ(s.Generation(), 7u);
  EXPECT_EQ(s.Mode(), InputMode::kShortcut);
  EXPECT_EQ(s.State(), S::kIdle);
  EXPECT_EQ(s.Revision(), 0u);
  EXPECT_TRUE(s.Failure().empty());
  EXPECT_FALSE(s.Terminal());
  EXPECT_TRUE(s.Owns("s1", 7));
  EXPECT_FALSE(s.Owns("s1", 8));
  EXPECT_FALSE(s.Owns("s2", 7));
  EXPECT_TRUE(NewSession("i", 1, InputMode::kSystemIme).has_value());
  EXPECT_FALSE(NewSession("", 1, InputMode::kShortcut).has_value());
  EXPECT_FALSE(NewSession("i", 0, InputMode::kShortcut).has_value());
  EXPECT_FALSE(NewSession("i", 1, InputMode("keyboard")).has_value());
}

TEST(Session, TransitionTable) {
  const std::vector<S> all = {S::kIdle,      S::kPreparing, S::kCapturing,
                              S::kFinalizing, S::kReviewing, S::kCommitting,
                              S::kCompleted,  S::kCancelled, S::kFailed};
  // Counts over all 81 pairs, so an extra allowed step fails the test even when no check below
  // names it.
  int allowed = 0;
  for (const S& from : all) {
    for (const S& to : all) {
      if (CanTransition(from, to)) ++allowed;
    }
  }
  // Six forward steps, plus cancel and fail from each of five active states, make 16.
  EXPECT_EQ(allowed, 6 + 5 * 2);
  EXPECT_FALSE(CanTransition(S::kIdle, S::kCancelled));
  EXPECT_FALSE(CanTransition(S::kIdle, S::kFailed));
  EXPECT_FALSE(CanTransition(S::kCompleted, S::kFailed));
  EXPECT_FALSE(CanTransition(S::kCapturing, S::kCapturing));
  EXPECT_FALSE(CanTransition(S::kPreparing, S::kFinalizing));
  auto [state, err] = Transition(S::kIdle, S::kCapturing);
  // On refusal the returned state is the one passed in as `from`.
  EXPECT_EQ(state, S::kIdle);
  EXPECT_EQ(support::MessageOf(err), "invalid session transition: idle -> capturing");
  EXPECT_TRUE(IsTerminal(S::kCancelled));
  EXPECT_FALSE(IsTerminal(S::kCommitting));
}

TEST(Session, Advance) {
  Session s = Make();
  ExpectError(s.Advance(S::kCapturing), ErrorCode::kInvalidTransition,
              "invalid session transition: idle -> capturing");
  EXPECT_EQ(s.State(), S::kIdle);
  EXPECT_NE(s.Advance(S::kCancelled), nullptr);
  Session c = At(S::kCommitting);
  // Cancelling is still allowed while committing, the last state before completion.
  EXPECT_EQ(c.Advance(S::kCancelled), nullptr);
  EXPECT_TRUE(c.Terminal());
  // The table allows kReviewing to fail and forbids it for kIdle and kCompleted, yet all give the
  // same text: Advance refuses kFailed before it looks at the table.
  for (const S& state : {S::kIdle, S::kPreparing, S::kReviewing, S::kCompleted}) {
    Session t = At(state);
    ExpectError(t.Advance(S::kFailed), ErrorCode::kInvalidTransition, "use Fail with a code");
    EXPECT_EQ(t.State(), state);
  }
}

TEST(Session, FailWith) {
  Session s = Make();
  ExpectError(s.FailWith(ErrorCode::kNoSpeech), ErrorCode::kInvalidTransition,
              "idle cannot fail");
  Session c = At(S::kCapturing);
  EXPECT_EQ(c.FailWith(ErrorCode::kNoSpeech), nullptr);
  EXPECT_EQ(c.State(), S::kFailed);
  EXPECT_EQ(c.Failure(), ErrorCode::kNoSpeech);
  // A failed session cannot fail again, and the next check shows that the first code survives.
  ExpectError(c.FailWith(ErrorCode::kIoFailed), ErrorCode::kInvalidTransition,
              "failed cannot fail");
  EXPECT_EQ(c.Failure(), ErrorCode::kNoSpeech);
  Session e = At(S::kPreparing);
  EXPECT_EQ(e.FailWith(ErrorCode()), nullptr);  // stored unchanged, even empty
  EXPECT_EQ(e.State(), S::kFailed);
  EXPECT_TRUE(e.Failure().empty());
}

TEST(Session, AcceptRevision) {
  Session s = At(S::kCapturing);
  EXPECT_EQ(s.AcceptRevision(5), nullptr);
  EXPECT_EQ(s.Revision(), 5u);
  // An equal revision is refused like an older one.
  ExpectError(s.AcceptRevision(5), ErrorCode::kStaleRevision, "revision is not newer");
  ExpectError(s.AcceptRevision(4), ErrorCode::kStaleRevision, "revision is not newer");
  ASSERT_EQ(s.Advance(S::kFinalizing), nullptr);
  // Drafts are still taken while finalizing, so the last revision can arrive after capture has
  // ended.
  EXPECT_EQ(s.AcceptRevision(6), nullptr);
  ASSERT_EQ(s.Advance(S::kReviewing), nullptr);
  // 7 is newer than 6, so this refusal comes from the state alone, and the revision to commit
  // stays 6.
  ExpectError(s.AcceptRevision(7), ErrorCode::kStaleRevision, "session no longer accepts drafts");
  EXPECT_EQ(s.Revision(), 6u);
}

TEST(Session, ClaimCommit) {
  Session s = At(S::kCapturing);
  ASSERT_EQ(s.AcceptRevision(3), nullptr);
  ASSERT_EQ(s.Advance(S::kFinalizing), nullptr);
  // The revision is right but review has not begun. The state is checked before the revision.
  ExpectError(s.ClaimCommit(3), ErrorCode::kInvalidTransition, "commit requires review");
  ASSERT_EQ(s.Advance(S::kReviewing), nullptr);
  // A wrong revision does not use up the claim: the session stays in review and the call with 3
  // succeeds.
  ExpectError(s.ClaimCommit(2), ErrorCode::kStaleRevision,
              "commit revision differs from reviewed draft");
  EXPECT_EQ(s.State(), S::kReviewing);
  EXPECT_EQ(s.ClaimCommit(3), nullptr);
  EXPECT_EQ(s.State(), S::kCommitting);
  ExpectError(s.ClaimCommit(3), ErrorCode::kInsertionUncertain, "commit already attempted");
  ASSERT_EQ(s.Advance(S::kCompleted), nullptr);
  // The mark of an attempted commit outlives the committing state, so the answer is the same after
  // completion.
  ExpectError(s.ClaimCommit(3), ErrorCode::kInsertionUncertain, "commit already attempted");
}

}  // namespace
}  // namespace tovami::domain
