#include "desktop/ui/widgets/keyfigure/motion.h"

namespace tovami::ui::keyfigure {

namespace tk = platform::ui;

const track& turnTrack() {
  static const track t{{0, 0}, {0.25f, 0}, {1.35f, 1, Ease::InOut}};
  return t;
}
const track& openTrack() {
  static const track t{{0, 0}, {0.65f, 0}, {1.65f, 1, Ease::InOut}};
  return t;
}
const track& zoomTrack() {
  static const track t{{0, 0}, {1.0f, 0}, {2.1f, 1, Ease::InOut}};
  return t;
}
const track& dipTrack() {
  static const track t{{0, 1}, {0.18f, 0.78f, Ease::Out}, {0.62f, 1, Ease::InOut}};
  return t;
}
const track& pressTrack() {
  static const track t{{0, 0}, {0.08f, 1, Ease::Out}, {0.48f, 1}, {0.70f, 0, Ease::Out}};
  return t;
}

tk::Easing easingOf(Ease e) {
  switch (e) {
    case Ease::Out: {
      static const tk::Easing out = tk::CubicBezier(0, 0, 0.58f, 1);
      return out;
    }
    case Ease::InOut: {
      static const tk::Easing inOut = tk::CubicBezier(0.42f, 0, 0.58f, 1);
      return inOut;
    }
    case Ease::Linear: break;
  }
  return tk::Linear();
}

tk::EasedKeyframes keyframesOf(const track& keys) {
  tk::EasedKeyframes k;
  for (const trackKey& key : keys) {
    k.times.push_back(key.at);
    k.values.push_back(key.value);
    k.easings.push_back(easingOf(key.ease));
  }
  return k;
}

const tk::Motion& glide() {
  static const tk::Motion m = tk::Motion::Springy(tk::Spring::FromDuration(0.42f, 0));
  return m;
}

pose poseOf(tk::Element& e, iso::Pt target, std::int64_t dipMoment, std::int64_t pressMoment) {
  static const tk::EasedKeyframes turn = keyframesOf(turnTrack()), open = keyframesOf(openTrack()),
                             zoom = keyframesOf(zoomTrack()), dip = keyframesOf(dipTrack()),
                             press = keyframesOf(pressTrack());
  pose p;
  p.turn = e.Track("turn", turn, 1);
  p.open = e.Track("open", open, 1);
  p.zoom = e.Track("zoom", zoom, 1);
  p.focus = {e.Animate("fx", target.x, glide()), e.Animate("fy", target.y, glide()), 11.9f};
  if (dipMoment != 0) p.dip = e.Track("dip", dip, static_cast<std::uint64_t>(dipMoment));
  if (pressMoment != 0) p.press = e.Track("press", press, static_cast<std::uint64_t>(pressMoment));
  return p;
}

}  // namespace tovami::ui::keyfigure
