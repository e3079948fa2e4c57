/*
 * Draws an extruded outline from flat polygons without a depth buffer. Facing first decides which
 * faces the camera sees; Draw then queues fills for those faces and derives every line from the
 * same flags, so fills and lines agree.
 */
#include "desktop/ui/shared/iso/prism.h"

namespace tovami::ui::iso {

// Averages the ring and goes half way up. The ring must not be empty, since the sum is divided by
// its size.
Vec Prism::Center() const {
  Vec sum;
  for (const Vec& p : Ring) sum = sum.Add(p);
  return sum.Scale(1.0f / static_cast<float>(Ring.size())).Add(Up.Scale(0.5f));
}

Facing Prism::Facing(const Camera& camera) const {
  iso::Facing f;
  f.up = Up.Unit();
  f.bottom = camera.Sees(f.up.Scale(-1));
  f.top = camera.Sees(f.up);
  const Vec c = Center();
  const std::size_t n = Ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec a = Ring[i], b = Ring[(i + 1) % n];
    Vec normal = b.Sub(a).Cross(Up).Unit();
    const Vec mid = a.Add(b).Scale(0.5f).Add(Up.Scale(0.5f));
    // The cross product's sign depends on the ring's direction. Comparing it with the way from the
    // centre to the side's middle turns it outward, which holds for convex rings.
    if (normal.Dot(mid.Sub(c)) < 0) normal = normal.Scale(-1);
    f.normals.push_back(normal);
    f.sides.push_back(camera.Sees(normal));
  }
  return f;
}

void Prism::Draw(Canvas& canvas, const Camera& camera, const Palette& palette, float width,
                 const std::function<void()>& onTop) const {
  const std::size_t n = Ring.size();
  if (n < 3) return;
  const iso::Facing f = Facing(camera);
  std::vector<Vec> top(n);
  for (std::size_t i = 0; i < n; ++i) top[i] = Ring[i].Add(Up);

  Polys batch;
  Color batchColor;
  bool open = false;
  auto flush = [&] {
    if (open) canvas.Fill(batch, batchColor);
    batch.clear();
    open = false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i + 1) % n;
    if (!f.sides[i]) {
      flush();
      continue;
    }
    const Color c = palette.Face(camera, f.normals[i]);
    // Neighbouring sides of one colour share a fill; a new colour or a hidden side ends the batch.
    if (open && !(c == batchColor)) flush();
    batchColor = c;
    open = true;
    camera.Add(batch, {Ring[i], Ring[k], top[k], top[i]}, true);
  }
  flush();

  if (f.top) {
    canvas.Fill(Poly(camera, top), palette.Face(camera, f.up));
    if (onTop) onTop();
  }
  if (f.bottom) canvas.Fill(Poly(camera, Ring), palette.Face(camera, f.up.Scale(-1)));

  Polys creases, silhouette;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t k = (j + 1) % n;
    const bool s = f.sides[j];
    // An edge belongs to the silhouette when exactly one of its two faces is seen. Top edges with
    // both faces seen become creases; upright edges between two seen sides get no line.
    if (s != f.bottom) camera.Add(silhouette, {Ring[j], Ring[k]}, false);
    if (s != f.top)
      camera.Add(silhouette, {top[j], top[k]}, false);
    else if (s)
      camera.Add(creases, {top[j], top[k]}, false);
    if (s != f.sides[(j + n - 1) % n]) camera.Add(silhouette, {Ring[j], top[j]}, false);
  }
  canvas.Stroke(creases, width, palette.Crease);
  canvas.Stroke(silhouette, width, palette.Edge);
}

}  // namespace tovami::ui::iso
