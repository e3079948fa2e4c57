// The figure's drawing cache: a frame equal to the last one at the same pixel size draws
// nothing; otherwise the scene is drawn into the image not handed out last.
#pragma once

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/picture_cache.h"
#include "desktop/ui/widgets/keyfigure/figure.h"

namespace tovami::ui::keyfigure {

class Picture {
 public:
  explicit Picture(iso::BitmapSink& sink) : cache_(sink) {}

  // Width and height in view units, scale in device pixels per view unit; returns whether it drew.
  bool Show(float width, float height, float scale, const Frame& f);

  iso::Canvas& Canvas() { return cache_.Canvas(); }
  const iso::Image& Last() const { return cache_.Last(); }

 private:
  iso::PictureCache<Frame> cache_;
};

}  // namespace tovami::ui::keyfigure
