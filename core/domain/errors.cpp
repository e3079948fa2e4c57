/*
 * Builds coded and diagnostic errors and reads their fields back out of a cause chain. A lookup
 * picks the outermost error of the wanted type and asks it for the field; a diagnostic error whose
 * own field is empty repeats the lookup on its cause, so the search goes on down the chain until a
 * field is filled or the chain ends. Codes have one extra rule: a plain coded error at any depth
 * outranks the codes of diagnostic errors.
 */
#include "core/domain/errors.h"

#include <array>

namespace tovami::domain {

namespace {

// Package-internal: a phase and a reason (and maybe a code) around an unchanged cause.
class DiagnosticError final : public support::ErrorBase,
                              public DiagnosticCoder,
                              public DiagnosticPhaser,
                              public DiagnosticReasoner {
 public:
  DiagnosticError(ErrorCode code, std::string phase, std::string reason, support::Err err)
      : code_(std::move(code)),
        phase_(std::move(phase)),
        reason_(std::move(reason)),
        err_(std::move(err)) {}

  std::string Message() const override {
    // The cause's text wins over the reason and the code, so wrapping an error leaves its message
    // as it was.
    if (err_) return err_->Message();
    if (!reason_.empty()) return reason_;
    return code_.Text();
  }
  support::Err Cause() const override { return err_; }

  ErrorCode DiagnosticCode() const override {
    // The lookup stops at the first error offering a code, so without this fallback an empty outer
    // code would hide a filled inner one. A null cause gives an empty code.
    return code_.empty() ? DiagnosticCodeOf(err_) : code_;
  }
  std::string DiagnosticPhase() const override {
    return phase_.empty() ? PhaseOf(err_) : phase_;
  }
  std::string DiagnosticReason() const override {
    return reason_.empty() ? ReasonOf(err_) : reason_;
  }

 private:
  ErrorCode code_;
  std::string phase_;
  std::string reason_;
  support::Err err_;
};

}  // namespace

bool ErrorCode::Known() const {
  // The size must match the list: an extra entry does not compile, and a missing one leaves a null
  // pointer that the loop would dereference.
  static const std::array<const ErrorCode*, 25> all = {
      &kCancelled,          &kIoFailed,           &kNoSpeech,
      &kSessionBusy,        &kModelMissing,       &kSyncConflict,
      &kSyncUnauthorized,   &kStaleRevision,      &kTargetChanged,
      &kRewriteTimeout,     &kRewriteRejected,    &kModelUnsupported,
      &kPermissionDenied,   &kDeviceUnavailable,  &kInvalidTransition,
      &kTargetUnsupported,  &kArtifactUnverified, &kAudioDiscontinuity,
      &kInsertionUncertain, &kProvisioningFailed, &kContractUnsupported,
      &kSecureFieldBlocked, &kClipboardUnavailable, &kEvaluationUnavailable,
      &kClipboardRestoreFailed};
  for (const ErrorCode* c : all) {
    if (*c == *this) return true;
  }
  return false;
}

std::string Error::Message() const {
  if (detail_.empty()) return code_.Text();
  return code_.Text() + ": " + detail_;
}

bool Error::Is(const support::ErrorBase& target) const {
  // A plain error whose text happens to equal the code fails this cast and does not match.
  const auto* other = dynamic_cast<const Error*>(&target);
  return other != nullptr && other->code_ == code_;
}

support::Err Fail(ErrorCode code, std::string detail) {
  return support::Make<Error>(std::move(code), std::move(detail));
}

ErrorCode CodeOf(const support::Err& err) {
  if (const Error* e = support::FindIn<Error>(err)) return e->Code();
  return {};
}

ErrorCode DiagnosticCodeOf(const support::Err& err) {
  ErrorCode code = CodeOf(err);
  if (!code.empty()) return code;
  if (const auto* c = support::FindIn<DiagnosticCoder>(err)) return c->DiagnosticCode();
  return {};
}

std::string PhaseOf(const support::Err& err) {
  if (const auto* p = support::FindIn<DiagnosticPhaser>(err)) return p->DiagnosticPhase();
  return {};
}

std::string ReasonOf(const support::Err& err) {
  if (const auto* r = support::FindIn<DiagnosticReasoner>(err)) return r->DiagnosticReason();
  return {};
}

std::string DetailOf(const support::Err& err) {
  if (const auto* d = support::FindIn<Detailer>(err)) return d->FailureDetail();
  return {};
}

support::Err WithDiagnostic(ErrorCode code, std::string phase, std::string reason,
                            support::Err cause) {
  return support::Make<DiagnosticError>(std::move(code), std::move(phase), std::move(reason),
                                        std::move(cause));
}

support::Err WithPhase(std::string phase, support::Err err) {
  if (!err) return nullptr;
  // Both lookups must run before the call below moves err away.
  ErrorCode code = DiagnosticCodeOf(err);
  std::string reason = ReasonOf(err);
  return WithDiagnostic(std::move(code), std::move(phase), std::move(reason), std::move(err));
}

}  // namespace tovami::domain
