#include "desktop/ui/widgets/keyfigure/motion.h"

#include <cmath>
#include <numbers>

namespace tovami::ui::keyfigure {

namespace {

constexpr double kGlideSeconds = 0.42;

// A CSS-style cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2).
double Bezier(double x1, double y1, double x2, double y2, double x) {
  auto curve = [](double a, double b, double t) { return 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t; };
  double lo = 0, hi = 1, t = x;
  for (int i = 0; i < 60; ++i) {
    t = (lo + hi) / 2;
    if (curve(x1, x2, t) < x)
      lo = t;
    else
      hi = t;
  }
  return curve(y1, y2, t);
}

double Seconds(std::int64_t ns) { return double(ns) / 1e9; }

}  // namespace

const track& turnTrack() {
  static const track t{{0, 0}, {0.25, 0}, {1.35, 1, Ease::InOut}};
  return t;
}
const track& openTrack() {
  static const track t{{0, 0}, {0.65, 0}, {1.65, 1, Ease::InOut}};
  return t;
}
const track& zoomTrack() {
  static const track t{{0, 0}, {1.0, 0}, {2.1, 1, Ease::InOut}};
  return t;
}
const track& dipTrack() {
  static const track t{{0, 1}, {0.18, 0.78f, Ease::Out}, {0.62, 1, Ease::InOut}};
  return t;
}
const track& pressTrack() {
  static const track t{{0, 0}, {0.08, 1, Ease::Out}, {0.48, 1}, {0.70, 0, Ease::Out}};
  return t;
}

float ease(Ease e, double u) {
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  switch (e) {
    case Ease::Linear:
      return float(u);
    case Ease::Out:
      return float(Bezier(0, 0, 0.58, 1, u));
    case Ease::InOut:
      return float(Bezier(0.42, 0, 0.58, 1, u));
  }
  return float(u);
}

float sample(const track& keys, double t, float from) {
  if (keys.empty()) return from;
  if (t <= keys.front().at) return from;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (t >= keys[i].at) continue;
    const float v0 = i == 1 ? from : keys[i - 1].value;
    const double u = (t - keys[i - 1].at) / (keys[i].at - keys[i - 1].at);
    return v0 + (keys[i].value - v0) * ease(keys[i].ease, u);
  }
  return keys.back().value;
}

float LocalMotion::restartable::at(const track& keys, std::int64_t m, std::int64_t now) {
  if (!running || m != moment) {
    from = running ? last : keys.front().value;
    running = true;
    moment = m;
    start = now;
  }
  last = sample(keys, Seconds(now - start), from);
  return last;
}

double LocalMotion::spring::step(double target, std::int64_t now) {
  if (!started) {
    started = true;
    value = target;
    velocity = 0;
    last = now;
    return value;
  }
  const double t = std::max(0.0, Seconds(now - last));
  last = now;
  const double w = 2 * std::numbers::pi / kGlideSeconds;
  const double x0 = value - target, b = velocity + w * x0, e = std::exp(-w * t);
  value = target + (x0 + b * t) * e;
  velocity = (velocity - w * b * t) * e;
  if (std::fabs(value - target) < 1e-4 && std::fabs(velocity) < 1e-3) {  // arrived: frames become equal
    value = target;
    velocity = 0;
  }
  return value;
}

pose LocalMotion::At(const motionInput& in) {
  pose p;
  if (in.reducedMotion) {
    p.turn = turnTrack().back().value;
    p.open = openTrack().back().value;
    p.zoom = zoomTrack().back().value;
    fx_ = {true, in.target.x, 0, in.now};
    fy_ = {true, in.target.y, 0, in.now};
    p.focus = {in.target.x, in.target.y, 11.9f};
    moving_ = false;
    return p;
  }
  if (!started_) {
    started_ = true;
    start_ = in.now;
  }
  const double t = Seconds(in.now - start_);
  p.turn = sample(turnTrack(), t, turnTrack().front().value);
  p.open = sample(openTrack(), t, openTrack().front().value);
  p.zoom = sample(zoomTrack(), t, zoomTrack().front().value);
  bool busy = t < zoomTrack().back().at || t < openTrack().back().at || t < turnTrack().back().at;
  if (in.dipMoment != 0) {
    p.dip = dip_.at(dipTrack(), in.dipMoment, in.now);
    busy = busy || Seconds(in.now - dip_.start) < dipTrack().back().at;
  }
  if (in.pressMoment != 0) {
    p.press = press_.at(pressTrack(), in.pressMoment, in.now);
    busy = busy || Seconds(in.now - press_.start) < pressTrack().back().at;
  }
  const double x = fx_.step(in.target.x, in.now), y = fy_.step(in.target.y, in.now);
  busy = busy || std::fabs(x - in.target.x) > 0.01 || std::fabs(y - in.target.y) > 0.01;
  p.focus = {float(x), float(y), 11.9f};
  moving_ = busy;
  return p;
}

}  // namespace tovami::ui::keyfigure
