// The polish blocks of the settings window and the onboarding polish step. Each draws from
// `State` in every frame and sends every change through `Actions`.
#pragma once

#include <string>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::polish {

using kit::Frame;
using kit::Tokens;
using runtime::Actions;
using runtime::State;

// Polishing is on and can run: the cloud engine, or a local model this machine supports.
bool Available(const State& state);
// "off", "local" or "cloud", as the onboarding choice shows it.
std::string ChoiceOf(const State& state);

// The onboarding choice of three.
void Choice(Frame& frame, const State& state, Actions& actions, Tokens tokens);
// The on/off row with the local status under it.
void Row(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Engine(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Punctuation(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void MatchApp(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Context(Frame& frame, const State& state, Actions& actions, Tokens tokens);

}  // namespace tovami::ui::polish
