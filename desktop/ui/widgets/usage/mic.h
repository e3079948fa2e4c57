// The desk microphone of the first-use card: a 4.4 s loop that turns it toward the viewer,
// tips the capsule up, slides the switch on and back, drawn from extruded solids.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/palette.h"
#include "desktop/ui/shared/iso/prism.h"

namespace tovami::ui::usage {

struct micPose {
  float yaw = 0, tilt = 14, on = 0;  // the rest pose
  bool operator==(const micPose&) const = default;
};

// The loop position of a frame time in nanoseconds.
micPose micAt(std::int64_t ns);

struct head {
  iso::Vec pivot, facing, side, axis, across;

  iso::Vec at(float d) const { return pivot.Add(axis.Scale(d)); }
  std::vector<iso::Vec> ring(int n, float d, float r) const;
  iso::Prism barrel(float d, float length, float r) const;
};

head headOf(float yaw, float tilt);

// Every point any pose of the loop reaches (3,024 of them), built once.
const std::vector<iso::Vec>& envelope();

// The camera that fits the whole envelope into the rectangle: touching the left margin,
// centred vertically, the same for every pose.
iso::Camera fit(float x, float y, float w, float h, float margin);

// The body edges are drawn toward the text colour.
iso::Ink micInk(const iso::Tokens& tokens);

using prismDrawer = std::function<void(const iso::Prism&, const iso::Palette&, const std::function<void()>& onTop)>;
using dotDrawer = std::function<void(float r, iso::Vec c, iso::Vec u, iso::Vec v, iso::Color color)>;
// The capsule's five layers along the axis, bottom first, or top first when the axis faces away.
void capsule(iso::Canvas& canvas, const prismDrawer& prism, const dotDrawer& dot, float on, const iso::Camera& camera,
             const iso::Ink& ink, const head& h);

void drawMic(iso::Canvas& canvas, float x, float y, float w, float h, const micPose& pose, const iso::Ink& ink);

struct micKey {
  iso::Ink ink;
  micPose pose;
  bool operator==(const micKey&) const = default;
};

// The shared cache: redraws only when the pixel size, the ink or the pose change, into the
// image not shown last.
class micPicture {
 public:
  explicit micPicture(iso::BitmapSink& sink) : sink_(sink) {}
  bool show(float x, float y, float w, float h, float scale, const micKey& key);
  iso::Canvas& canvas() { return canvas_; }
  const iso::Image& last() const { return images_[drawn_]; }

 private:
  iso::BitmapSink& sink_;
  iso::Image images_[2];
  int drawn_ = 1;
  bool created_ = false;
  int pixelW_ = -1, pixelH_ = -1;
  iso::Canvas canvas_;
  micKey last_;
};

// The pose a paint shows: the rest pose under reduced motion.
micPose poseFor(std::int64_t frameNs, bool reducedMotion);

}  // namespace tovami::ui::usage
