// The About section's diagnostics export card, and developer mode: ten taps on the version line
// within five seconds unlock its card for the life of the page.
#pragma once

#include <optional>

#include "core/support/clock.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::diagnostics {

// View state of the settings page, one per page.
struct DeveloperEntry {
  std::optional<support::TimePoint> started;  // first tap of the current window
  int taps = 0;
  bool unlocked = false;
  support::Clock* clock = &support::Clock::Real();

  // Whether this tap unlocked developer mode; a window lasts 5 s from its first tap, inclusive.
  bool Tap(support::TimePoint now);
  void Version(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
               const theme::Tokens& tokens);
  void Card(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            const theme::Tokens& tokens);
};

// The export row by `Diagnostics.Phase`.
void Card(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
          const theme::Tokens& tokens);

}  // namespace tovami::ui::diagnostics
