// The laptop scene: a pure function of the pose and colours, queued on a canvas.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/palette.h"
#include "desktop/ui/widgets/keyfigure/keys.h"

namespace tovami::ui::keyfigure {

// The deck: left, back, width and depth in world units, and its centre at half height.
extern const float kDeckX, kDeckY, kDeckW, kDeckD;
extern const iso::Vec kDeckCenter;

struct Pose {
  float turn = 0, open = 0, zoom = 0, dip = 1, press = 0;
  iso::Vec focus;  // the chosen key's centre at z = 11.9
  bool operator==(const Pose&) const = default;
};

struct Colors {
  iso::Palette body, lit;
  iso::Color well, pad, screen, halo, ink, litInk, lens;
  bool operator==(const Colors&) const = default;
};

Colors ColorsOf(const iso::Tokens& tokens);

struct Frame {
  Colors ink;
  std::string platform, chosen;
  Pose at;
  bool operator==(const Frame&) const = default;
};

// The camera of a pose in a view: the deck's diagonal spans the view less 32 at zoom 0,
// one key pitch spans 46 at zoom 1.
iso::Camera CameraOf(iso::Rect view, const Pose& at);

// θ in degrees: lid coordinates (along the hinge, across the lid, out of its outer face) to world.
std::function<iso::Vec(float, float, float)> LidAt(float angle);

void Draw(iso::Canvas& canvas, const std::vector<Key>& keys, std::string_view chosen, iso::Rect view,
          const Colors& ink, const Pose& at);

}  // namespace tovami::ui::keyfigure
