// The figure's drawing cache: a frame equal to the last one at the same pixel size draws
// nothing; otherwise the scene is drawn into the image not handed out last.
#pragma once

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/widgets/keyfigure/figure.h"

namespace tovami::ui::keyfigure {

class Picture {
 public:
  explicit Picture(iso::BitmapSink& sink) : sink_(sink) {}

  // Width and height in view units, scale in device pixels per view unit; returns whether it drew.
  bool Show(float width, float height, float scale, const Frame& f);

  iso::Canvas& Canvas() { return canvas_; }
  const iso::Image& Last() const { return images_[drawn_]; }

 private:
  iso::BitmapSink& sink_;
  iso::Image images_[2];
  int drawn_ = 1;
  bool created_ = false;
  int pixel_w_ = -1, pixel_h_ = -1;
  iso::Canvas canvas_;
  Frame last_;
};

}  // namespace tovami::ui::keyfigure
