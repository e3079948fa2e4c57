// The dictation capsule: the pill at the bottom of the screen that shows what the current
// session is doing, and the overlay page that holds it. Rebuilt from `State` every frame; the
// only memory between frames is the page's typewriter, the width reserved for the text, which
// pill is shown or still leaving and which content row it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/entities/dictation/dictation.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::capsule {

using Frame = platform::ui::Frame;
using Tokens = theme::Tokens;

struct State {
  dictation::Typewriter Typing;
  std::string session;  // the session `slot` belongs to
  float slot = 0;       // text width reserved in this session; only grows within it
  std::string shown;    // key of the pill built last frame ("pill", "polish-note", "learned"), or none
  std::string leaving;  // key of a pill replaced by another and not yet faded out, or none
  std::string row;      // key of the content row built last ("live" or the end phase)
  std::uint64_t row_id = 0;
  float room = 0;       // width of the row the current one replaced
};

// The frame's time as wall time, for the display rules; empty: the system clock.
using Clock = std::function<runtime::Time(double frame_seconds)>;

void Render(Frame& frame, const runtime::Store& store, State& page, Tokens tokens, const Clock& clock = {});

// Pure parts of the ticker, kept apart so their arithmetic can be checked alone.
inline constexpr float kMaxSlot = 248;
inline constexpr std::size_t kKeptCharacters = 600;
inline constexpr float kFadeZone = 28;

// ceil((w + 16) / 24) · 24.
float WantedSlot(float width);
// Raises the slot of a session (reset for a new session id), capped at 248.
void RaiseSlot(State& page, std::string_view session, float wanted);
// The last 600 code points of a text.
std::u32string LastCharacters(std::string_view text);

struct Span {
  std::size_t from = 0, to = 0;  // code points [from, to)
  std::optional<std::uint8_t> alpha;  // alpha byte for a span of its own; none for the plain run
  friend bool operator==(const Span&, const Span&) = default;
};
struct Spans {
  std::size_t first = 0;  // b: the first laid-out character
  std::vector<Span> spans;
};
// The spans of a text scrolled left by k, with offsets o[0..n] and the typewriter's fades of the
// newest characters; `alpha` is the animated colour's alpha byte.
Spans LaySpans(std::span<const float> offsets, float k, std::span<const float> fades, std::uint8_t alpha);

// FNV-1a (64 bit) of the id's bytes: one-shot animations play once per session.
std::uint64_t RunOf(std::string_view session);

// The outcome label key.
std::string_view OutcomeKey(const runtime::Dictation& dictation);

}  // namespace tovami::ui::capsule

namespace tovami::ui::overlay {

struct Page {
  capsule::State pill;
  capsule::Clock clock;
};

// Derives the tokens, clears the window to transparent and draws the capsule.
void Render(platform::ui::Frame& frame, const runtime::Store& store, Page& page);

}  // namespace tovami::ui::overlay
