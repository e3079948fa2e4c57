// The figure's drawing cache: a frame equal to the last one at the same pixel size draws
// nothing; otherwise the scene is drawn into the image not handed out last.
#pragma once

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/widgets/keyfigure/figure.h"

namespace tovami::ui::keyfigure {

// Where the finished image goes: the toolkit's bitmap element, made once and then updated.
class BitmapSink {
 public:
  virtual ~BitmapSink() = default;
  virtual void Create(const iso::Image& img) = 0;
  virtual void Update(const iso::Image& img) = 0;
};

class picture {
 public:
  explicit picture(BitmapSink& sink) : sink_(sink) {}

  // Width and height in view units, scale in device pixels per view unit; returns whether it drew.
  bool show(float width, float height, float scale, const frame& f);

  iso::Canvas& canvas() { return canvas_; }
  const iso::Image& last() const { return images_[drawn_]; }

 private:
  BitmapSink& sink_;
  iso::Image images_[2];
  int drawn_ = 1;
  bool created_ = false;
  int pixelW_ = -1, pixelH_ = -1;
  iso::Canvas canvas_;
  frame last_;
};

}  // namespace tovami::ui::keyfigure
