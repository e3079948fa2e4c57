// The figure's drawing cache: a frame equal to the last one at the same pixel size draws
// nothing; otherwise the scene is drawn into the image not handed out last.
#pragma once

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/widgets/keyfigure/figure.h"

namespace tovami::ui::keyfigure {

class picture {
 public:
  explicit picture(iso::BitmapSink& sink) : sink_(sink) {}

  // Width and height in view units, scale in device pixels per view unit; returns whether it drew.
  bool show(float width, float height, float scale, const frame& f);

  iso::Canvas& canvas() { return canvas_; }
  const iso::Image& last() const { return images_[drawn_]; }

 private:
  iso::BitmapSink& sink_;
  iso::Image images_[2];
  int drawn_ = 1;
  bool created_ = false;
  int pixelW_ = -1, pixelH_ = -1;
  iso::Canvas canvas_;
  frame last_;
};

}  // namespace tovami::ui::keyfigure
