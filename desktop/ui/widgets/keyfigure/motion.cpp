#include "desktop/ui/widgets/keyfigure/motion.h"

namespace tovami::ui::keyfigure {

namespace tk = platform::ui;

const track& TurnTrack() {
  static const track t{{0, 0}, {0.25f, 0}, {1.35f, 1, Ease::InOut}};
  return t;
}
const track& OpenTrack() {
  static const track t{{0, 0}, {0.65f, 0}, {1.65f, 1, Ease::InOut}};
  return t;
}
const track& ZoomTrack() {
  static const track t{{0, 0}, {1.0f, 0}, {2.1f, 1, Ease::InOut}};
  return t;
}
const track& DipTrack() {
  static const track t{{0, 1}, {0.18f, 0.78f, Ease::Out}, {0.62f, 1, Ease::InOut}};
  return t;
}
const track& PressTrack() {
  static const track t{{0, 0}, {0.08f, 1, Ease::Out}, {0.48f, 1}, {0.70f, 0, Ease::Out}};
  return t;
}

tk::Easing EasingOf(Ease e) {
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

tk::EasedKeyframes KeyframesOf(const track& keys) {
  tk::EasedKeyframes k;
  for (const TrackKey& key : keys) {
    k.times.push_back(key.at);
    k.values.push_back(key.value);
    k.easings.push_back(EasingOf(key.ease));
  }
  return k;
}

const tk::Motion& Glide() {
  static const tk::Motion m = tk::Motion::Springy(tk::Spring::FromDuration(0.42f, 0));
  return m;
}

Pose PoseOf(tk::Element& e, iso::Pt target, std::int64_t dipMoment, std::int64_t pressMoment) {
  static const tk::EasedKeyframes turn = KeyframesOf(TurnTrack()), open = KeyframesOf(OpenTrack()),
                             zoom = KeyframesOf(ZoomTrack()), dip = KeyframesOf(DipTrack()),
                             press = KeyframesOf(PressTrack());
  Pose p;
  p.turn = e.Track("turn", turn, 1);
  p.open = e.Track("open", open, 1);
  p.zoom = e.Track("zoom", zoom, 1);
  p.focus = {e.Animate("fx", target.x, Glide()), e.Animate("fy", target.y, Glide()), 11.9f};
  if (dipMoment != 0) p.dip = e.Track("dip", dip, static_cast<std::uint64_t>(dipMoment));
  if (pressMoment != 0) p.press = e.Track("press", press, static_cast<std::uint64_t>(pressMoment));
  return p;
}

}  // namespace tovami::ui::keyfigure
