// The update blocks: the card of the about section, the tray panel's notice line and the
// content of the update reminder window.
#pragma once

#include <string>
#include <utility>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::update {

using kit::Frame;
using kit::Tokens;
using runtime::Actions;
using runtime::State;

// The product's public page of a release; "" when `version` is not a release version, so an
// outside value never reaches the address.
std::string ReleaseNotesAddress(const std::string& version);

void Card(Frame& frame, const State& state, Actions& actions, Tokens tokens);
// The tray line and whether it is shown.
std::pair<std::string, bool> Notice(const State& state, Actions& actions);
void Reminder(Frame& frame, const State& state, Actions& actions, Tokens tokens);

}  // namespace tovami::ui::update
