// The input-method setup card: install, turn on, update and remove the text service, the
// system settings button, the card's error; the guide's content; where the section shows.
#pragma once

#include <string_view>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::keyboard {

// The card's view state, owned by the settings page.
struct State {
  runtime::Key Error;  // the last action started here that could not start; empty: none
};

// The update flag: an update is on offer for an input method that is there.
bool UpdateOffered(const runtime::State& state);
// The detail text under the card's title.
std::string_view StatusKey(const runtime::State& state);
// The key as shown on this platform (the Windows forms of four texts).
std::string_view Shown(const runtime::State& state, std::string_view key);
// Whether the system settings button is offered: never on Linux, where the stand-in text
// service has no system settings.
bool SettingsOffered(const runtime::State& state);

// The card, the settings button and the error notice.
void Source(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, State& card, kit::Tokens tokens);
// The keyboard section is listed only where the input method is supported.
bool Supported(const runtime::State& state);
// The guide window's content for the "keyboard" pane.
void Guide(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

}  // namespace tovami::ui::keyboard
