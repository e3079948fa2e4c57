// The operation queue of one frame and its banded rasterisation into a premultiplied RGBA
// image. Queue order is paint order; there is no depth buffer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/ui/shared/iso/color.h"
#include "desktop/ui/shared/iso/coverage.h"
#include "desktop/ui/shared/iso/geometry.h"

namespace tovami::ui::iso {

class BandPool;

// 8 bits a channel, premultiplied, bytes R, G, B, A; rows packed (stride = 4 × width).
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> words;  // little-endian: red in the lowest byte

  void Resize(int w, int h);
  int Stride() const { return width * 4; }
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
  const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(words.data()); }
};

// Cairo's ARGB32 keeps the same premultiplied values as native words A R G B, that is bytes
// B, G, R, A in memory; out holds height rows of outStride bytes.
void ToCairoARGB32(const Image& img, std::uint8_t* out, int outStride);

struct Op {
  Polys polys;                              // device pixels
  std::vector<std::array<float, 4>> bounds;  // minX, minY, maxX, maxY per polygon
  Color color;
};

// Where a picture's finished image goes: the toolkit's bitmap element, made once, then updated.
class BitmapSink {
 public:
  virtual ~BitmapSink() = default;
  virtual void Create(const Image& img) = 0;
  virtual void Update(const Image& img) = 0;
};

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void Begin(Image& img, Rect view, float scale);
  void Fill(const Polys& polys, Color color);
  void Stroke(const Polys& lines, float width, Color color);
  void End();

  const std::vector<Op>& Ops() const { return ops_; }
  // The processors the bands may use; 0 (the default) asks the machine.
  void SetProcessors(int n) { processors_ = n; }
  int Bands() const;

 private:
  struct Piece {
    const Poly2* whole = nullptr;  // the polygon itself when it lies inside the tile
    Poly2 clipped;
    int y0 = 0, y1 = 0;
    const Poly2& Points() const { return whole ? *whole : clipped; }
  };
  struct Worker {
    Coverage z;
    std::vector<std::uint8_t> mask;
    std::vector<Piece> pieces;
    std::size_t used = 0;  // pieces of the current tile; the rest keep their storage
  };

  Poly2 Pixels(const Poly2& points) const;
  void NewOp(Polys polys, Color color);
  void Rasterize(Worker& w, const Op& o, int b0, int b1);
  void Draw(Worker& w, std::size_t first, std::size_t last, int x0, int x1, int r0, int r1, Color color);
  void Blend(const std::vector<std::uint8_t>& mask, int x0, int r0, int mw, int mh, Color color);

  Image* img_ = nullptr;
  std::uint32_t* pixels32_ = nullptr;
  Rect view_;
  float scale_ = 1;
  std::vector<Op> ops_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<BandPool> pool_;
  int processors_ = 0;
};

}  // namespace tovami::ui::iso
