#include "desktop/ui/widgets/keyfigure/picture.h"

namespace tovami::ui::keyfigure {

bool Picture::Show(float width, float height, float scale, const Frame& f) {
  return cache_.Show(width, height, scale, f, [&](iso::Canvas& canvas, const iso::Rect& view) {
    Draw(canvas, KeysOf(f.platform), f.chosen, view, f.ink, f.at);
  });
}

}  // namespace tovami::ui::keyfigure
