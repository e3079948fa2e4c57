// Writes a frame's queue and image for coverage_reference.py, which rasterises the queue on
// its own (each polygon clipped to each pixel square) and compares the images.
#pragma once

#include <string>

#include "desktop/ui/shared/iso/canvas.h"

namespace tovami::ui::iso::testing {

struct ReferenceResult {
  bool ok = false;
  std::string output;  // what the script printed: the largest difference or the failure
};

// Compares img (drawn from canvas's queue) with the reference; tolerance per channel.
ReferenceResult CheckAgainstReference(const Canvas& canvas, const Image& img, const std::string& name,
                                      int tolerance = 1);

}  // namespace tovami::ui::iso::testing
