#include "core/support/clock.h"
#include "desktop/infrastructure/windows/capture.h"

namespace tovami::windows {

using domain::ErrorCode;

support::Result<contracts::ContextSnapshot> Targets::ReadContext(const support::Context& ctx,
                                                                 const contracts::Identity& identity,
                                                                 const contracts::TargetToken& token) {
  contracts::ContextSnapshot snap;
  snap.Identity = identity;
  snap.Target = token;
  auto rec = Lookup(token);
  if (!rec) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "unknown target"));
  if (!(rec->identity == identity)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context identity changed"));
  if (ctx.Done()) return support::Fail(domain::Fail(ErrorCode::kCancelled, "context cancelled"));
  // Password managers' windows are never read.
  if (!rec->readable || rec->secure || rec->focus.empty() || !rec->application.empty()) return snap;
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  auto& d = *o_.desktop;
  auto now = d.FocusedElement(rec->process);
  if (!now || !StandardEdit(*now) || now->role == "password text") return snap;
  snap.SafeToRead = true;
  if (!o_.read_screen || !o_.read_screen()) return snap;
  const auto started = o_.clock->Now();
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  auto text = ReadScreen(ctx, *rec);
  if (ctx.Done()) return support::Fail(domain::Fail(ErrorCode::kCancelled, "context cancelled"));
  if (!text) return support::Fail(text.error());
  if (!FocusUnchanged(*rec)) return support::Fail(domain::Fail(ErrorCode::kTargetChanged, "context target changed"));
  snap.Screen = *text;
  snap.ScreenCaptureMs =
      double(std::chrono::duration_cast<std::chrono::microseconds>(o_.clock->Now() - started).count()) / 1000.0;
  return snap;
}

}  // namespace tovami::windows

namespace tovami::windows {

support::Result<std::string> Targets::ReadScreen(const support::Context&, const Target&) {
  return support::Fail(domain::Fail(domain::ErrorCode::kTargetUnsupported, "visible UI Automation text unavailable"));
}

}  // namespace tovami::windows
