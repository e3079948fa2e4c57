// The account blocks of the settings window, its sidebar and the onboarding page. They read
// `State.Account` in every frame and reach the account only through `Actions`.
#pragma once

#include <string>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::signin {

using kit::Frame;
using kit::Tokens;
using runtime::Actions;
using runtime::State;

// The onboarding page's consent boxes.
struct Choice {
  bool TermsAccepted = false;
  bool ShareUsage = false;
};

enum class View { Offer, Waiting, Checking, Restoring, Profile };
View ViewOf(const runtime::Account& account);

// "/terms/", "/privacy/", "/usage-data/" on the product's site, under "/zh" in Chinese.
std::string LegalAddress(const State& state, std::string_view page);

void Check(const State& state, Actions& actions);
void Card(Frame& frame, const State& state, Actions& actions, Tokens tokens);
bool SidebarCard(Frame& frame, const State& state, Actions& actions, bool pressed, Tokens tokens);
void Onboarding(Frame& frame, const State& state, Actions& actions, Choice& choice, Tokens tokens);
void Notice(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void HostedSync(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Portal(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Terms(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Avatar(Frame& frame, const runtime::Account& account, float size, Tokens tokens);

// Outside pictures larger than this are not decoded.
inline constexpr std::size_t kMaxPictureBytes = 4 << 20;
inline constexpr std::int64_t kMaxPicturePixels = 4096 * 4096;

}  // namespace tovami::ui::signin
