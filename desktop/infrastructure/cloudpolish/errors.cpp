/*
 * Translates cloud polish failures into the domain's diagnostic codes, reasons and details. An
 * Error derives its answers from its short code, while a CompletionError holds answers picked when
 * it was built. ClassifyCompletion chooses between the two by looking for a telvano error in the
 * incoming chain and testing its status and kind row by row, so the order of its rows decides the
 * result. What it builds keeps the whole incoming chain as its cause, and what it does not
 * recognise goes back as it came.
 */
#include "desktop/infrastructure/cloudpolish/errors.h"

#include "core/support/text.h"
#include "telvano/errors.h"

namespace tovami::cloudpolish {

using domain::ErrorCode;

// Codes without a row here, such as PORT_IN_USE, SECURE_STORE or an unknown text, yield an empty
// ErrorCode, unlike CompletionError, which falls back to kRewriteRejected.
domain::ErrorCode Error::DiagnosticCode() const {
  if (code_ == code::kModels) return ErrorCode::kModelMissing;
  if (code_ == code::kTimeout) return ErrorCode::kRewriteTimeout;
  if (code_ == code::kCancelled) return ErrorCode::kCancelled;
  if (code_ == code::kNetwork || code_ == code::kRejected || code_ == code::kSignIn || code_ == code::kAddress ||
      code_ == code::kNoSubscription) {
    return ErrorCode::kRewriteRejected;
  }
  return {};
}

std::string Error::DiagnosticReason() const {
  // A reason given at construction wins over the default for the code, so "cloud_connection" on a
  // NETWORK error is reported instead of "cloud_network".
  if (!reason_.empty()) return reason_;
  if (code_ == code::kModels) return "cloud_model_lookup";
  if (code_ == code::kNetwork) return "cloud_network";
  if (code_ == code::kTimeout) return "cloud_timeout";
  if (code_ == code::kRejected) return "cloud_rejected";
  if (code_ == code::kCancelled) return "rewrite_cancelled";
  return "";
}

std::string Error::FailureDetail() const {
  if (code_ == code::kTimeout) return "timeout";
  if (code_ == code::kRejected) return "credential rejected";
  return "";
}

domain::ErrorCode CompletionError::DiagnosticCode() const {
  return code_.empty() ? ErrorCode::kRewriteRejected : code_;
}

support::Err NewError(Code code, std::string reason, support::Err cause) {
  return std::make_shared<const Error>(std::move(code), std::move(reason), std::move(cause));
}

support::Err NewError(Code code, std::string reason, const std::string& cause) {
  return NewError(std::move(code), std::move(reason), support::NewError(cause));
}

const Error* AsError(const support::Err& err) { return support::FindIn<Error>(err); }

Code CodeIn(const support::Err& err) {
  const Error* e = AsError(err);
  return e != nullptr ? e->Code() : Code();
}

bool ReasoningMandatory(const support::Err& err) {
  const telvano::Error* e = telvano::AsError(err);
  // The phrase counts only with status 400: the same text under 422 gives false.
  if (e == nullptr || e->StatusCode != 400) return false;
  // Message and body are both searched, in lower case, since the phrase may stand in either and in
  // mixed case.
  return support::ToLowerSimple(e->Msg + e->Body).find("cannot be disabled") != std::string::npos;
}

support::Err ClassifyCompletion(const support::Err& err) {
  if (!err) return nullptr;
  const telvano::Error* e = telvano::AsError(err);
  if (e == nullptr) return err;
  auto completion = [&](const ErrorCode& c, const char* reason, const char* detail) -> support::Err {
    return std::make_shared<const CompletionError>(detail, reason, c, err);
  };
  const int64_t status = e->StatusCode;
  // Must stay above the general 4xx row, which would report this 400 as "cloud_bad_request".
  if (status == 400 && ReasoningMandatory(err)) {
    return completion(ErrorCode::kModelUnsupported, "cloud_reasoning_required", "reasoning required");
  }
  // Stands before the 403 row so that an authentication failure with status 403 becomes REJECTED
  // and not "cloud_forbidden".
  if (e->Kind == telvano::kind::kAuthentication || status == 401) {
    return NewError(code::kRejected, "cloud_rejected", err);
  }
  if (status == 403) return completion(ErrorCode::kRewriteRejected, "cloud_forbidden", "");
  if (status == 402) return completion(ErrorCode::kRewriteRejected, "cloud_quota_exhausted", "quota exhausted");
  if (status == 429) return completion(ErrorCode::kRewriteRejected, "cloud_rate_limited", "rate limited");
  if (status == 404) return completion(ErrorCode::kModelMissing, "cloud_model_not_found", "model not found");
  if (status >= 400 && status <= 499) return completion(ErrorCode::kRewriteRejected, "cloud_bad_request", "");
  if (status >= 500) return completion(ErrorCode::kEvaluationUnavailable, "cloud_server_error", "model unavailable");
  // Reached only with a status below 400, so an api_timeout carrying 429 has already been reported
  // as rate limited.
  const std::string& k = e->Kind;
  if (k == telvano::kind::kAPIConnection) return NewError(code::kNetwork, "cloud_connection", err);
  if (k == telvano::kind::kAPITimeout) return completion(ErrorCode::kRewriteTimeout, "cloud_timeout", "");
  if (k == telvano::kind::kAPIResponse || k == telvano::kind::kStreamIncomplete ||
      k == telvano::kind::kStreamNotFinished) {
    return completion(ErrorCode::kRewriteRejected, "cloud_response_invalid", "");
  }
  if (k == telvano::kind::kProviderNotFound || k == telvano::kind::kUnsupportedAPIFormat ||
      k == telvano::kind::kUnsupportedFeature || k == telvano::kind::kClosed) {
    return completion(ErrorCode::kModelUnsupported, "cloud_unsupported", "");
  }
  return err;
}

}  // namespace tovami::cloudpolish
