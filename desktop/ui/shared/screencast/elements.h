// The demos' pieces in the widget toolkit: the theme's colours as the demos read them, the
// stage that zooms and pans like a screen recording, the pointer with its click ring, the
// backdrop photograph, transitions, and the frame time as wall time.
#pragma once

#include <functional>

#include "core/support/clock.h"
#include "desktop/ui/shared/screencast/screencast.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::screencast {

namespace tk = platform::ui;

// The theme's tokens field by field.
Tokens FromTheme(const theme::Tokens& tokens);

// Maps a frame's time (seconds) to wall time; empty: the system clock. Tests give one.
using WallClock = std::function<support::WallTime(double frameTime)>;
support::WallTime WallNow(const tk::Frame& frame, const WallClock& clock);

// Draws the element scaled by `scale` about the point (ox, oy) of its w × h box (fractions),
// then moved by (dx, dy); at once, with no animation.
void Transform(tk::Element e, float w, float h, float ox, float oy, float scale, float dx = 0, float dy = 0);

// A demo transition as the toolkit's: a spring of the given perceived duration and bounce,
// entering from the enter motion and leaving towards the exit motion, fading.
tk::Transition Ui(const Transition& t);
// The same scaling about the point (ox, oy) of a w × h box (fractions) instead of its centre:
// the toolkit interpolates the offset and the scale alike, so moving the start and end poses
// by (origin − centre)·(1 − scale) keeps that point fixed all the way.
tk::Transition Ui(const Transition& t, float w, float h, float ox, float oy);
tk::Motion SpringMotion(float ms, float bounce);

// The stage element (key "stage"; absolutely at (0, 0), width × height, zoomed about its centre and moved
// by `Shift`) with `body` as its children.
tk::Element Stage(tk::Frame& frame, float width, float height, const Lens& lens, const std::function<void()>& body);

// The click ring (key "ripple", when one shows) and the pointer arrow (key "pointer"), neither
// hit-testable; call last.
void Pointer(tk::Frame& frame, const Cursor& cursor, const theme::Tokens& tokens);

// The backdrop photograph over a w × h box at (0, 0), scaled to cover and centred.
tk::Element Backdrop(tk::Frame& frame, float w, float h, tk::Radii radii);

// The window's size as of the last layout; before the first one it is empty and another
// frame is asked for.
tk::Size WindowSize(tk::Frame& frame);

// A vertical gradient from `from` at the top to `to` at the bottom.
tk::Element Shade(tk::Element e, Color from, Color to);

}  // namespace tovami::ui::screencast
