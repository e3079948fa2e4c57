// The closed vocabulary of failure codes, the coded error, the diagnostic error and
// the lookups that read a code, phase, reason or detail out of an error chain.
//
// Errors are `support::Err` values (shared, immutable). Lookups walk the chain outermost first
// through `Cause()`. Make a coded error with `Fail(code, detail)`; in a function returning
// `support::Result<T>`, return `support::Fail(Fail(code, detail))`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/domain/text_value.h"
#include "core/support/error.h"

namespace tovami::domain {

// An UPPER_SNAKE failure code. The vocabulary is closed: use only the named constants below
// (`ErrorCode::kModelMissing`, ...). A default-made code is empty ("no code").
class ErrorCode : public TextValue<ErrorCode> {
 public:
  using TextValue::TextValue;
  // Whether the text is one of the 25 codes of the vocabulary.
  bool Known() const;

  static const ErrorCode kCancelled;
  static const ErrorCode kIoFailed;
  static const ErrorCode kNoSpeech;
  static const ErrorCode kSessionBusy;
  static const ErrorCode kModelMissing;
  static const ErrorCode kSyncConflict;
  static const ErrorCode kSyncUnauthorized;
  static const ErrorCode kStaleRevision;
  static const ErrorCode kTargetChanged;
  static const ErrorCode kRewriteTimeout;
  static const ErrorCode kRewriteRejected;
  static const ErrorCode kModelUnsupported;
  static const ErrorCode kPermissionDenied;
  static const ErrorCode kDeviceUnavailable;
  static const ErrorCode kInvalidTransition;
  static const ErrorCode kTargetUnsupported;
  static const ErrorCode kArtifactUnverified;
  static const ErrorCode kAudioDiscontinuity;
  static const ErrorCode kInsertionUncertain;
  static const ErrorCode kProvisioningFailed;
  static const ErrorCode kContractUnsupported;
  static const ErrorCode kSecureFieldBlocked;
  static const ErrorCode kClipboardUnavailable;
  static const ErrorCode kEvaluationUnavailable;
  static const ErrorCode kClipboardRestoreFailed;
};

inline const ErrorCode ErrorCode::kCancelled{"CANCELLED"};
inline const ErrorCode ErrorCode::kIoFailed{"IO_FAILED"};
inline const ErrorCode ErrorCode::kNoSpeech{"NO_SPEECH"};
inline const ErrorCode ErrorCode::kSessionBusy{"SESSION_BUSY"};
inline const ErrorCode ErrorCode::kModelMissing{"MODEL_MISSING"};
inline const ErrorCode ErrorCode::kSyncConflict{"SYNC_CONFLICT"};
inline const ErrorCode ErrorCode::kSyncUnauthorized{"SYNC_UNAUTHORIZED"};
inline const ErrorCode ErrorCode::kStaleRevision{"STALE_REVISION"};
inline const ErrorCode ErrorCode::kTargetChanged{"TARGET_CHANGED"};
inline const ErrorCode ErrorCode::kRewriteTimeout{"REWRITE_TIMEOUT"};
inline const ErrorCode ErrorCode::kRewriteRejected{"REWRITE_REJECTED"};
inline const ErrorCode ErrorCode::kModelUnsupported{"MODEL_UNSUPPORTED"};
inline const ErrorCode ErrorCode::kPermissionDenied{"PERMISSION_DENIED"};
inline const ErrorCode ErrorCode::kDeviceUnavailable{"DEVICE_UNAVAILABLE"};
inline const ErrorCode ErrorCode::kInvalidTransition{"INVALID_TRANSITION"};
inline const ErrorCode ErrorCode::kTargetUnsupported{"TARGET_UNSUPPORTED"};
inline const ErrorCode ErrorCode::kArtifactUnverified{"ARTIFACT_UNVERIFIED"};
inline const ErrorCode ErrorCode::kAudioDiscontinuity{"AUDIO_DISCONTINUITY"};
inline const ErrorCode ErrorCode::kInsertionUncertain{"INSERTION_UNCERTAIN"};
inline const ErrorCode ErrorCode::kProvisioningFailed{"PROVISIONING_FAILED"};
inline const ErrorCode ErrorCode::kContractUnsupported{"CONTRACT_UNSUPPORTED"};
inline const ErrorCode ErrorCode::kSecureFieldBlocked{"SECURE_FIELD_BLOCKED"};
inline const ErrorCode ErrorCode::kClipboardUnavailable{"CLIPBOARD_UNAVAILABLE"};
inline const ErrorCode ErrorCode::kEvaluationUnavailable{"EVALUATION_UNAVAILABLE"};
inline const ErrorCode ErrorCode::kClipboardRestoreFailed{"CLIPBOARD_RESTORE_FAILED"};

// The coded error: a code and a free detail. It never carries a cause.
class Error : public support::ErrorBase {
 public:
  Error(ErrorCode code, std::string detail) : code_(std::move(code)), detail_(std::move(detail)) {}

  const ErrorCode& Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

  // "CODE: detail", or the code alone when the detail is empty.
  std::string Message() const override;
  // Matches any `Error` with an equal code; details are not compared.
  bool Is(const support::ErrorBase& target) const override;

 private:
  ErrorCode code_;
  std::string detail_;
};

// Capability interfaces any error type of any layer may offer to take part in the lookups.
class Detailer {
 public:
  virtual ~Detailer() = default;
  virtual std::string FailureDetail() const = 0;
};
class DiagnosticCoder {
 public:
  virtual ~DiagnosticCoder() = default;
  virtual ErrorCode DiagnosticCode() const = 0;
};
class DiagnosticPhaser {
 public:
  virtual ~DiagnosticPhaser() = default;
  virtual std::string DiagnosticPhase() const = 0;
};
class DiagnosticReasoner {
 public:
  virtual ~DiagnosticReasoner() = default;
  virtual std::string DiagnosticReason() const = 0;
};

// A coded error (never null).
support::Err Fail(ErrorCode code, std::string detail = {});

// The code of the first `Error` in the chain; empty when there is none.
ErrorCode CodeOf(const support::Err& err);
// `CodeOf` when not empty; else the first `DiagnosticCode()` in the chain; else empty.
ErrorCode DiagnosticCodeOf(const support::Err& err);
// The first `DiagnosticPhase()` / `DiagnosticReason()` / `FailureDetail()` in the chain.
std::string PhaseOf(const support::Err& err);
std::string ReasonOf(const support::Err& err);
std::string DetailOf(const support::Err& err);

// A diagnostic error with exactly these fields (never null; `cause` may be null).
support::Err WithDiagnostic(ErrorCode code, std::string phase, std::string reason,
                            support::Err cause);
// Null for null; else a diagnostic error with code DiagnosticCodeOf(err), the phase,
// reason ReasonOf(err) and cause err.
support::Err WithPhase(std::string phase, support::Err err);

}  // namespace tovami::domain
