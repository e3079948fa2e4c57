#include "core/application/usage_meter.h"

#include <cmath>

namespace tovami::application {

std::optional<domain::Usage> UsageMeter::Observe(const contracts::Event& event) {
  const contracts::EventKind& kind = event.Envelope.Kind;
  const std::string& session = event.Envelope.Identity.SessionID;
  if (kind == contracts::EventKind::kSessionState && event.State == domain::SessionState::kPreparing) {
    session_ = session;
    capturing_ = 0;
    usage_ = {};
    return std::nullopt;
  }
  if (session_.empty() || session != session_) return std::nullopt;
  if (kind == contracts::EventKind::kSessionState) {
    if (event.State == domain::SessionState::kCapturing) {
      capturing_ = event.AtMs;
    } else if (event.State == domain::SessionState::kFinalizing) {
      usage_.SpeechMs = static_cast<std::int64_t>(std::trunc(event.AtMs - capturing_));
    }
    return std::nullopt;
  }
  if (kind == contracts::EventKind::kCorrectionReady) {
    usage_.Scene = domain::Scene();
    if (event.Rewrite == "accepted" && event.Text != event.Source) usage_.Scene = domain::Scene(event.Scene);
    return std::nullopt;
  }
  if (kind == contracts::EventKind::kCommitResult && event.State == domain::SessionState::kCompleted) {
    domain::Usage out = usage_;
    out.Words = domain::CountWords(event.Text);
    session_.clear();
    return out;
  }
  return std::nullopt;
}

}  // namespace tovami::application
