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

// The one rule of every polish block, the same on every run with the same build and data: the
// local model can be had when the build bundles its runtime for this device and its file is
// installed or has a source this build verifies. An unavailable choice is never shown selected.
bool LocalAvailable(const State& state);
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
