#include "desktop/ui/widgets/keyfigure/picture.h"

#include <cmath>

namespace tovami::ui::keyfigure {

bool Picture::Show(float width, float height, float scale, const Frame& f) {
  const int w = int(std::ceil(width * scale)), h = int(std::ceil(height * scale));
  const bool sameSize = w == pixel_w_ && h == pixel_h_;
  if (created_ && sameSize && f == last_) return false;
  if (!sameSize) {
    images_[0].Resize(w, h);
    images_[1].Resize(w, h);
    pixel_w_ = w;
    pixel_h_ = h;
  }
  const int target = 1 - drawn_;
  const iso::Rect view{0, 0, width, height};
  canvas_.Begin(images_[target], view, scale);
  Draw(canvas_, KeysOf(f.platform), f.chosen, view, f.ink, f.at);
  canvas_.End();
  drawn_ = target;
  if (!created_) {
    sink_.Create(images_[target]);
    created_ = true;
  } else {
    sink_.Update(images_[target]);
  }
  last_ = f;
  return true;
}

}  // namespace tovami::ui::keyfigure
