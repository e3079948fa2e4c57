/*
 * Decides when an onboarding step may be left and moves the flow between steps. Going forward asks
 * Ready about the current step and Skipped about those ahead, while going back needs no readiness.
 */
#include "desktop/ui/entities/onboarding/onboarding.h"

#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::onboarding {
namespace {

bool Granted(const runtime::State& s) {
  return s.Permissions.Microphone == "granted" && s.Permissions.Accessibility == "granted";
}

bool OneOf(const std::string& v, std::initializer_list<const char*> set) {
  for (const char* x : set) {
    if (v == x) return true;
  }
  return false;
}

}  // namespace

bool Ready(Step step, const runtime::State& s) {
  switch (step) {
    case 0:
      return !runtime::Busy(s.Account);
    case 1:
      // A model still on its way is enough to go on; the practice steps below insist on "ready".
      return OneOf(s.Model.State, {"ready", "provisioning", "loading"});
    case 2:
      // Polish holds the user only when it is on, runs on an engine other than the cloud, and is
      // in a state not listed, such as "failed".
      return !s.Preferences.Polish || s.Preferences.PolishEngine == "cloud" ||
             OneOf(s.Polish.State, {"unsupported", "provisioning", "loading", "ready"});
    case 3:
      return Granted(s);
    case 4:
    case 5:
      return s.Model.State == "ready" && s.Hold.Active && Granted(s) && !runtime::Active(s.Dictation);
    default:
      return true;
  }
}

bool Skipped(Step step, const runtime::State& s) {
  if (step == 5) return s.Preferences.HoldKey.empty();
  if (step == 6) return !s.SelectionReader;
  return false;
}

bool Flow::Move(int delta, const runtime::State& s) {
  int step = 1;
  if (delta < 1) {
    if (Index <= 0) return false;
    step = -1;
  } else {
    bool later = false;
    // Checked before anything changes, so a refused move leaves Index and Direction alone, and the
    // skipping below is sure to find a step to stop on.
    for (int i = Index + 1; i < kSteps; ++i) later = later || !Skipped(i, s);
    if (!later || !Ready(Index, s)) return false;
  }
  Index += step;
  Direction = step;
  while (Skipped(Index, s) && Index + step >= 0 && Index + step < kSteps) Index += step;
  return true;
}

}  // namespace tovami::ui::onboarding
