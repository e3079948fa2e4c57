/*
 * Checks the failure vocabulary, message texts, matching by code, and lookups through nested
 * errors. Most chains are built with the public helpers; LayerError stands for a foreign error
 * type that joins in only by implementing the capability interfaces.
 */
#include "core/domain/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovami::domain {
namespace {

using support::Err;

// An error of another layer that offers every capability and carries a cause.
class LayerError : public support::ErrorBase,
                   public Detailer,
                   public DiagnosticCoder,
                   public DiagnosticReasoner {
 public:
  // The class offers no phase, so PhaseOf passes over it and can only find one added by a wrapper.
  LayerError(Err cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "layer"; }
  Err Cause() const override { return cause_; }
  std::string FailureDetail() const override { return "shown to the user"; }
  ErrorCode DiagnosticCode() const override { return ErrorCode::kRewriteRejected; }
  std::string DiagnosticReason() const override { return "provider_refused"; }

 private:
  Err cause_;
};

TEST(Errors, VocabularyHas25StableCodes) {
  EXPECT_EQ(ErrorCode::kClipboardRestoreFailed.Text(), "CLIPBOARD_RESTORE_FAILED");
  EXPECT_EQ(ErrorCode::kIoFailed.Text(), "IO_FAILED");
  EXPECT_TRUE(ErrorCode::kSyncUnauthorized.Known());
  EXPECT_FALSE(ErrorCode("NOPE").Known());
  // The empty code means "no code" and is not itself part of the vocabulary.
  EXPECT_FALSE(ErrorCode().Known());
}

TEST(Errors, Text) {
  EXPECT_EQ(Fail(ErrorCode::kModelMissing, "")->Message(), "MODEL_MISSING");
  EXPECT_EQ(Fail(ErrorCode::kModelMissing, "translation model")->Message(),
            "MODEL_MISSING: translation model");
  // A failed expectation names the codes.
  EXPECT_EQ(::testing::PrintToString(ErrorCode::kModelMissing), "\"MODEL_MISSING\"");
  // The empty code still prints as a pair of quotes, so it stays visible in a failed expectation.
  EXPECT_EQ(::testing::PrintToString(ErrorCode()), "\"\"");
  EXPECT_EQ(::testing::PrintToString(std::vector<ErrorCode>{ErrorCode::kIoFailed}), "{ \"IO_FAILED\" }");
}

TEST(Errors, MatchesOnEqualCodeOnly) {
  Err chain = support::Wrap("outer", Fail(ErrorCode::kTargetChanged, "one"));
  // The details differ on purpose, and the match has to pass through the "outer" wrapper.
  EXPECT_TRUE(support::IsIn(chain, *Fail(ErrorCode::kTargetChanged, "another")));
  EXPECT_FALSE(support::IsIn(chain, *Fail(ErrorCode::kTargetUnsupported, "one")));
  // Equal text is not enough: a plain error is not an Error, so the cast in Is yields null.
  EXPECT_FALSE(support::IsIn(chain, *support::NewError("TARGET_CHANGED")));
}

TEST(Errors, LookupsOnEmptyAndPlain) {
  EXPECT_TRUE(CodeOf(nullptr).empty());
  EXPECT_TRUE(DiagnosticCodeOf(support::NewError("x")).empty());
  EXPECT_EQ(PhaseOf(nullptr), "");
  EXPECT_EQ(ReasonOf(support::NewError("x")), "");
  EXPECT_EQ(DetailOf(Fail(ErrorCode::kIoFailed, "d")), "");  // Error offers no FailureDetail
  EXPECT_EQ(CodeOf(support::Wrap("ctx", Fail(ErrorCode::kNoSpeech))), ErrorCode::kNoSpeech);
}

TEST(Errors, WithPhase) {
  EXPECT_EQ(WithPhase("worker", nullptr), nullptr);
  Err coded = Fail(ErrorCode::kModelMissing, "translation model");
  Err e = WithPhase("selection", coded);
  EXPECT_EQ(DiagnosticCodeOf(e), ErrorCode::kModelMissing);
  EXPECT_EQ(PhaseOf(e), "selection");
  EXPECT_EQ(ReasonOf(e), "");
  // The phase is absent from the message, which stays "MODEL_MISSING: translation model".
  EXPECT_EQ(e->Message(), coded->Message());
  // This compares pointers, so the cause must be the very same object and not an equal copy.
  EXPECT_EQ(e->Cause(), coded);
}

TEST(Errors, DiagnosticInheritsFromCause) {
  Err inner = WithDiagnostic(ErrorCode::kModelUnsupported, "worker", "worker_start_failed", nullptr);
  // With all three fields empty, the outer error answers each lookup from inner.
  Err outer = WithDiagnostic(ErrorCode(), "", "", inner);
  EXPECT_EQ(PhaseOf(outer), "worker");
  EXPECT_EQ(ReasonOf(outer), "worker_start_failed");
  EXPECT_EQ(DiagnosticCodeOf(outer), ErrorCode::kModelUnsupported);
  // The outer message comes from inner, which has no cause of its own and so gives its reason.
  EXPECT_EQ(outer->Message(), "worker_start_failed");
  // Own fields win.
  Err own = WithDiagnostic(ErrorCode::kCancelled, "selection", "r2", inner);
  EXPECT_EQ(PhaseOf(own), "selection");
  EXPECT_EQ(ReasonOf(own), "r2");
  EXPECT_EQ(DiagnosticCodeOf(own), ErrorCode::kCancelled);
}

TEST(Errors, DiagnosticCodePrefersCodedErrorAnywhere) {
  // The outer code is kRewriteRejected, but CodeOf finds the coded error beneath it first, and the
  // diagnostic code is never asked.
  Err e = WithDiagnostic(ErrorCode::kRewriteRejected, "", "",
                         Fail(ErrorCode::kModelMissing, ""));
  EXPECT_EQ(DiagnosticCodeOf(e), ErrorCode::kModelMissing);
}

TEST(Errors, DiagnosticText) {
  EXPECT_EQ(WithDiagnostic(ErrorCode::kIoFailed, "p", "", nullptr)->Message(), "IO_FAILED");
  EXPECT_EQ(WithDiagnostic(ErrorCode::kIoFailed, "p", "some_reason", nullptr)->Message(),
            "some_reason");
  // With no cause, no reason and an empty code, the message is empty.
  EXPECT_EQ(WithDiagnostic(ErrorCode(), "", "", nullptr)->Message(), "");
}

TEST(Errors, OtherLayersTakePart) {
  // WithPhase copies the code and reason out of LayerError into the new outer error, while the
  // user-facing detail is still found on LayerError itself.
  Err e = WithPhase("polish", std::make_shared<LayerError>(support::NewError("http 403")));
  EXPECT_EQ(DetailOf(e), "shown to the user");
  EXPECT_EQ(DiagnosticCodeOf(e), ErrorCode::kRewriteRejected);
  EXPECT_EQ(ReasonOf(e), "provider_refused");
  EXPECT_EQ(PhaseOf(e), "polish");
  EXPECT_EQ(e->Message(), "layer");
}

}  // namespace
}  // namespace tovami::domain
