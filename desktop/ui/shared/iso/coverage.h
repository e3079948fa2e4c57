// Exact area coverage of closed paths: the signed area each edge sweeps is accumulated per
// cell and summed along the row, so paths of one winding add up and opposite windings cancel.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/ui/shared/iso/geometry.h"

namespace tovami::ui::iso {

class Coverage {
 public:
  void Reset(int width, int height);
  // Adds the closed path p − origin.
  void AddPath(const Poly2& points, Pt origin);
  // Writes |accumulated area| clamped to full as 0…255, width × height bytes.
  void Fill(std::vector<std::uint8_t>& mask);

 private:
  void Line(Pt a, Pt b);

  int width_ = 0, height_ = 0, stride_ = 0;
  std::vector<float> cells_;
};

}  // namespace tovami::ui::iso
