// The onboarding flow: seven steps (welcome and account, speech model, polish, permissions,
// dictation practice, translation practice, selection menu), when each lets the user go on,
// which are skipped, and how the flow moves.
#pragma once

#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::onboarding {

using Step = int;
inline constexpr Step kSteps = 7;

// Whether the step lets the user go on; steps outside the flow always do.
bool Ready(Step step, const runtime::State& state);
// Translation practice is skipped without a hold key, the selection menu without a reader.
bool Skipped(Step step, const runtime::State& state);

struct Flow {
  int Index = 0;      // the current step
  int Direction = 1;  // +1 after moving forward, -1 after moving back

  // One step back (delta < 1) or forward, past skipped steps; false when it cannot move.
  bool Move(int delta, const runtime::State& state);
};

}  // namespace tovami::ui::onboarding
