#include <algorithm>
#include <cstdlib>

#include "platform/app/app.h"

namespace tovami::platform::app {

Rect PlaceFlyout(Rect a, int w, int h, Placement placement, int gap, Rect work) {
  Rect r{0, 0, w, h};
  const bool right = placement == Placement::kRightStart;
  if (right) {
    r.X = a.X + a.W + gap;
    r.Y = a.Y;
    if (r.X + w > work.X + work.W) r.X = a.X - gap - w;  // flip to the left
  } else {
    r.Y = a.Y + a.H + gap;
    if (r.Y + h > work.Y + work.H) r.Y = a.Y - gap - h;  // flip above
    switch (placement) {
      case Placement::kBottomStart: r.X = a.X; break;
      case Placement::kBottomEnd: r.X = a.X + a.W - w; break;
      default: r.X = a.X + (a.W - w) / 2; break;
    }
  }
  r.X = std::max(work.X, std::min(r.X, work.X + work.W - w));
  r.Y = std::max(work.Y, std::min(r.Y, work.Y + work.H - h));
  return r;
}

}  // namespace tovami::platform::app
