// An outline extruded along Up; only faces turned toward the viewer are drawn, so a prism
// is expected to be convex.
#pragma once

#include <functional>
#include <vector>

#include "desktop/ui/shared/iso/canvas.h"
#include "desktop/ui/shared/iso/geometry.h"
#include "desktop/ui/shared/iso/palette.h"

namespace tovami::ui::iso {

struct Facing {
  bool bottom = false, top = false;
  std::vector<bool> sides;
  std::vector<Vec> normals;  // outward, one per side
  Vec up;
};

struct Prism {
  std::vector<Vec> Ring;
  Vec Up;

  Vec Center() const;
  iso::Facing Facing(const Camera& camera) const;
  // Queues side batches, the top (then onTop), the bottom, creases and the silhouette.
  void Draw(Canvas& canvas, const Camera& camera, const Palette& palette, float width,
            const std::function<void()>& onTop = {}) const;
};

}  // namespace tovami::ui::iso
