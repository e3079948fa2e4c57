// The desk microphone of the first-use card: a 4.4 s loop that turns it toward the viewer,
// tips the capsule up, slides the switch on and back, drawn from extruded solids.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/palette.h"
#include "desktop/ui/shared/iso/picture_cache.h"
#include "desktop/ui/shared/iso/prism.h"

namespace tovami::ui::usage {

struct MicPose {
  float yaw = 0, tilt = 14, on = 0;  // the rest pose
  bool operator==(const MicPose&) const = default;
};

// The loop position of a frame time in nanoseconds.
MicPose MicAt(std::int64_t ns);

struct Head {
  iso::Vec pivot, facing, side, axis, across;

  iso::Vec At(float d) const { return pivot.Add(axis.Scale(d)); }
  std::vector<iso::Vec> Ring(int n, float d, float r) const;
  iso::Prism Barrel(float d, float length, float r) const;
};

Head HeadOf(float yaw, float tilt);

// Every point any pose of the loop reaches (3,024 of them), built once.
const std::vector<iso::Vec>& Envelope();

// The camera that fits the whole envelope into the rectangle: touching the left margin,
// centred vertically, the same for every pose.
iso::Camera Fit(float x, float y, float w, float h, float margin);

// The body edges are drawn toward the text colour.
iso::Ink MicInk(const iso::Tokens& tokens);

using prismDrawer = std::function<void(const iso::Prism&, const iso::Palette&, const std::function<void()>& onTop)>;
using dotDrawer = std::function<void(float r, iso::Vec c, iso::Vec u, iso::Vec v, iso::Color color)>;
// The capsule's five layers along the axis, bottom first, or top first when the axis faces away.
void Capsule(iso::Canvas& canvas, const prismDrawer& prism, const dotDrawer& dot, float on, const iso::Camera& camera,
             const iso::Ink& ink, const Head& h);

void DrawMic(iso::Canvas& canvas, float x, float y, float w, float h, const MicPose& pose, const iso::Ink& ink);

struct MicKey {
  iso::Ink ink;
  MicPose pose;
  bool operator==(const MicKey&) const = default;
};

// The shared cache: redraws only when the pixel size, the ink or the pose change, into the
// image not shown last.
class MicPicture {
 public:
  explicit MicPicture(iso::BitmapSink& sink) : cache_(sink) {}
  bool Show(float x, float y, float w, float h, float scale, const MicKey& key);
  iso::Canvas& Canvas() { return cache_.Canvas(); }
  const iso::Image& Last() const { return cache_.Last(); }

 private:
  iso::PictureCache<MicKey> cache_;
};

// The pose a paint shows: the rest pose under reduced motion.
MicPose PoseFor(std::int64_t frameNs, bool reducedMotion);

// The loop plays once from when the picture shows and ends where the microphone faces you (from
// 3.3 s into the loop it holds the rest pose until it turns back at 3.4 s): a page left open
// draws no more frames. Whether it still plays `shownNs` after it showed, and its pose then.
bool MicPlays(std::int64_t shownNs, bool reducedMotion);
MicPose PlayedPose(std::int64_t shownNs, bool reducedMotion);

}  // namespace tovami::ui::usage
