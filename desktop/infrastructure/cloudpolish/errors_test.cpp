/*
 * Checks the failure mapping through tables of inputs and expected answers. Most inputs are
 * wrapped once more before use, so the code, reason and detail lookups have to walk a cause chain
 * and not just look at the outermost error. The classification table also covers inputs that fit
 * two rows, which pins the order of the checks in ClassifyCompletion.
 */
#include "desktop/infrastructure/cloudpolish/errors.h"

#include <gtest/gtest.h>

#include "core/support/context.h"
#include "telvano/errors.h"

namespace tovami::cloudpolish {
namespace {

using domain::DetailOf;
using domain::DiagnosticCodeOf;
using domain::ReasonOf;

// The default message and body lack the "cannot be disabled" phrase, so a plain 400 built here
// lands in the bad request row.
support::Err Provider(const std::string& kind, int status, std::string message = "m", std::string body = "") {
  auto e = std::make_shared<telvano::Error>();
  e->Kind = kind;
  e->StatusCode = status;
  e->Msg = std::move(message);
  e->Body = std::move(body);
  return e;
}

TEST(CloudErrors, ErrorTable) {
  struct Case {
    Code code;
    const char* diagnostic;
    const char* reason;
    const char* detail;
  };
  // SIGN_IN, ADDRESS and NO_SUBSCRIPTION have a diagnostic code but no default reason. The last
  // four rows, among them the empty and the unknown code, must answer with empty text throughout.
  const Case cases[] = {
      {"MODELS", "MODEL_MISSING", "cloud_model_lookup", ""},
      {"NETWORK", "REWRITE_REJECTED", "cloud_network", ""},
      {"TIMEOUT", "REWRITE_TIMEOUT", "cloud_timeout", "timeout"},
      {"REJECTED", "REWRITE_REJECTED", "cloud_rejected", "credential rejected"},
      {"CANCELLED", "CANCELLED", "rewrite_cancelled", ""},
      {"SIGN_IN", "REWRITE_REJECTED", "", ""},
      {"ADDRESS", "REWRITE_REJECTED", "", ""},
      {"NO_SUBSCRIPTION", "REWRITE_REJECTED", "", ""},
      {"PORT_IN_USE", "", "", ""},
      {"SECURE_STORE", "", "", ""},
      {"", "", "", ""},
      {"OTHER", "", "", ""},
  };
  for (const Case& c : cases) {
    // Wrapped once, as the callers do, so the lookups walk the chain.
    support::Err err = support::Wrap("outer", NewError(c.code, "", support::NewError("cause")));
    EXPECT_EQ(DiagnosticCodeOf(err).Text(), c.diagnostic) << c.code;
    EXPECT_EQ(ReasonOf(err), c.reason) << c.code;
    EXPECT_EQ(DetailOf(err), c.detail) << c.code;
  }
  // A custom reason replaces only the reason: the diagnostic code still follows from TIMEOUT. The
  // text "boom" picks the overload that wraps a plain string into an error, which is why Cause()
  // has a message below.
  support::Err own = NewError(code::kTimeout, "my_reason", "boom");
  EXPECT_EQ(ReasonOf(own), "my_reason");
  EXPECT_EQ(DiagnosticCodeOf(own).Text(), "REWRITE_TIMEOUT");
  EXPECT_EQ(own->Message(), "cloud polish: TIMEOUT");
  EXPECT_EQ(support::MessageOf(own->Cause()), "boom");
}

TEST(CloudErrors, CompletionErrorMessageAndCode) {
  // With no detail the message falls back to the reason, and an empty domain code is read as
  // REWRITE_REJECTED.
  CompletionError bare("", "some_reason", {}, support::NewError("x"));
  EXPECT_EQ(bare.Message(), "cloud polish: some_reason");
  EXPECT_EQ(bare.DiagnosticCode().Text(), "REWRITE_REJECTED");
  CompletionError full("shown", "r", domain::ErrorCode::kModelMissing, support::NewError("x"));
  EXPECT_EQ(full.Message(), "cloud polish: shown");
  EXPECT_EQ(full.FailureDetail(), "shown");
  EXPECT_EQ(full.DiagnosticCode().Text(), "MODEL_MISSING");
}

TEST(CloudErrors, ClassifyCompletionRowsInOrder) {
  struct Case {
    support::Err in;
    const char* cloud_code;  // for an Error result
    const char* diagnostic;
    const char* reason;
    const char* detail;
  };
  // Rows that fit two checks fix the precedence: "authentication" with 403 must be REJECTED and
  // not forbidden, and "api_timeout" with 429 must be rate limited and not a timeout. The first
  // two rows put the phrase once in the message and once in the body, in mixed case.
  const Case cases[] = {
      {Provider("api_status", 400, "Reasoning CANNOT be disabled"), "", "MODEL_UNSUPPORTED",
       "cloud_reasoning_required", "reasoning required"},
      {Provider("api_status", 400, "bad", "thinking cannot be Disabled for this model"), "", "MODEL_UNSUPPORTED",
       "cloud_reasoning_required", "reasoning required"},
      {Provider("api_status", 400, "bad"), "", "REWRITE_REJECTED", "cloud_bad_request", ""},
      {Provider("authentication", 403), "REJECTED", "REWRITE_REJECTED", "cloud_rejected", "credential rejected"},
      {Provider("api_status", 401), "REJECTED", "REWRITE_REJECTED", "cloud_rejected", "credential rejected"},
      {Provider("api_status", 403), "", "REWRITE_REJECTED", "cloud_forbidden", ""},
      {Provider("api_status", 402), "", "REWRITE_REJECTED", "cloud_quota_exhausted", "quota exhausted"},
      {Provider("api_timeout", 429), "", "REWRITE_REJECTED", "cloud_rate_limited", "rate limited"},
      {Provider("api_status", 404), "", "MODEL_MISSING", "cloud_model_not_found", "model not found"},
      {Provider("api_status", 418), "", "REWRITE_REJECTED", "cloud_bad_request", ""},
      {Provider("api_status", 503), "", "EVALUATION_UNAVAILABLE", "cloud_server_error", "model unavailable"},
      {Provider("api_connection", 0), "NETWORK", "REWRITE_REJECTED", "cloud_connection", ""},
      {Provider("api_timeout", 0), "", "REWRITE_TIMEOUT", "cloud_timeout", ""},
      {Provider("stream_incomplete", 0), "", "REWRITE_REJECTED", "cloud_response_invalid", ""},
      {Provider("api_response", 200), "", "REWRITE_REJECTED", "cloud_response_invalid", ""},
      {Provider("stream_not_finished", 0), "", "REWRITE_REJECTED", "cloud_response_invalid", ""},
      {Provider("closed", 0), "", "MODEL_UNSUPPORTED", "cloud_unsupported", ""},
      {Provider("unsupported_feature", 0), "", "MODEL_UNSUPPORTED", "cloud_unsupported", ""},
  };
  for (const Case& c : cases) {
    support::Err out = ClassifyCompletion(support::Wrap("chat", c.in));
    // An assertion that stops the test, because the lookups below are meant for a real error and a
    // null here would make their results meaningless.
    ASSERT_NE(out, nullptr);
    std::string label = c.in->Message() + " " + std::to_string(telvano::AsError(c.in)->StatusCode);
    // An empty cloud code shows that a CompletionError came back, since CodeIn finds only the
    // Error type.
    EXPECT_EQ(CodeIn(out), c.cloud_code) << label;
    EXPECT_EQ(DiagnosticCodeOf(out).Text(), c.diagnostic) << label;
    EXPECT_EQ(ReasonOf(out), c.reason) << label;
    EXPECT_EQ(DetailOf(out), c.detail) << label;
    // Compares addresses, so the very same provider object has to be in the result's chain and an
    // equal copy would fail.
    EXPECT_EQ(telvano::AsError(out), telvano::AsError(c.in)) << "the provider failure stays reachable";
  }
  // Row 13 and plain failures come back unchanged.
  support::Err other = Provider("some_new_kind", 0);
  // An unknown kind with status 0 passes every row, so the input itself comes back. The two lines
  // after it cover a chain without a provider error and a null input.
  EXPECT_EQ(ClassifyCompletion(other), other);
  EXPECT_EQ(ClassifyCompletion(support::Cancelled()), support::Cancelled());
  EXPECT_EQ(ClassifyCompletion(nullptr), nullptr);
}

TEST(CloudErrors, ReasoningMandatoryNeedsStatus400) {
  EXPECT_TRUE(ReasoningMandatory(support::Wrap("x", Provider("api_status", 400, "x", "Cannot Be Disabled"))));
  // Each negative case drops one condition: here the status is wrong, next the phrase is absent,
  // and last there is no provider error in the chain at all.
  EXPECT_FALSE(ReasoningMandatory(Provider("api_status", 422, "cannot be disabled")));
  EXPECT_FALSE(ReasoningMandatory(Provider("api_status", 400, "reasoning is required")));
  EXPECT_FALSE(ReasoningMandatory(support::NewError("cannot be disabled")));
}

}  // namespace
}  // namespace tovami::cloudpolish
