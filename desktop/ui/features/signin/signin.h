// The account blocks of the settings window, its sidebar and the onboarding page. They read
// `State.Account` in every frame and reach the account only through `Actions`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The account picture is decoded on a task of its own, never in a frame: until it is done the
// avatar shows the initials, and the frames ask again soon. The decoder is `DecodeImage` unless
// a test puts another in place (null puts it back).
using PictureDecoder = std::function<support::Result<platform::ui::RgbaImage>(std::string_view bytes, std::int64_t maxPixels)>;
void SetPictureDecoder(PictureDecoder decoder);

}  // namespace tovami::ui::signin
