// The usage overview of the settings window drawn with the widget toolkit: before the first
// dictation the first-use card with the turning microphone, from then on the four figures, the
// heat map of daily words, the scene shares of a chosen period and the newest terms.
#pragma once

#include <functional>

#include "core/domain/usage.h"
#include "desktop/ui/shared/kit/marks.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/usage/dashboard.h"
#include "desktop/ui/widgets/usage/mic.h"
#include "platform/ui/ui.h"

namespace tovami::ui::usage {

namespace tk = platform::ui;

// One per settings window, held by the settings page; the zero value is fresh.
struct State {
  Range Scenes = Range::Today;  // the scenes card's period
  bool played = false;          // the entrance has been started
  double shown = 0;             // the frame time of the visit's first frame
  kit::Rolls rolls;             // the figures' rolling digits
  // Runs the entrance again on the next render (the page calls it on every visit).
  void Replay() { played = false; }
};

// The current local time (instant and the zone's offset) for a frame time; empty: the system's.
using LocalClock = std::function<domain::LocalTime(double frameTime)>;
// The local time of an instant in the process's time zone.
domain::LocalTime LocalAt(support::WallTime instant);

// Builds the section into the current parent. `edit` opens the vocabulary section.
void Overview(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, State& page,
              const std::function<void()>& edit, const theme::Tokens& tokens, const LocalClock& clock = {});

// The microphone picture in a box the caller sizes, an illustration with the label. It plays
// its loop once from the frame time `shown`, then rests.
tk::Element Microphone(tk::Frame& frame, std::string_view label, const theme::Tokens& tokens, double shown);

// The heat map's five shades: no words, then the four levels.
std::array<tk::Color, 5> Shades(const theme::Tokens& tokens);
// The theme's colours the 3D pictures read.
iso::Tokens IsoTokens(const theme::Tokens& tokens);

}  // namespace tovami::ui::usage
