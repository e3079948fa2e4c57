/*
 * Gives account failures their text and their matching rule, and defines the shared values to
 * match against. `Matches` builds a temporary target and lets `support::IsIn` look through the
 * chain.
 */
#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::accounterror {

// A code, a detail and a cause join as "SECURE_STORE: not_found: " and the cause's own text; an
// empty detail or a null cause drops out with its colon.
std::string Error::Message() const {
  std::string out = code_;
  if (!detail_.empty()) out += ": " + detail_;
  if (cause_) out += ": " + cause_->Message();
  return out;
}

// The rule runs one way: a target without detail matches this error whatever its detail, but a
// target with "not_found" does not match an error whose detail is empty.
bool Error::Is(const support::ErrorBase& target) const {
  if (this == &target) return true;
  auto* t = dynamic_cast<const Error*>(&target);
  return t != nullptr && t->code_ == code_ && (t->detail_.empty() || t->detail_ == detail_);
}

support::Err NewError(std::string code, std::string detail, support::Err cause) {
  return std::make_shared<const Error>(std::move(code), std::move(detail), std::move(cause));
}

const Error* FirstError(const support::Err& err) { return support::FindIn<Error>(err); }

bool Matches(const support::Err& err, const std::string& code, const std::string& detail) {
  Error target(code, detail);
  return support::IsIn(err, target);
}

// Each function builds its value at the first call and then returns the same pointer, so the
// references stay valid and comparison by identity works.
#define TOVAMI_PRESET(name, code, detail)           \
  const support::Err& name() {                      \
    static const support::Err e = NewError(code, detail); \
    return e;                                       \
  }
TOVAMI_PRESET(ErrSignInInProgress, "SIGN_IN_IN_PROGRESS", "")
TOVAMI_PRESET(ErrSignInTimeout, "SIGN_IN_TIMEOUT", "")
TOVAMI_PRESET(ErrSignInCancelled, "SIGN_IN_CANCELLED", "")
TOVAMI_PRESET(ErrStateMismatch, "STATE_MISMATCH", "")
TOVAMI_PRESET(ErrNotSignedIn, "NOT_SIGNED_IN", "")
TOVAMI_PRESET(ErrSecureStoreNotFound, "SECURE_STORE", "not_found")
TOVAMI_PRESET(ErrSecureStoreUnsupported, "SECURE_STORE", "unsupported")
TOVAMI_PRESET(ErrRefreshTokenTooLarge, "SECURE_STORE", "refresh_token_too_large")
#undef TOVAMI_PRESET

}  // namespace tovami::accounterror
