// The figure's animation: keyframe tracks (turn, open, zoom, dip, press) and the glide of the
// focus toward the chosen key. A stand-in for the toolkit's tracks and springs behind the
// `Motion` interface, so the figure can move to the toolkit's channels unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/ui/shared/iso/geometry.h"
#include "desktop/ui/widgets/keyfigure/figure.h"

namespace tovami::ui::keyfigure {

enum class Ease { Linear, Out, InOut };

struct trackKey {
  double at;  // seconds from the track's start
  float value;
  Ease ease = Ease::Linear;  // shapes the segment that ends at this key
};

using track = std::vector<trackKey>;

const track& turnTrack();
const track& openTrack();
const track& zoomTrack();
const track& dipTrack();
const track& pressTrack();

// The track's value t seconds after its start, the first segment starting from `from`.
float sample(const track& keys, double t, float from);
float ease(Ease e, double u);

// Times are nanoseconds since 1970; a moment of 0 is "not set".
struct motionInput {
  std::int64_t now = 0;
  iso::Pt target;  // the chosen key's centre
  std::int64_t dipMoment = 0, pressMoment = 0;
  bool reducedMotion = false;
};

class Motion {
 public:
  virtual ~Motion() = default;
  virtual pose At(const motionInput& in) = 0;
  // Whether another frame would show something different.
  virtual bool Moving() const = 0;
};

// Tracks that start on first use and a critically damped spring of 420 ms for the focus.
class LocalMotion final : public Motion {
 public:
  pose At(const motionInput& in) override;
  bool Moving() const override { return moving_; }

 private:
  struct restartable {
    bool running = false;
    std::int64_t moment = 0, start = 0;
    float from = 0, last = 0;
    float at(const track& keys, std::int64_t moment, std::int64_t now);
  };
  struct spring {
    bool started = false;
    double value = 0, velocity = 0;
    std::int64_t last = 0;
    double step(double target, std::int64_t now);
  };

  bool started_ = false, moving_ = false;
  std::int64_t start_ = 0;
  restartable dip_, press_;
  spring fx_, fy_;
};

}  // namespace tovami::ui::keyfigure
