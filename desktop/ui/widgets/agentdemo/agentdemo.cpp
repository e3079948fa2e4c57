/*
 * Computes each frame of a looping demo in which a prompt is copied, pasted, sent and answered.
 * `FrameNow` maps the clock to a loop time, `FrameAt` turns that into flags, typing progress,
 * cursor and camera, and the remaining functions translate a frame into what each element shows.
 * Nothing is remembered between frames.
 */
#include "desktop/ui/widgets/agentdemo/agentdemo.h"

#include <chrono>

#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::agentdemo {

namespace {

using screencast::Ms;
using screencast::Motion;
using screencast::View;

Lens At(float zoom, Point p) { return View(zoom, p.X, p.Y); }
constexpr Lens rested{1, points::centre};
constexpr screencast::Spring kSettle{420, 0};

// Repeated points make the cursor rest, and each click falls within such a rest: 1400 in
// 1300–2500, 3300 in 3200–3900 and 4600 in 4500–4800.
const screencast::Timeline<Point>& CursorTrack() {
  using namespace points;
  static const screencast::Timeline<Point> t = {
      {0, rest},        {500, rest},         {1300, copyButton}, {2500, copyButton}, {3200, composer},
      {3900, composer}, {4500, sendButton},  {4800, sendButton}, {5500, rest}};
  return t;
}

// Starts and ends on the rested view, so the camera does not jump when the loop restarts.
const screencast::Timeline<Lens>& LensTrack() {
  static const screencast::Timeline<Lens> t = {
      {0, rested},
      {400, rested},
      {1300, View(1.55f, 250, 288)},
      {1800, View(1.55f, 250, 288)},
      {2400, rested},
      {2600, rested},
      {3300, View(1.22f, 170, 345)},
      {4000, View(1.22f, 170, 345)},
      {4500, View(1.22f, 200, 345)},
      {4800, View(1.22f, 200, 345)},
      {5400, View(1.12f, 170, 240)},
      {6200, View(1.12f, 170, 240)},
      {6900, At(1.2f, points::issue)},
      {8400, At(1.2f, points::issue)},
      {9200, rested}};
  return t;
}

// These instants recur as thresholds in `FrameAt` for `copied`, `focused` and `asked`; change them
// together.
const screencast::Clicks& Clicks() {
  static const screencast::Clicks c = {Ms(1400), Ms(3300), Ms(4600)};
  return c;
}

}  // namespace

Frame FrameAt(Time t) {
  t %= kLoop;
  Frame f;
  f.agent = t >= Ms(2300);
  f.copied = t >= Ms(1400) && t < Ms(2300);
  f.focused = t >= Ms(3300) && t < Ms(4600);
  f.pasteKey = t >= Ms(3400) && t < Ms(3950);
  // The text appears while the key cap still shows, and leaves the field at the click that sends
  // it.
  f.pasted = t >= Ms(3650) && t < Ms(4600);
  f.asked = t >= Ms(4600);
  f.opened = t >= Ms(6300);
  // Half the reply is typed at 5500 ms.
  f.reply = screencast::Span(t, Ms(5000), Ms(6000));
  f.cursor = screencast::CursorAt(CursorTrack(), Clicks(), t);
  f.lens = screencast::Sample(LensTrack(), t, screencast::MixLens);
  return f;
}

Shown FrameNow(support::WallTime now, bool reducedMotion) {
  if (reducedMotion) {
    // A still from after the last flag change at 6300 ms, with the reply complete. The camera
    // would be zoomed in at that time, so the rested view replaces it.
    Shown s{FrameAt(Ms(8000)), false};
    s.f.lens = rested;
    return s;
  }
  // Time since the epoch sets the phase, so demos drawn at the same moment agree.
  return {FrameAt(std::chrono::duration_cast<Time>(now.time_since_epoch())), true};
}

PromptCardView PromptCard(const copy::Catalog& catalog, const Frame& f) {
  PromptCardView v;
  v.transition = {screencast::kSoft, Motion{10, 0}, Motion{0, 0.96f}};
  v.icon = f.copied ? "check" : "copy";
  v.label = catalog.Text(f.copied ? copy::keys::Copied : copy::keys::Copy);
  return v;
}

AgentView Agent(const copy::Catalog& catalog, const Frame& f, const Tokens& tokens) {
  AgentView v;
  v.transition = {screencast::kSoft, Motion{0, 0.96f}, Motion{}};
  v.bubble = f.asked;
  v.bubbleTransition = {kSettle, Motion{8, 0}, Motion{}};
  v.reply = screencast::Head(catalog.Text(copy::keys::FeedbackDemoReply), f.reply);
  v.issue = f.opened;
  v.issueTransition = {screencast::kPop, Motion{10, 0.96f}, Motion{}};
  v.fieldBorder = f.focused ? tokens.AccentInk : tokens.CardBorder;
  v.fieldPrompt = f.pasted;
  // The placeholder also returns after sending, because `pasted` is false again from 4600 ms.
  if (!f.pasted) {
    v.placeholder = catalog.FeedbackDemoAsk(kAgent);
    v.placeholderColor = tokens.Faint;
  }
  v.sendBackground = f.pasted ? tokens.Text : tokens.Subtle;
  return v;
}

std::optional<PasteCap> PasteCapOf(const Frame& f) {
  if (!f.pasteKey) return std::nullopt;
  PasteCap cap;
  // Measured from the cursor's current position, so the cap moves along with it.
  cap.at = {f.cursor.Position.X + 14, f.cursor.Position.Y + 18};
  cap.transition = {screencast::kPop, Motion{0, 0.8f}, Motion{0, 0.9f}};
  return cap;
}

}  // namespace tovami::ui::agentdemo
