/*
 * Turns the demos' plain numbers into toolkit elements, poses and transitions. The stage and the
 * pointer first get their geometry from the same-named functions of screencast.h, then draw it
 * through `Transform`, which shifts the toolkit's centre scaling to another origin. Nothing is
 * kept between calls, so callers pass in the current lens, cursor and theme for each frame.
 */
#include "desktop/ui/shared/screencast/elements.h"

#include <chrono>

#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::screencast {

// A field added to both token types must be added here too, or the demos keep its default value.
Tokens FromTheme(const theme::Tokens& t) {
  Tokens o;
  o.Dark = t.Dark;
  o.Canvas = t.Canvas;
  o.Card = t.Card;
  o.CardBorder = t.CardBorder;
  o.Hairline = t.Hairline;
  o.Text = t.Text;
  o.Muted = t.Muted;
  o.Subtle = t.Subtle;
  o.Faint = t.Faint;
  o.Accent = t.Accent;
  o.AccentText = t.AccentText;
  o.AccentSoft = t.AccentSoft;
  o.AccentInk = t.AccentInk;
  o.RecordingInk = t.RecordingInk;
  o.RecordingSoft = t.RecordingSoft;
  o.OnFill = t.OnFill;
  o.Live = t.Live;
  o.LiveSoft = t.LiveSoft;
  o.Success = t.Success;
  o.Warning = t.Warning;
  o.Danger = t.Danger;
  o.Shade = t.Shade;
  o.Highlight = t.Highlight;
  o.Scrim = t.Scrim;
  o.PillSurface = t.PillSurface;
  o.PillText = t.PillText;
  o.PillMuted = t.PillMuted;
  o.PillBorder = t.PillBorder;
  return o;
}

support::WallTime WallNow(const tk::Frame& frame, const WallClock& clock) {
  // An empty `std::function` tests false; calling it would throw.
  return clock ? clock(frame.Time()) : std::chrono::system_clock::now();
}

// For a 200 × 100 box at half scale about (0, 0), the offset is (-50, -25): the box shrinks around
// (100, 50), then moves so that it covers (0, 0) to (100, 50).
void Transform(tk::Element e, float w, float h, float ox, float oy, float scale, float dx, float dy) {
  // The toolkit scales about the box's centre; moving by (origin − centre)·(1 − scale) puts
  // the fixed point at the origin instead.
  const tk::Pose pose{dx + (ox - 0.5f) * w * (1 - scale), dy + (oy - 0.5f) * h * (1 - scale), scale, 1};
  e.SetValue("pose.dx", pose.dx);
  e.SetValue("pose.dy", pose.dy);
  e.SetValue("pose.scale", pose.scale);
  e.SetValue("pose.opacity", pose.opacity);
  // The zero-length tween leaves no time to travel. `Stage` and `Pointer` pass an already computed
  // pose, and easing it again would make the drawing lag behind it.
  e.AnimatePose(pose, tk::Motion::Tween(0, {}));
}

tk::Motion SpringMotion(float ms, float bounce) {
  // The spring takes seconds: 300 ms becomes 0.3.
  return tk::Motion::Springy(tk::Spring::FromDuration(ms / 1000, bounce));
}

tk::Transition Ui(const Transition& t) {
  tk::Transition out;
  // A scale of zero or less counts as not set and becomes 1. The last 0 is the opacity, which
  // makes the element fade.
  out.from = {0, t.enter.Y, t.enter.Scale > 0 ? t.enter.Scale : 1, 0};
  out.to = {0, t.exit.Y, t.exit.Scale > 0 ? t.exit.Scale : 1, 0};
  out.motion = SpringMotion(t.spring.Ms, t.spring.Bounce);
  return out;
}

tk::Transition Ui(const Transition& t, float w, float h, float ox, float oy) {
  tk::Transition out = Ui(t);
  const float cx = (ox - 0.5f) * w, cy = (oy - 0.5f) * h;
  // Uses the scale after `Ui` has replaced an unset one by 1, so no scaling means no shift. For w
  // = 300, ox = 0.2 and scale 0.94, cx is -90 and the shift -5.4, and the point at x = 60 is drawn
  // at 150 - 84.6 - 5.4 = 60.
  out.from.dx += cx * (1 - out.from.scale);
  out.from.dy += cy * (1 - out.from.scale);
  out.to.dx += cx * (1 - out.to.scale);
  out.to.dy += cy * (1 - out.to.scale);
  return out;
}

tk::Element Stage(tk::Frame& frame, float width, float height, const Lens& lens, const std::function<void()>& body) {
  const StageBox box = Stage(width, height, lens);
  tk::Element e = frame.Key("stage").Column().Absolute(0, 0).Size(width, height);
  Transform(e, width, height, box.OriginX, box.OriginY, box.Scale, box.Move.Dx, box.Move.Dy);
  e.Children(body);
  return e;
}

void Pointer(tk::Frame& frame, const Cursor& cursor, const theme::Tokens& tokens) {
  const PointerParts parts = Pointer(cursor, FromTheme(tokens));
  if (parts.ring) {
    const Ring& r = *parts.ring;
    frame.Key("ripple")
        .Box()
        .Absolute(r.Left, r.Top)
        .Size(r.Size, r.Size)
        .Radius(r.Radius)
        .Border(r.Border, r.BorderColor)
        .Opacity(r.Opacity)
        .PassThrough();
  }
  const Arrow& a = parts.arrow;
  tk::Element arrow = frame.Key("pointer").Icon(icons::Get(a.Icon), a.Size).Absolute(a.Left, a.Top).Size(a.Size, a.Size).PassThrough();
  // Scales about the arrow's own origin, so that point stays put while a press shrinks the icon.
  Transform(arrow, a.Size, a.Size, a.OriginX, a.OriginY, a.Scale);
}

tk::Element Backdrop(tk::Frame& frame, float w, float h, tk::Radii radii) {
  // An image's own corners are not clipped; the rounded box around it clips it.
  tk::Element box = frame.Box().Absolute(0, 0).Size(w, h).Radius(radii).Clip().PassThrough();
  box.Children([&] { frame.Image(assets::Backdrop()).ImageFit(tk::Fit::Cover).Size(w, h).PassThrough(); });
  return box;
}

tk::Size WindowSize(tk::Frame& frame) {
  const tk::Rect r = frame.Root().Bounds();
  // Without this request the caller could be left with the empty size until something else caused
  // a frame.
  if (r.w <= 0 || r.h <= 0) frame.RequestFrame();  // laid out for the first time this frame
  return {r.w, r.h};
}

tk::Element Shade(tk::Element e, Color from, Color to) {
  return e.Gradient(180, {{0, from}, {1, to}});
}

}  // namespace tovami::ui::screencast
