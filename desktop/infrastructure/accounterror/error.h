// The account failure: an UPPER_SNAKE code, a lower_snake detail and an optional cause. A target
// matches every error of its code when its own detail is empty, else only the same detail.
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::accounterror {

class Error : public support::ErrorBase {
 public:
  Error(std::string code, std::string detail = "", support::Err cause = nullptr)
      : code_(std::move(code)), detail_(std::move(detail)), cause_(std::move(cause)) {}
  std::string Message() const override;
  support::Err Cause() const override { return cause_; }
  bool Is(const support::ErrorBase& target) const override;
  const std::string& Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string code_;
  std::string detail_;
  support::Err cause_;
};

support::Err NewError(std::string code, std::string detail = "", support::Err cause = nullptr);
// The first account Error of a chain, or null.
const Error* FirstError(const support::Err& err);
// Whether the chain holds an error matching CODE (and DETAIL when not empty).
bool Matches(const support::Err& err, const std::string& code, const std::string& detail = "");

// Shared values for matching.
const support::Err& ErrSignInInProgress();
const support::Err& ErrSignInTimeout();
const support::Err& ErrSignInCancelled();
const support::Err& ErrStateMismatch();
const support::Err& ErrNotSignedIn();
const support::Err& ErrSecureStoreNotFound();
const support::Err& ErrSecureStoreUnsupported();
const support::Err& ErrRefreshTokenTooLarge();

}  // namespace tovami::accounterror
