/*
 * Queues shapes in device pixels between Begin and End, then paints the queue into the image. End
 * splits the height into bands that run side by side; each band walks the whole queue in order, so
 * paint order holds on every row and no two bands write the same row. Within a band an operation
 * is worked through in tiles up to 64 pixels wide: its polygons are clipped to the tile, their
 * coverage is gathered in a mask, and the mask is blended with the colour. Begin keeps pointers
 * into the image, which must stay alive and keep its size until End returns.
 */
#include "desktop/ui/shared/iso/canvas.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "desktop/ui/shared/iso/band_pool.h"

namespace tovami::ui::iso {

static_assert(std::endian::native == std::endian::little, "pixel words are little-endian");

void Image::Resize(int w, int h) {
  width = std::max(0, w);
  height = std::max(0, h);
  words.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
}

void ToCairoARGB32(const Image& img, std::uint8_t* out, int outStride) {
  const std::uint8_t* in = img.Bytes();
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* s = in + static_cast<std::ptrdiff_t>(y) * img.Stride();
    std::uint8_t* d = out + static_cast<std::ptrdiff_t>(y) * outStride;
    for (int x = 0; x < img.width; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
}

Canvas::Canvas() = default;
Canvas::~Canvas() = default;

int Canvas::Bands() const {
  // The machine may report 0 when it does not know; the clamp then gives one band.
  int n = processors_ > 0 ? processors_ : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

void Canvas::Begin(Image& img, Rect view, float scale) {
  img_ = &img;
  pixels32_ = img.words.data();
  view_ = view;
  scale_ = scale;
  ops_.clear();
  std::fill(img.words.begin(), img.words.end(), 0u);
}

Poly2 Canvas::Pixels(const Poly2& points) const {
  Poly2 out;
  out.reserve(points.size());
  for (const Pt& p : points) out.push_back({(p.x - view_.X) * scale_, (p.y - view_.Y) * scale_});
  return out;
}

// Needs at least one point in every polygon, since p[0] starts the box; Fill and Stroke see to
// that.
void Canvas::NewOp(Polys polys, Color color) {
  Op o;
  o.bounds.reserve(polys.size());
  for (const Poly2& p : polys) {
    std::array<float, 4> b{p[0].x, p[0].y, p[0].x, p[0].y};
    for (const Pt& q : p) {
      b[0] = std::min(b[0], q.x);
      b[1] = std::min(b[1], q.y);
      b[2] = std::max(b[2], q.x);
      b[3] = std::max(b[3], q.y);
    }
    o.bounds.push_back(b);
  }
  o.polys = std::move(polys);
  o.color = color;
  ops_.push_back(std::move(o));
}

void Canvas::Fill(const Polys& polys, Color color) {
  if (color.a == 0) return;
  Polys device;
  for (const Poly2& p : polys)
    if (!p.empty()) device.push_back(Pixels(p));
  if (device.empty()) return;
  NewOp(std::move(device), color);
}

// Puts a ten-sided disc on each point and a rectangle along each segment, all in one operation, so
// overlaps at the joints are united in the mask and a translucent line is blended once.
void Canvas::Stroke(const Polys& lines, float width, Color color) {
  if (color.a == 0) return;
  const float h = width * scale_ / 2;
  Polys shapes;
  for (const Poly2& line : lines) {
    const Poly2 d = Pixels(line);
    for (const Pt& p : d) shapes.push_back(Disc(p, h));
    for (std::size_t i = 0; i + 1 < d.size(); ++i) {
      const Pt a = d[i], b = d[i + 1];
      const float len = std::hypot(b.x - a.x, b.y - a.y);
      if (len == 0) continue;
      // The normal scaled to half the width. The corner order below winds the same way as Disc;
      // with opposite windings the overlaps would cancel into holes.
      const Pt m{-(b.y - a.y) * h / len, (b.x - a.x) * h / len};
      shapes.push_back({{a.x + m.x, a.y + m.y}, {b.x + m.x, b.y + m.y}, {b.x - m.x, b.y - m.y}, {a.x - m.x, a.y - m.y}});
    }
  }
  if (shapes.empty()) return;
  NewOp(std::move(shapes), color);
}

// Leaves the queue as it is, so Ops can still be read until the next Begin.
void Canvas::End() {
  if (img_ == nullptr || img_->width <= 0 || img_->height <= 0 || ops_.empty()) return;
  // All workers exist before a band starts, so the bands only read this vector and each uses its
  // own entry.
  const int count = Bands();
  while (static_cast<int>(workers_.size()) < count) workers_.push_back(std::make_unique<Worker>());
  const int height = img_->height;
  auto band = [&](int i) {
    // Neighbouring bands share a bound, so each row falls in exactly one. Height 5 in 8 bands
    // gives band 0 no row and band 1 row 0.
    const int b0 = height * i / count, b1 = height * (i + 1) / count;
    if (b0 >= b1) return;
    Worker& w = *workers_[static_cast<std::size_t>(i)];
    for (const Op& o : ops_) Rasterize(w, o, b0, b1);
  };
  if (count == 1) {
    band(0);
    return;
  }
  if (!pool_ || pool_->Bands() != count) pool_ = std::make_unique<BandPool>(count);
  pool_->Run(count, band);
}

void Canvas::Rasterize(Worker& w, const Op& o, int b0, int b1) {
  const float fb0 = static_cast<float>(b0), fb1 = static_cast<float>(b1);
  bool any = false;
  float minX = 0, maxX = 0;
  for (const auto& b : o.bounds) {
    if (!(fb0 < b[3] && fb1 > b[1])) continue;
    minX = any ? std::min(minX, b[0]) : b[0];
    maxX = any ? std::max(maxX, b[2]) : b[2];
    any = true;
  }
  if (!any) return;
  const int width = img_->width;
  // Tiles begin at multiples of 64 whatever the shape: a left edge at 70 starts at 64.
  const int start = static_cast<int>(std::floor(static_cast<double>(minX) / 64.0)) * 64;
  const int stop = std::min(width, static_cast<int>(std::ceil(maxX)));
  for (int x = std::max(0, start); x < stop; x += 64) {
    const int x1 = std::min(x + 64, width);
    const float fx0 = static_cast<float>(x), fx1 = static_cast<float>(x1);
    w.used = 0;
    for (std::size_t i = 0; i < o.polys.size(); ++i) {
      const auto& b = o.bounds[i];
      if (b[2] <= fx0 || b[0] >= fx1 || b[3] <= fb0 || b[1] >= fb1) continue;
      // The slot counts as used only at the end of the loop body, so a piece clipped to nothing is
      // overwritten by the next one.
      if (w.used == w.pieces.size()) w.pieces.emplace_back();
      Piece& p = w.pieces[w.used];
      float lo, hi;
      if (b[0] >= fx0 && b[2] <= fx1 && b[1] >= fb0 && b[3] <= fb1) {
        p.whole = &o.polys[i];
        lo = b[1];
        hi = b[3];
      } else {
        p.whole = nullptr;
        p.clipped = ClipPolygon(o.polys[i], fx0, fb0, fx1, fb1);
        if (p.clipped.size() < 3) continue;
        lo = hi = p.clipped[0].y;
        for (const Pt& q : p.clipped) {
          lo = std::min(lo, q.y);
          hi = std::max(hi, q.y);
        }
      }
      p.y0 = static_cast<int>(std::floor(lo));
      p.y1 = static_cast<int>(std::ceil(hi));
      ++w.used;
    }
    const auto first = w.pieces.begin(), last = first + static_cast<std::ptrdiff_t>(w.used);
    // Sorted by first row, pieces can be gathered into groups in one pass.
    std::sort(first, last, [](const Piece& a, const Piece& b) { return a.y0 < b.y0; });
    std::size_t i = 0;
    while (i < w.used) {
      // Pieces that share rows must share a mask, or their overlap would be blended twice. Gaps
      // under 8 rows are bridged too: after a piece ending at row 10, one starting at 17 joins the
      // group and one at 18 opens a new mask.
      std::size_t j = i + 1;
      int top = w.pieces[i].y1;
      while (j < w.used && w.pieces[j].y0 < top + 8) top = std::max(top, w.pieces[j++].y1);
      const int r0 = std::max(w.pieces[i].y0, b0), r1 = std::min(top, b1);
      if (r0 < r1) Draw(w, i, j, x, x1, r0, r1, o.color);
      i = j;
    }
  }
}

void Canvas::Draw(Worker& w, std::size_t first, std::size_t last, int x0, int x1, int r0, int r1, Color color) {
  const int mw = x1 - x0, mh = r1 - r0;
  w.z.Reset(mw, mh);
  // With this origin, mask cell (0, 0) is image pixel (x0, r0).
  const Pt origin{static_cast<float>(x0), static_cast<float>(r0)};
  for (std::size_t i = first; i < last; ++i) w.z.AddPath(w.pieces[i].Points(), origin);
  w.z.Fill(w.mask);
  Blend(w.mask, x0, r0, mw, mh, color);
}

void Canvas::Blend(const std::vector<std::uint8_t>& mask, int x0, int r0, int mw, int mh, Color color) {
  const unsigned A = color.a;
  const unsigned pr = color.r * A / 255, pg = color.g * A / 255, pb = color.b * A / 255;
  const std::uint32_t solid = pr | pg << 8 | pb << 16 | A << 24;
  const int width = img_->width;
  for (int row = 0; row < mh; ++row) {
    const std::uint8_t* m = mask.data() + static_cast<std::ptrdiff_t>(row) * mw;
    std::uint32_t* px = pixels32_ + static_cast<std::ptrdiff_t>(r0 + row) * width + x0;
    int i = 0;
    while (i < mw) {
      if (mw - i >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, m + i, 8);
        // Eight bytes at a time: untouched pixels are skipped, and fully covered ones under an
        // opaque colour are overwritten without reading them.
        if (eight == 0) {
          i += 8;
          continue;
        }
        if (eight == ~std::uint64_t{0} && A == 255) {
          std::fill(px + i, px + i + 8, solid);
          i += 8;
          continue;
        }
      }
      const unsigned c = m[i];
      if (c == 255 && A == 255) {
        px[i] = solid;
      } else if (c != 0) {
        // The share of the old pixel that remains. Opaque red at mask 128 leaves 127, and over an
        // empty pixel red becomes 255 · 128 / 255 = 128. A channel's sum is at most 255 · 255 +
        // 254, so it stays within a byte and cannot spill into its neighbour when packed.
        const unsigned e = 255 - A * c / 255;
        const std::uint32_t old = px[i];
        const unsigned r = (pr * c + (old & 0xff) * e) / 255;
        const unsigned g = (pg * c + (old >> 8 & 0xff) * e) / 255;
        const unsigned b = (pb * c + (old >> 16 & 0xff) * e) / 255;
        const unsigned a = (A * c + (old >> 24) * e) / 255;
        px[i] = r | g << 8 | b << 16 | a << 24;
      }
      ++i;
    }
  }
}

}  // namespace tovami::ui::iso
