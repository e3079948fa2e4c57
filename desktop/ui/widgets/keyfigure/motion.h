// The figure's animation on the toolkit's channels of its element: keyframe tracks (turn,
// open, zoom, dip, press) and the glide of the focus toward the chosen key.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/ui/shared/iso/geometry.h"
#include "desktop/ui/widgets/keyfigure/figure.h"
#include "platform/ui/ui.h"

namespace tovami::ui::keyfigure {

enum class Ease { Linear, Out, InOut };

struct TrackKey {
  float at;  // seconds from the track's start
  float value;
  Ease ease = Ease::Linear;  // shapes the segment that ends at this key
};

using track = std::vector<TrackKey>;

const track& TurnTrack();
const track& OpenTrack();
const track& ZoomTrack();
const track& DipTrack();
const track& PressTrack();

// The toolkit's easing of a key: CSS ease-out and ease-in-out.
platform::ui::Easing EasingOf(Ease e);
platform::ui::EasedKeyframes KeyframesOf(const track& keys);

// The focus glides with a 420 ms spring without bounce.
const platform::ui::Motion& Glide();

// The pose of this frame from the element's channels. Moments are nanoseconds since 1970, 0 for
// "not set"; dip and press play once for each new moment.
Pose PoseOf(platform::ui::Element& e, iso::Pt target, std::int64_t dipMoment, std::int64_t pressMoment);

}  // namespace tovami::ui::keyfigure
