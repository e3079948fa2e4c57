/*
 * Turns closed paths into a mask of covered area per pixel. Reset sets the size and clears the
 * cells, AddPath may then run for several paths, and Fill reads out their sum. An edge stores only
 * the change in coverage it causes along a row, which the running sum in Fill turns back into
 * area.
 */
#include "desktop/ui/shared/iso/coverage.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovami::ui::iso {

void Coverage::Reset(int width, int height) {
  width_ = width;
  height_ = height;
  // Two spare cells a row: an edge at the right border carries its remainder there.
  stride_ = width + 2;
  const std::size_t need = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height);
  // The storage only grows; a smaller mask uses and clears just its front part.
  if (cells_.size() < need) cells_.resize(need);
  std::fill(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(need), 0.0f);
}

void Coverage::AddPath(const Poly2& points, Pt origin) {
  if (points.size() < 2) return;
  // Starting from the last point closes the path.
  Pt prev{points.back().x - origin.x, points.back().y - origin.y};
  for (const Pt& p : points) {
    const Pt cur{p.x - origin.x, p.y - origin.y};
    Line(prev, cur);
    prev = cur;
  }
}

void Coverage::Line(Pt a, Pt b) {
  // A level edge sweeps no area and would divide by zero below.
  if (a.y == b.y) return;
  float dir = 1;
  if (a.y > b.y) {
    std::swap(a, b);
    dir = -1;
  }
  const float w = static_cast<float>(width_);
  const float dxdy = (b.x - a.x) / (b.y - a.y);
  float x = a.x;
  // Moves the start to where the edge crosses row 0: from (0, −2) with dxdy 0.5, x becomes 1.
  if (a.y < 0) x -= a.y * dxdy;
  const int yStart = std::max(0, static_cast<int>(std::floor(a.y)));
  const int yEnd = std::min(height_, static_cast<int>(std::ceil(b.y)));
  for (int y = yStart; y < yEnd; ++y) {
    float* row = cells_.data() + static_cast<std::ptrdiff_t>(y) * stride_;
    const float dy = std::min(static_cast<float>(y + 1), b.y) - std::max(static_cast<float>(y), a.y);
    const float xnext = x + dxdy * dy;
    const float d = dy * dir;
    // What lies left of the mask still counts from column 0 on; what lies right of it lands in the
    // spare cells that Fill does not read.
    const float x0 = std::clamp(std::min(x, xnext), 0.0f, w);
    const float x1 = std::clamp(std::max(x, xnext), 0.0f, w);
    const float x0floor = std::floor(x0);
    const int x0i = static_cast<int>(x0floor);
    const float x1ceil = std::ceil(x1);
    const int x1i = static_cast<int>(x1ceil);
    // The edge stays within one column. Upright at 2.25 over a full row, it puts 0.75 in cell 2
    // and 0.25 in cell 3, so the sum runs 0.75, then 1.
    if (x1i <= x0i + 1) {
      const float xmf = 0.5f * (x0 + x1) - x0floor;
      row[x0i] += d - d * xmf;
      row[x0i + 1] += d * xmf;
    } else {
      const float s = 1 / (x1 - x0);
      const float x0f = x0 - x0floor;
      // Triangle areas in the first and last cells, with even steps of s between. From 0.5 to 2.5
      // over one row the cells get 0.0625, 0.4375, 0.4375 and 0.0625, which add up to 1.
      const float a0 = 0.5f * s * (1 - x0f) * (1 - x0f);
      const float x1f = x1 - x1ceil + 1;
      const float am = 0.5f * s * x1f * x1f;
      row[x0i] += d * a0;
      if (x1i == x0i + 2) {
        row[x0i + 1] += d * (1 - a0 - am);
      } else {
        const float a1 = s * (1.5f - x0f);
        row[x0i + 1] += d * (a1 - a0);
        for (int xi = x0i + 2; xi < x1i - 1; ++xi) row[xi] += d * s;
        const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
        row[x1i - 1] += d * (1 - a2 - am);
      }
      row[x1i] += d * am;
    }
    x = xnext;
  }
}

void Coverage::Fill(std::vector<std::uint8_t>& mask) {
  const std::size_t need = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  if (mask.size() < need) mask.resize(need);
  for (int y = 0; y < height_; ++y) {
    const float* row = cells_.data() + static_cast<std::ptrdiff_t>(y) * stride_;
    std::uint8_t* out = mask.data() + static_cast<std::ptrdiff_t>(y) * width_;
    float sum = 0;
    for (int x = 0; x < width_; ++x) {
      sum += row[x];
      // Full coverage gives 255.5, which truncates to 255.
      out[x] = static_cast<std::uint8_t>(std::min(std::fabs(sum), 1.0f) * 255 + 0.5f);
    }
  }
}

}  // namespace tovami::ui::iso
