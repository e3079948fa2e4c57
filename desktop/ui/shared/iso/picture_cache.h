// A picture's drawing cache over two images: a frame whose key equals the last one at the same
// pixel size draws nothing; otherwise the scene is drawn into the image not handed out last, so
// the toolkit may still be showing the other, and given to the sink (made once, then updated).
#pragma once

#include <cmath>

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/geometry.h"

namespace tovami::ui::iso {

template <class Key>
class PictureCache {
 public:
  explicit PictureCache(BitmapSink& sink) : sink_(sink) {}

  // Width and height in view units, scale in device pixels per view unit; `draw(canvas, view)`
  // paints the scene of `key`. Returns whether it drew.
  template <class Draw>
  bool Show(float width, float height, float scale, const Key& key, Draw&& draw) {
    const int w = int(std::ceil(width * scale)), h = int(std::ceil(height * scale));
    const bool sameSize = w == pixel_w_ && h == pixel_h_;
    if (created_ && sameSize && key == last_) return false;
    if (!sameSize) {
      images_[0].Resize(w, h);
      images_[1].Resize(w, h);
      pixel_w_ = w;
      pixel_h_ = h;
    }
    const int target = 1 - drawn_;
    const Rect view{0, 0, width, height};
    canvas_.Begin(images_[target], view, scale);
    draw(canvas_, view);
    canvas_.End();
    drawn_ = target;
    if (!created_) {
      sink_.Create(images_[target]);
      created_ = true;
    } else {
      sink_.Update(images_[target]);
    }
    last_ = key;
    return true;
  }

  iso::Canvas& Canvas() { return canvas_; }
  const Image& Last() const { return images_[drawn_]; }

 private:
  BitmapSink& sink_;
  Image images_[2];
  int drawn_ = 1;
  bool created_ = false;
  int pixel_w_ = -1, pixel_h_ = -1;
  iso::Canvas canvas_;
  Key last_;
};

}  // namespace tovami::ui::iso
