// Cloud polish failures: `Error` carries one of the short codes the status shows;
// `CompletionError` carries a domain code for a failed chat completion. Both answer the
// domain's diagnostic questions and keep their cause reachable.
#pragma once

#include <string>

#include "core/domain/errors.h"
#include "core/support/error.h"

namespace tovami::cloudpolish {

using Code = std::string;

namespace code {
inline const Code kSignIn = "SIGN_IN";
inline const Code kTimeout = "TIMEOUT";
inline const Code kCancelled = "CANCELLED";
inline const Code kPortInUse = "PORT_IN_USE";
inline const Code kNoSubscription = "NO_SUBSCRIPTION";
inline const Code kRejected = "REJECTED";
inline const Code kNetwork = "NETWORK";
inline const Code kSecureStore = "SECURE_STORE";
inline const Code kAddress = "ADDRESS";
inline const Code kModels = "MODELS";
}  // namespace code

class Error : public support::ErrorBase,
              public domain::DiagnosticCoder,
              public domain::DiagnosticReasoner,
              public domain::Detailer {
 public:
  Error(cloudpolish::Code code, std::string reason, support::Err cause)
      : code_(std::move(code)), reason_(std::move(reason)), cause_(std::move(cause)) {}
  domain::ErrorCode DiagnosticCode() const override;
  std::string DiagnosticReason() const override;
  std::string Message() const override { return "cloud polish: " + code_; }
  std::string FailureDetail() const override;
  support::Err Cause() const override { return cause_; }
  const cloudpolish::Code& Code() const { return code_; }

 private:
  cloudpolish::Code code_;
  std::string reason_;
  support::Err cause_;
};

class CompletionError : public support::ErrorBase,
                        public domain::DiagnosticCoder,
                        public domain::DiagnosticReasoner,
                        public domain::Detailer {
 public:
  CompletionError(std::string detail, std::string reason, domain::ErrorCode code, support::Err cause)
      : detail_(std::move(detail)), reason_(std::move(reason)), code_(std::move(code)), cause_(std::move(cause)) {}
  domain::ErrorCode DiagnosticCode() const override;
  std::string DiagnosticReason() const override { return reason_; }
  std::string Message() const override { return "cloud polish: " + (detail_.empty() ? reason_ : detail_); }
  std::string FailureDetail() const override { return detail_; }
  support::Err Cause() const override { return cause_; }

 private:
  std::string detail_;
  std::string reason_;
  domain::ErrorCode code_;
  support::Err cause_;
};

support::Err NewError(Code code, std::string reason = "", support::Err cause = nullptr);
// A cause given as a plain text.
support::Err NewError(Code code, std::string reason, const std::string& cause);

// The first cloud polish Error of a chain, or null.
const Error* AsError(const support::Err& err);
// Its code, or "" when the chain holds none.
Code CodeIn(const support::Err& err);

// A provider client failure during a completion, turned into one that diagnostics and the
// settings pages understand; anything else comes back unchanged.
support::Err ClassifyCompletion(const support::Err& err);

// The provider refused a request because the model's reasoning cannot be switched off.
bool ReasoningMandatory(const support::Err& err);

}  // namespace tovami::cloudpolish
