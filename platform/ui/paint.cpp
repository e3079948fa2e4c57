// Drawing the laid-out tree with cairo: decoration (fills, gradients, borders, blurred shadows),
// text through pango, icons through librsvg, bitmaps, and the painter of paint callbacks.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <string_view>

#include "platform/ui/image_data.h"
#include "platform/ui/node.h"

namespace tovami::platform::ui {

// What a paint callback drew in one frame, at one scale.
struct PaintRecord {
  enum Kind { kRect, kPath, kStroke, kText, kBitmap };
  // One recorded call. The fields are shared between the kinds: text keeps its position in `r.x`
  // and `r.y` with no size, and fields a kind does not use stay at their defaults, which the
  // digest in Visit reads as well.
  struct Command {
    Kind kind = kRect;
    Rect r;
    Radii radii;
    Color c;
    std::vector<Point> points;
    bool closed = false;
    float width = 0, trim = 1;
    std::string text;
    TextStyle style;
    Bitmap bitmap;
    cairo_surface_t* pixels = nullptr;  // the bitmap's pixels as they were when drawn
    // The bitmap's version when recorded; it goes into the digest beside the address of the
    // pixels.
    std::uint64_t version = 0;
  };
  // Commands hold plain pointers and do not release them, so they may move as the vector grows.
  // The references taken in RecordingPainter::DrawBitmap are given back here alone, so a record
  // must not be copied: two records would release the same pixels.
  ~PaintRecord() {
    for (Command& c : commands)
      if (c.pixels) cairo_surface_destroy(c.pixels);
  }
  // The scale the callback was told while recording. Content replays the record only at this same
  // scale.
  float scale = 0;
  std::vector<Command> commands;
};

namespace {

void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Limits each corner to half the shorter side so that neighbouring arcs cannot overlap: a radius
// of 16 on a 100 by 20 box becomes 10. A box without size gets square corners.
Radii Clamped(Radii r, float w, float h) {
  const float limit = std::max(0.0f, std::min(w, h) / 2);
  auto f = [&](float v) { return std::clamp(v, 0.0f, limit); };
  return {f(r.top_left), f(r.top_right), f(r.bottom_right), f(r.bottom_left)};
}

// Adds a closed outline, clockwise from the top right corner, to whatever path is already there.
// The new sub-path keeps cairo from drawing a line from the previous point, which lets callers
// pair the shape with a rectangle under the even-odd rule.
void RoundedPath(cairo_t* cr, Rect b, Radii radii) {
  const Radii r = Clamped(radii, b.w, b.h);
  const double x = b.x, y = b.y, w = b.w, h = b.h;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r.top_right, y + r.top_right, r.top_right, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r.bottom_right, y + h - r.bottom_right, r.bottom_right, 0, M_PI / 2);
  cairo_arc(cr, x + r.bottom_left, y + h - r.bottom_left, r.bottom_left, M_PI / 2, M_PI);
  cairo_arc(cr, x + r.top_left, y + r.top_left, r.top_left, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Moves the corners along with a box that Inflate grows or shrinks, so that the two outlines stay
// parallel. A corner that would go below zero becomes square.
Radii Grow(Radii r, float by) {
  auto f = [&](float v) { return std::max(0.0f, v + by); };
  return {f(r.top_left), f(r.top_right), f(r.bottom_right), f(r.bottom_left)};
}

Rect Inflate(Rect r, float by) { return {r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by}; }

// Three passes of a centred box of 2r + 1 pixels each way: close to a Gaussian of the blur.
void BoxBlur(std::vector<float>& buf, int w, int h, int r) {
  // Horizontal and vertical passes can run apart because a box blur is separable. Pixels beyond
  // the edges count as 0, so the mask fades at its border; with three passes a pixel spreads at
  // most 3r, the distance BlurPad leaves free.
  std::vector<float> tmp(buf.size());
  const float norm = 1.0f / static_cast<float>(2 * r + 1);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      const float* row = &buf[static_cast<std::size_t>(y) * w];
      float* out = &tmp[static_cast<std::size_t>(y) * w];
      double sum = 0;
      // Sums the window around pixel 0. From there each step adds the pixel entering on the right
      // and drops the one leaving on the left, so the cost does not grow with r. With r = 1 a lone
      // pixel of 1 becomes three of 1/3 after one pass.
      for (int x = -r; x <= r; ++x) sum += (x >= 0 && x < w) ? row[x] : 0;
      for (int x = 0; x < w; ++x) {
        out[x] = static_cast<float>(sum) * norm;
        const int add = x + r + 1, drop = x - r;
        if (add < w) sum += row[add];
        if (drop >= 0) sum -= row[drop];
      }
    }
    // Each pass reads the result of the one before; after the swap it is in `buf`, also after the
    // last.
    buf.swap(tmp);
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int y = -r; y <= r; ++y) sum += (y >= 0 && y < h) ? buf[static_cast<std::size_t>(y) * w + x] : 0;
      for (int y = 0; y < h; ++y) {
        tmp[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum) * norm;
        const int add = y + r + 1, drop = y - r;
        if (add < h) sum += buf[static_cast<std::size_t>(add) * w + x];
        if (drop >= 0) sum -= buf[static_cast<std::size_t>(drop) * w + x];
      }
    }
    buf.swap(tmp);
  }
}

// The box half-width in pixels for a blur radius: the blur radius is two standard deviations,
// and three boxes of width d = σ·3·√(2π)/4 approximate that Gaussian.
int BlurBox(float blur_px) {
  const double sigma = blur_px / 2.0;
  // A blur of 16 pixels has a deviation of 8, and 8 · 3 · 2.507 / 8 = 7.52 rounds to a half-width
  // of 8, a box of 17 pixels. At least 1, so that a tiny blur still softens the edge.
  return std::max(1, static_cast<int>(std::lround(sigma * 3 * std::sqrt(2 * M_PI) / 8)));
}

// What a blurred mask depends on: the shape and the area it is cut from, placed relative to the
// mask's own origin, the blur and the pixel scale (never the colour, which is applied on use).
struct BlurKey {
  // The default equality compares all of these fields, so anything new that changes the mask's
  // pixels has to be added here and filled in by BlurredShape.
  float scale = 1, blur = 0;
  bool invert = false;
  std::array<float, 4> shape{}, area{};
  std::array<float, 4> radii{};
  int width = 0, height = 0;
  friend bool operator==(const BlurKey&, const BlurKey&) = default;
};

// Blurred masks kept for reuse: a card's shadow is blurred once, not on every paint of every
// frame. Shared by the process's windows; the least recently used go first past the budget.
class BlurCache {
 public:
  // A new reference to the kept mask, or null.
  cairo_surface_t* Find(const BlurKey& key) {
    // The lock covers the lookup and the list, not the blurring, which BlurredShape does between
    // Find and Keep. The reference is taken under the lock, so an eviction by another thread
    // cannot free the mask first; the caller destroys it after use.
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = ++clock_;
        ++reuses_;
        return cairo_surface_reference(e.mask);
      }
    }
    return nullptr;
  }
  // Takes a reference of its own and leaves the caller's alone, so the caller can still draw the
  // mask and must still release it.
  void Keep(const BlurKey& key, cairo_surface_t* mask) {
    const std::size_t bytes = static_cast<std::size_t>(key.width) * static_cast<std::size_t>(key.height);
    std::lock_guard lock(mu_);
    ++blurs_;
    // A mask larger than the whole budget would empty the cache and still not fit. One of 8192 by
    // 8192 takes 64 MiB against 32, so it is drawn once and not kept, though it counts as a blur.
    if (bytes > kBudget) return;
    // Evicts by the smallest `used` stamp until both the bytes and the number of entries leave
    // room for the new mask.
    while (!entries_.empty() && (bytes_ + bytes > kBudget || entries_.size() >= kMaxEntries)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      bytes_ -= oldest->bytes;
      cairo_surface_destroy(oldest->mask);
      entries_.erase(oldest);
    }
    entries_.push_back({key, cairo_surface_reference(mask), bytes, ++clock_});
    bytes_ += bytes;
  }
  PaintCounters Counters() {
    std::lock_guard lock(mu_);
    return {blurs_, reuses_};
  }

 private:
  static constexpr std::size_t kBudget = 32u << 20;
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    BlurKey key;
    cairo_surface_t* mask;
    std::size_t bytes;
    // The value of `clock_` at the last Find or Keep; a larger one is more recent.
    std::uint64_t used;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0, blurs_ = 0, reuses_ = 0;
};

BlurCache& Blurs() {
  static BlurCache* cache = new BlurCache;  // never destroyed: windows may paint until exit
  return *cache;
}

// The blurred mask's margin around its shape, in points.
float BlurPad(float blur, float scale) { return static_cast<float>(3 * BlurBox(blur * scale) + 2) / scale; }

// An A8 mask of `shape` at `scale` pixels a point, blurred, drawn in `color` through the
// current transform. `invert` makes the mask the outside of the shape within `area`.
void BlurredShape(cairo_t* cr, Rect shape, Radii radii, float blur, Color color, bool invert, Rect area,
                  float scale) {
  // The blur is given in points but the mask is made in pixels, so at scale 2 the same shadow gets
  // a box about twice as wide.
  const int r = BlurBox(blur * scale);
  const float pad = BlurPad(blur, scale);
  // An inverted mask has to cover the whole area around the hole, a normal one just the shape;
  // both get the pad on every side.
  const Rect bounds = invert ? area : shape;
  // The origin is rounded down to a whole point. With blur 16 at scale 1 the pad is 26, so a shape
  // at x = 10 starts its mask at -16 and one at x = 40 at 14. Both lie 26 from their origin and
  // share one key.
  const float x0 = std::floor(bounds.x - pad), y0 = std::floor(bounds.y - pad);
  const int w = static_cast<int>(std::ceil((bounds.x + bounds.w + pad - x0) * scale));
  const int h = static_cast<int>(std::ceil((bounds.y + bounds.h + pad - y0) * scale));
  // Nothing is drawn for an empty mask or for one of more than 8192 pixels a side.
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return;
  BlurKey key;
  key.scale = scale;
  key.blur = blur;
  key.invert = invert;
  key.shape = {shape.x - x0, shape.y - y0, shape.w, shape.h};
  // Left at zero for a normal mask, which does not depend on the area.
  if (invert) key.area = {area.x - x0, area.y - y0, area.w, area.h};
  key.radii = {radii.top_left, radii.top_right, radii.bottom_right, radii.bottom_left};
  key.width = w;
  key.height = h;
  cairo_surface_t* mask = Blurs().Find(key);
  if (!mask) {
    mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* m = cairo_create(mask);
    // The path is given in window points; scale and translation bring it to the mask's pixels with
    // x0, y0 at the corner.
    cairo_scale(m, scale, scale);
    cairo_translate(m, -x0, -y0);
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    // For the outside of a shape the mask starts fully opaque and the shape is then cleared out of
    // it.
    if (invert) {
      cairo_paint(m);
      cairo_set_operator(m, CAIRO_OPERATOR_CLEAR);
    }
    RoundedPath(m, shape, radii);
    cairo_fill(m);
    cairo_destroy(m);
    // Cairo must finish its drawing before the bytes are touched directly, and must be told
    // afterwards that they changed, which cairo_surface_mark_dirty does below.
    cairo_surface_flush(mask);
    unsigned char* data = cairo_image_surface_get_data(mask);
    // Rows may be longer than w bytes, so pixels are addressed by the stride and not by the width.
    const int stride = cairo_image_surface_get_stride(mask);
    std::vector<float> buf(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) buf[static_cast<std::size_t>(y) * w + x] = data[y * stride + x] / 255.0f;
    }
    BoxBlur(buf, w, h, r);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float v = std::clamp(buf[static_cast<std::size_t>(y) * w + x], 0.0f, 1.0f);
        data[y * stride + x] = static_cast<unsigned char>(std::lround(v * 255));
      }
    }
    cairo_surface_mark_dirty(mask);
    // Makes the mask measure in points when drawn, so that at this scale one mask pixel meets one
    // device pixel. Cached masks keep the setting, which suits them since the scale is part of the
    // key.
    cairo_surface_set_device_scale(mask, scale, scale);
    Blurs().Keep(key, mask);
  }
  // The mask holds coverage alone and the colour enters here, so shadows of different colours can
  // share one mask.
  SetColor(cr, color);
  cairo_mask_surface(cr, mask, x0, y0);
  // Gives back the reference from Find or from the creation above; the cache holds its own.
  cairo_surface_destroy(mask);
}

// Draws at once on a cairo context, in that context's current coordinates. `base` is the node's
// resolved text style, of which just the family is used, where a call names none.
class CairoPainter : public Painter {
 public:
  CairoPainter(cairo_t* cr, const ResolvedText& base, float scale = 1) : cr_(cr), base_(base), scale_(scale) {}
  float Scale() const override { return scale_; }
  void FillRoundedRect(Rect r, Radii radii, Color c) override {
    RoundedPath(cr_, r, radii);
    SetColor(cr_, c);
    cairo_fill(cr_);
  }
  void FillPath(const std::vector<Point>& points, Color c) override {
    if (points.empty()) return;
    cairo_new_path(cr_);
    // With the path just emptied, the first cairo_line_to acts as a move.
    for (const auto& p : points) cairo_line_to(cr_, p.x, p.y);
    cairo_close_path(cr_);
    SetColor(cr_, c);
    cairo_fill(cr_);
  }
  // Draws the leading share `trim` of the line by length. On a closed square of side 10 a trim of
  // 0.6 leaves 24 of 40: two full sides and 4/10 of the third. Values above 1 count as 1; fewer
  // than two points or a trim of 0 draw nothing.
  void StrokePath(const std::vector<Point>& points, bool closed, float width, Color c, float trim) override {
    if (points.size() < 2 || trim <= 0) return;
    double total = 0;
    for (std::size_t i = 1; i < points.size(); ++i) total += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    if (closed) total += std::hypot(points.front().x - points.back().x, points.front().y - points.back().y);
    double left = total * std::min(1.0f, trim);
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x, points[0].y);
    // A closed line has one segment more, from the last point back to the first, which the modulo
    // below reaches.
    const std::size_t n = points.size() + (closed ? 1 : 0);
    for (std::size_t i = 1; i < n && left > 0; ++i) {
      const Point a = points[i - 1], b = points[i % points.size()];
      const double seg = std::hypot(b.x - a.x, b.y - a.y);
      // A segment of no length takes the first branch, as `left` is above 0 here, so there is no
      // division by zero.
      const double f = seg <= left ? 1.0 : left / seg;
      cairo_line_to(cr_, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f);
      left -= seg;
    }
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    SetColor(cr_, c);
    cairo_stroke(cr_);
  }
  // Uses the same family fallback as DrawText, so that text takes the room it was measured for.
  Size MeasureText(std::string_view text, const TextStyle& style) override {
    TextStyle st = style;
    if (st.family.empty()) st.family = base_.family;
    return MeasureTextRaw(text, st);
  }
  void DrawText(std::string_view text, Point at, const TextStyle& style, Color c) override {
    PangoLayout* layout = pango_layout_new(static_cast<PangoContext*>(SharedPangoContext()));
    // The length is passed along because a string_view need not end in a zero byte.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, (style.family.empty() ? base_.family : style.family).c_str());
    // An absolute size is in device units and not in typographic points, so the font resolution
    // does not scale it again.
    pango_font_description_set_absolute_size(d, static_cast<double>(style.size) * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(style.weight));
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    if (!style.features.empty()) {
      std::string f;
      for (const auto& x : style.features) f += (f.empty() ? "" : ",") + x;
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_font_features_new(f.c_str()));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    // Pango draws from the current point as the layout's top left corner, so `at` is the top of
    // the text and not its baseline.
    cairo_move_to(cr_, at.x, at.y);
    SetColor(cr_, c);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
  }
  void DrawBitmap(const Bitmap& bitmap, Rect r) override;

 private:
  cairo_t* cr_;
  ResolvedText base_;
  float scale_ = 1;
};

// Draws a surface of iw by ih pixels into `r`, clipped to it. Without a surface or without a size
// on either side nothing happens, which also keeps the divisions below from zero.
void DrawSurfaceIn(cairo_t* cr, cairo_surface_t* img, int iw, int ih, Rect r, Fit fit) {
  if (!img || iw <= 0 || ih <= 0 || r.w <= 0 || r.h <= 0) return;
  double sx = r.w / iw, sy = r.h / ih;
  if (fit == Fit::Contain) sx = sy = std::min(sx, sy);
  // The larger factor fills both sides: a 200 by 100 image in a 100 by 100 box has factors 0.5 and
  // 1, is drawn 200 wide, starts 50 left of the box and is cut on both sides by the clip.
  if (fit == Fit::Cover) sx = sy = std::max(sx, sy);
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  cairo_translate(cr, r.x + (r.w - iw * sx) / 2, r.y + (r.h - ih * sy) / 2);
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void CairoPainter::DrawBitmap(const Bitmap& bitmap, Rect r) {
  if (bitmap.empty()) return;
  DrawSurfaceIn(cr_, static_cast<cairo_surface_t*>(BitmapSurface(*bitmap.data())), bitmap.Width(), bitmap.Height(), r,
                Fit::Fill);
}

// Keeps what a paint callback draws. A bitmap's pixels are held as they are now: a shared
// bitmap that another window updates later does not change this frame.
class RecordingPainter : public Painter {
 public:
  RecordingPainter(PaintRecord& out, const ResolvedText& base, float scale) : out_(out), base_(base), scale_(scale) {}
  float Scale() const override { return scale_; }
  void FillRoundedRect(Rect r, Radii radii, Color c) override {
    PaintRecord::Command& k = Add(PaintRecord::kRect);
    k.r = r;
    k.radii = radii;
    k.c = c;
  }
  void FillPath(const std::vector<Point>& points, Color c) override {
    PaintRecord::Command& k = Add(PaintRecord::kPath);
    k.points = points;
    k.c = c;
  }
  void StrokePath(const std::vector<Point>& points, bool closed, float width, Color c, float trim) override {
    PaintRecord::Command& k = Add(PaintRecord::kStroke);
    k.points = points;
    k.closed = closed;
    k.width = width;
    k.c = c;
    k.trim = trim;
  }
  // Measures for real during recording, since a callback may place its drawing by the result.
  Size MeasureText(std::string_view text, const TextStyle& style) override {
    TextStyle st = style;
    if (st.family.empty()) st.family = base_.family;
    return MeasureTextRaw(text, st);
  }
  void DrawText(std::string_view text, Point at, const TextStyle& style, Color c) override {
    PaintRecord::Command& k = Add(PaintRecord::kText);
    k.text = std::string(text);
    k.r = {at.x, at.y, 0, 0};
    k.style = style;
    k.c = c;
  }
  void DrawBitmap(const Bitmap& bitmap, Rect r) override {
    if (bitmap.empty()) return;
    PaintRecord::Command& k = Add(PaintRecord::kBitmap);
    k.bitmap = bitmap;
    k.r = r;
    k.version = bitmap.data()->version;
    // The extra reference keeps the surface alive for as long as the record, which releases it.
    if (auto* surf = static_cast<cairo_surface_t*>(BitmapSurface(*bitmap.data()))) k.pixels = cairo_surface_reference(surf);
  }

 private:
  // The reference returned is valid until the next Add, which may move the vector's storage.
  PaintRecord::Command& Add(PaintRecord::Kind kind) {
    out_.commands.emplace_back();
    out_.commands.back().kind = kind;
    return out_.commands.back();
  }
  PaintRecord& out_;
  ResolvedText base_;
  float scale_;
};

// Carries out the commands in the order they were recorded, so later ones cover earlier ones as in
// the callback. Bitmaps bypass the painter: it would ask the bitmap for its present surface, while
// the record draws the pixels it holds.
void Replay(const PaintRecord& record, CairoPainter& painter, cairo_t* cr) {
  for (const PaintRecord::Command& k : record.commands) {
    switch (k.kind) {
      case PaintRecord::kRect: painter.FillRoundedRect(k.r, k.radii, k.c); break;
      case PaintRecord::kPath: painter.FillPath(k.points, k.c); break;
      case PaintRecord::kStroke: painter.StrokePath(k.points, k.closed, k.width, k.c, k.trim); break;
      case PaintRecord::kText: painter.DrawText(k.text, {k.r.x, k.r.y}, k.style, k.c); break;
      case PaintRecord::kBitmap:
        DrawSurfaceIn(cr, k.pixels, k.bitmap.Width(), k.bitmap.Height(), k.r, Fit::Fill);
        break;
    }
  }
}

// FNV-1a over the bytes of what is drawn.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <typename T>
  void Add(const T& v) {
    // Values are hashed as raw bytes. A type that owns memory, such as a string or a vector, would
    // add its pointers instead of its contents, so it fails to compile here and needs its own
    // overload.
    static_assert(std::is_trivially_copyable_v<T>);
    Bytes(&v, sizeof v);
  }
  // The length goes first, so that "ab" then "c" differs from "a" then "bc".
  void Add(std::string_view s) {
    Add(s.size());
    Bytes(s.data(), s.size());
  }
  void Add(const std::string& s) { Add(std::string_view(s)); }
  void Add(Color c) { Add(std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a); }
  void Add(Rect r) { Add(std::array<float, 4>{r.x, r.y, r.w, r.h}); }
  void Add(Radii r) { Add(std::array<float, 4>{r.top_left, r.top_right, r.bottom_right, r.bottom_left}); }
  void Add(Point p) { Add(std::array<float, 2>{p.x, p.y}); }
  // Whether there is a colour goes in first, so that none differs from transparent black.
  void Add(const std::optional<Color>& c) {
    Add(c.has_value());
    if (c) Add(*c);
  }
  void Add(const TextStyle& t) {
    Add(t.family);
    Add(t.size);
    Add(t.weight);
    Add(t.features.size());
    for (const auto& f : t.features) Add(f);
  }
};

// Written as a negation so that a NaN side counts as empty too.
bool Empty(Rect r) { return !(r.w > 0 && r.h > 0); }

// An empty side is ignored, so a sum may start from `{}` without pulling the point 0, 0 into the
// result.
Rect Union(Rect a, Rect b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const float x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Rectangles that merely touch along an edge share nothing and give the empty `{}`.
Rect Intersection(Rect a, Rect b) {
  const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// The box around a rectangle carried through a transform.
Rect Transformed(const cairo_matrix_t& m, Rect r) {
  if (Empty(r)) return {};
  // All four corners are carried over, as a transform may swap which of them is outermost.
  double xs[4] = {r.x, r.x + r.w, r.x, r.x + r.w}, ys[4] = {r.y, r.y, r.y + r.h, r.y + r.h};
  double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
    x0 = std::min(x0, xs[i]);
    y0 = std::min(y0, ys[i]);
    x1 = std::max(x1, xs[i]);
    y1 = std::max(y1, ys[i]);
  }
  return {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0), static_cast<float>(y1 - y0)};
}

// Stands for no limit on an axis; the 1e5 and 2e5 in the clip rectangles of Draw are the same
// bounds.
constexpr float kFar = 1e5f;
constexpr Rect kEverywhere{-kFar, -kFar, 2 * kFar, 2 * kFar};

struct Painting {
  // Just read while painting; everything Draw needs was prepared by layout and Appearance.
  const Surface::Impl& s;
  cairo_t* cr;
  float scale;
  // What the paint may change, in window points: what lies wholly outside it is not drawn.
  Rect clip;
  // Whether the nodes' ink is known for this scale, so that they can be left out.
  bool cull = false;

  // True when `ink` misses the clip and the node may be skipped. The test of `inked` is made per
  // node: a node not appraised at this scale has no valid box and has to be drawn.
  bool Outside(const Node& n, const Rect& ink) const {
    return cull && n.inked == scale && (Empty(ink) || Empty(Intersection(ink, clip)));
  }

  // Paints from back to front: drop shadows, fill, inner shadows, border. OwnInk must cover
  // whatever is added here, or the area would go missing from the damage.
  void Decorate(const Node& n) {
    const Rect box = n.box;
    const bool has_shape = box.w > 0 && box.h > 0;
    if (!has_shape) return;
    // Drop shadows, outside the element only.
    for (const Shadow& sh : n.shadows) {
      if (sh.inset || sh.color.a == 0) continue;
      // The shadow's shape is the box moved by the offset and grown by the spread, with its
      // corners grown alike.
      Rect shape = Inflate({box.x + sh.x, box.y + sh.y, box.w, box.h}, sh.spread);
      Radii radii = Grow(n.radii, sh.spread);
      cairo_save(cr);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      // A huge rectangle plus the box under the even-odd rule leaves everything but the box as the
      // clip. Without it the shadow would show through a translucent background.
      cairo_rectangle(cr, -1e5, -1e5, 2e5, 2e5);
      RoundedPath(cr, box, n.radii);
      cairo_clip(cr);
      // The rule is part of the saved state and would otherwise apply to the shadow's own fill as
      // well.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      if (sh.blur <= 0) {
        RoundedPath(cr, shape, radii);
        SetColor(cr, sh.color);
        cairo_fill(cr);
      } else {
        BlurredShape(cr, shape, radii, sh.blur, sh.color, false, {}, scale);
      }
      cairo_restore(cr);
    }
    // Fill.
    if (!n.gradient.empty()) {
      const double th = n.gradient_degrees * M_PI / 180;
      // 0 degrees points up, 90 right and 180 down, because y grows downwards: at 180 the
      // direction is (0, 1), from top to bottom.
      const double dx = std::sin(th), dy = -std::cos(th);
      // The length of the gradient line that lets the end colours reach the corners: a 100 by 40
      // box takes 100 at 90 degrees, 40 at 180 and about 99 at 45.
      const double len = std::abs(box.w * dx) + std::abs(box.h * dy);
      const double cx = box.x + box.w / 2.0, cy = box.y + box.h / 2.0;
      cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * len / 2, cy - dy * len / 2, cx + dx * len / 2, cy + dy * len / 2);
      for (const auto& stop : n.gradient) {
        cairo_pattern_add_color_stop_rgba(p, stop.at, stop.color.r / 255.0, stop.color.g / 255.0, stop.color.b / 255.0,
                                          stop.color.a / 255.0);
      }
      RoundedPath(cr, box, n.radii);
      cairo_set_source(cr, p);
      cairo_fill(cr);
      cairo_pattern_destroy(p);
    } else if (n.background && n.background->a > 0) {
      RoundedPath(cr, box, n.radii);
      SetColor(cr, *n.background);
      cairo_fill(cr);
    }
    // Inner shadows, inside the element only.
    for (const Shadow& sh : n.shadows) {
      if (!sh.inset || sh.color.a == 0) continue;
      cairo_save(cr);
      RoundedPath(cr, box, n.radii);
      cairo_clip(cr);
      // An inner shadow is all that lies outside this hole. An offset of y = 4 without spread
      // moves the hole 4 down and leaves a strip 4 high along the top edge; a positive spread
      // shrinks the hole and thickens the shadow all round.
      Rect hole = Inflate({box.x + sh.x, box.y + sh.y, box.w, box.h}, -sh.spread);
      Radii radii = Grow(n.radii, -sh.spread);
      if (sh.blur <= 0) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        // The part of the hole that sticks out past this rectangle is filled too under the
        // even-odd rule, but the clip to the box hides it.
        cairo_rectangle(cr, box.x - 1, box.y - 1, box.w + 2, box.h + 2);
        RoundedPath(cr, hole, radii);
        SetColor(cr, sh.color);
        cairo_fill(cr);
      } else {
        BlurredShape(cr, hole, radii, sh.blur, sh.color, true, Inflate(box, sh.blur), scale);
      }
      cairo_restore(cr);
    }
    // Border.
    if (n.border_width > 0 && n.border_color.a > 0) {
      const float bw = n.border_width;
      // Cairo centres a stroke on its path, so the path runs half the width inside the box and the
      // border stays within it: a border of 2 on a radius of 8 follows a path 1 further in with a
      // radius of 7.
      RoundedPath(cr, Inflate(box, -bw / 2), Grow(n.radii, -bw / 2));
      cairo_set_line_width(cr, bw);
      if (n.border_dashed) {
        const double dash[] = {3.0 * bw, 2.0 * bw};
        cairo_set_dash(cr, dash, 2, 0);
      }
      SetColor(cr, n.border_color);
      cairo_stroke(cr);
      // The focus ring in Draw is stroked later in the same cairo state and would come out dashed.
      cairo_set_dash(cr, nullptr, 0, 0);
    }
  }

  void Content(const Node& n) {
    const Rect in{n.box.x + n.padding.left, n.box.y + n.padding.top, n.box.w - n.padding.left - n.padding.right,
                  n.box.h - n.padding.top - n.padding.bottom};
    if (n.kind == kText && n.layout) {
      auto* layout = static_cast<PangoLayout*>(n.layout);
      Color c = n.style.color;
      if (n.text.empty() && !n.placeholder.empty()) c = s.theme.muted_text;
      if (n.editable && n.sel_to > n.sel_from) {
        // The selection is filled before the text so that the glyphs stay on top. Pango takes byte
        // indices and answers in its own units, PANGO_SCALE to a point, relative to the layout's
        // corner.
        PangoRectangle a, b;
        pango_layout_index_to_pos(layout, static_cast<int>(n.sel_from), &a);
        pango_layout_index_to_pos(layout, static_cast<int>(n.sel_to), &b);
        const double sc = PANGO_SCALE;
        // Ends on the same line give one rectangle between them; otherwise one block as wide as
        // the content box runs from the top of the first line to the bottom of the last.
        if (a.y == b.y) {
          cairo_rectangle(cr, in.x + a.x / sc, in.y + a.y / sc, (b.x - a.x) / sc, a.height / sc);
        } else {
          cairo_rectangle(cr, in.x, in.y + a.y / sc, in.w, (b.y + b.height - a.y) / sc);
        }
        SetColor(cr, s.theme.selection);
        cairo_fill(cr);
      }
      SetColor(cr, c);
      // A clipped text shows only what fits its content box: longer text is cut at the box, not
      // drawn over whatever lies below or beside it.
      const bool cut = !n.editable && (n.clip_x || n.clip_y);
      if (cut) {
        cairo_save(cr);
        // The axis that is not clipped gets bounds far out. A padding wider than the box makes the
        // content size negative, which is taken as 0 and shows no text.
        cairo_rectangle(cr, n.clip_x ? in.x : -1e5, n.clip_y ? in.y : -1e5, n.clip_x ? std::max(0.0f, in.w) : 2e5,
                        n.clip_y ? std::max(0.0f, in.h) : 2e5);
        cairo_clip(cr);
      }
      cairo_move_to(cr, in.x, in.y);
      pango_cairo_show_layout(cr, layout);
      if (cut) cairo_restore(cr);
      if (n.editable && n.pre_to > n.pre_from) {
        // The composition is underlined, character by character so that it may wrap.
        const char* text = pango_layout_get_text(layout);
        const std::size_t len = std::strlen(text);
        for (std::size_t i = n.pre_from; i < n.pre_to && i < len;) {
          PangoRectangle pos;
          pango_layout_index_to_pos(layout, static_cast<int>(i), &pos);
          const double sc = PANGO_SCALE;
          // Pango reports a negative width for a character that runs right to left, with x at its
          // right edge; the sum is then the left edge.
          const double x0 = pos.width < 0 ? (pos.x + pos.width) / sc : pos.x / sc;
          cairo_rectangle(cr, in.x + x0, in.y + (pos.y + pos.height) / sc - 1, std::abs(pos.width) / sc, 1);
          // Steps by whole UTF-8 characters, so that the next index does not fall inside one.
          i = static_cast<std::size_t>(g_utf8_next_char(text + i) - text);
        }
        SetColor(cr, c);
        cairo_fill(cr);
      }
      if (n.editable && s.focus == n.id && n.caret >= 0) {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout, static_cast<int>(n.caret), &pos);
        const double x = in.x + pos.x / static_cast<double>(PANGO_SCALE);
        const double y = in.y + pos.y / static_cast<double>(PANGO_SCALE);
        // At least 1 point high, so a layout that reports no height still shows a caret.
        cairo_rectangle(cr, x, y, 1, std::max(1.0, pos.height / static_cast<double>(PANGO_SCALE)));
        SetColor(cr, n.style.color);
        cairo_fill(cr);
      }
    } else if (n.kind == kIcon && !n.svg.empty()) {
      DrawSvg(cr, *n.svg.data(), in, n.style.color);
    } else if (n.kind == kImage && !n.bitmap.empty()) {
      DrawSurfaceIn(cr, static_cast<cairo_surface_t*>(BitmapSurface(*n.bitmap.data())), n.bitmap.Width(),
                    n.bitmap.Height(), in, n.fit);
    }
    if (n.paint) {
      // The callback draws relative to the box's corner. The restore below also drops what it set
      // on the way, such as the round line ends of StrokePath.
      cairo_save(cr);
      cairo_translate(cr, n.box.x, n.box.y);
      CairoPainter painter(cr, n.style, scale);
      // The record that Appearance made is replayed, so what is drawn is what the digest and the
      // damage were based on. Without a record for this scale the callback runs directly.
      if (n.record && n.record->scale == scale) {
        Replay(*n.record, painter, cr);
      } else {
        n.paint(painter, {n.box.w, n.box.h});
      }
      cairo_restore(cr);
    }
  }

  void Draw(const Node& n) {
    // Nothing in the subtree touches the clip, so all of it is left out. The node's own part is
    // tested apart, because children may be visible where their parent is not.
    if (Outside(n, n.reach)) return;
    const bool own = !Outside(n, n.ink);
    // The node's own pose and its enter or exit transition combine: offsets add, scales and
    // opacities multiply. Visit repeats this sum and the transform below, and the two have to stay
    // alike or the ink boxes will not match the drawing.
    Pose pose = n.pose;
    pose.dx += n.tpose.dx;
    pose.dy += n.tpose.dy;
    pose.scale *= n.tpose.scale;
    pose.opacity *= n.tpose.opacity;
    const float opacity = std::clamp(n.opacity * pose.opacity, 0.0f, 1.0f);
    if (opacity <= 0) return;
    cairo_save(cr);
    if (pose.dx != 0 || pose.dy != 0 || pose.scale != 1) {
      const double cx = n.box.x + n.box.w / 2.0, cy = n.box.y + n.box.h / 2.0;
      // Scales about the centre of the box, so a growing element spreads evenly to all sides; the
      // offset itself is not scaled.
      cairo_translate(cr, cx + pose.dx, cy + pose.dy);
      cairo_scale(cr, pose.scale, pose.scale);
      cairo_translate(cr, -cx, -cy);
    }
    const bool group = opacity < 1;
    // A translucent subtree is drawn into a layer of its own and blended once. Fading each part by
    // itself would let a label's background show through the label.
    if (group) cairo_push_group(cr);
    if (own) {
      Decorate(n);
      Content(n);
    }
    // This clip is for the children alone: the node's shadows and border are already drawn, and
    // the scroll bar and focus ring follow after it is lifted.
    const bool clips = n.clip_x || n.clip_y || n.scrolls;
    if (clips) {
      cairo_save(cr);
      if (n.clip_x && n.clip_y) {
        // With both axes clipped, children are also cut along the rounded corners.
        RoundedPath(cr, n.box, n.radii);
      } else if (n.clip_x) {
        cairo_rectangle(cr, n.box.x, -1e5, n.box.w, 2e5);
      } else {
        cairo_rectangle(cr, -1e5, n.box.y, 2e5, n.box.h);
      }
      cairo_clip(cr);
    }
    for (const auto& c : n.children) Draw(*c);
    if (clips) cairo_restore(cr);
    // A bar for content that scrolls only a few points would fill its whole track and say
    // nothing; the wheel still moves such content.
    constexpr float kQuietOverflow = 24;
    if (own && n.scrolls && n.content_extent > n.box.h + kQuietOverflow) {
      const float track = n.box.h;
      // The thumb takes the visible share of the track, 25 for a box of 100 showing content of
      // 400, but at least 16 so that it stays visible.
      const float thumb = std::max(16.0f, track * n.box.h / n.content_extent);
      // Looked up with find because the state is const here and a missing entry simply means an
      // offset of 0.
      auto st = s.states.find(n.id);
      const float off = st == s.states.end() ? 0 : st->second.scroll;
      // Maps the scroll range to the track's free part: in that example an offset of 300, the end,
      // puts the thumb 75 down, flush with the bottom.
      const float y = n.box.y + (track - thumb) * off / std::max(1.0f, n.content_extent - n.box.h);
      const float w = s.theme.scrollbar_width;
      RoundedPath(cr, {n.box.x + n.box.w - w - 2, y, w, thumb}, Radii(w / 2));
      SetColor(cr, s.theme.scrollbar);
      cairo_fill(cr);
    }
    if (own && n.focusable && s.focus == n.id && s.focus_visible) {
      const float ring = s.theme.focus_ring_width, off = s.theme.focus_ring_offset;
      // The stroke's middle lies half the ring beyond the offset, so the gap to the box is exactly
      // the offset and the outer edge is at offset plus width, the amount OwnInk adds.
      RoundedPath(cr, Inflate(n.box, off + ring / 2), Grow(n.radii, off + ring / 2));
      cairo_set_line_width(cr, ring);
      SetColor(cr, s.theme.focus);
      cairo_stroke(cr);
    }
    if (group) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
  }
};

}  // namespace

void PaintTree(const Surface::Impl& s, void* cairo, float scale) {
  auto* cr = static_cast<cairo_t*>(cairo);
  if (!s.tree) return;
  cairo_save(cr);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Read before scaling, while the context still measures in pixels, and turned into points below
  // to compare with the nodes' ink.
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  cairo_scale(cr, scale, scale);
  const Rect clip{static_cast<float>(x0 / scale), static_cast<float>(y0 / scale), static_cast<float>((x1 - x0) / scale),
                  static_cast<float>((y1 - y0) / scale)};
  // Nodes are left out only when the last Appearance was for this scale; otherwise everything is
  // drawn.
  Painting p{s, cr, scale, clip, s.tree->inked == scale && s.looks_scale == scale};
  p.Draw(*s.tree);
  // Overlays come after the tree and in order, so the later ones lie on top.
  for (const auto& o : s.overlays) p.Draw(*o);
  cairo_restore(cr);
}

namespace {

// What a node is drawn inside: the transform from its space to the window, the clip over it
// (in window points) and a digest of both and of the translucent groups it is drawn in.
struct Context {
  cairo_matrix_t m;
  Rect clip = kEverywhere;
  std::uint64_t h = 0;
};

// Everything Painting reads of a node and of its subtree, in drawing order; and for each node
// a digest of its own drawing in its context and the box that drawing covers.
struct Appraisal {
  // Not const: Visit writes each node's ink, reach and record and fills `s.looks`.
  Surface::Impl& s;
  float scale;
  // Runs over the entire frame, while each node's own digest is kept apart for its entry in
  // `looks`.
  Digest d;

  // The node's own drawing in its own space (before its pose): decoration, content, paint
  // callback, scroll bar and focus ring.
  Rect OwnInk(const Node& n) const {
    const Rect box = n.box;
    Rect ink;
    const bool has_shape = box.w > 0 && box.h > 0;
    if (has_shape) {
      for (const Shadow& sh : n.shadows) {
        if (sh.color.a == 0) continue;
        // Both kinds of shadow count the box itself; a drop shadow adds its moved and grown shape,
        // and a blurred one its pad as well.
        ink = Union(ink, box);
        if (sh.inset) continue;
        const Rect shape = Inflate({box.x + sh.x, box.y + sh.y, box.w, box.h}, sh.spread);
        ink = Union(ink, sh.blur > 0 ? Inflate(shape, BlurPad(sh.blur, scale)) : shape);
      }
      // Inputs count their whole box for the selection and caret, scroll areas for the bar.
      if (!n.gradient.empty() || (n.background && n.background->a > 0) ||
          (n.border_width > 0 && n.border_color.a > 0) || n.editable || n.scrolls) {
        ink = Union(ink, box);
      }
    }
    const Rect in{box.x + n.padding.left, box.y + n.padding.top, box.w - n.padding.left - n.padding.right,
                  box.h - n.padding.top - n.padding.bottom};
    if (n.kind == kText && n.layout) {
      PangoRectangle glyphs, logical;
      pango_layout_get_extents(static_cast<PangoLayout*>(n.layout), &glyphs, &logical);
      const float u = PANGO_SCALE;
      // The glyphs may reach past their line boxes, and a text of spaces has line boxes but no
      // glyphs, so both count.
      for (const PangoRectangle& r : {glyphs, logical}) {
        ink = Union(ink, {in.x + r.x / u, in.y + r.y / u, r.width / u, r.height / u});
      }
    } else if ((n.kind == kIcon && !n.svg.empty()) || (n.kind == kImage && !n.bitmap.empty())) {
      ink = Union(ink, in);
    }
    if (n.record) {
      for (const PaintRecord::Command& k : n.record->commands) {
        Rect r;
        switch (k.kind) {
          case PaintRecord::kRect:
          case PaintRecord::kBitmap: r = k.r; break;
          case PaintRecord::kPath:
          case PaintRecord::kStroke: {
            if (k.points.empty()) break;
            float x0 = k.points[0].x, y0 = k.points[0].y, x1 = x0, y1 = y0;
            for (Point q : k.points) {
              x0 = std::min(x0, q.x);
              y0 = std::min(y0, q.y);
              x1 = std::max(x1, q.x);
              y1 = std::max(y1, q.y);
            }
            // Half the line's width to each side and 1 more: a stroke of width 4 adds 3.
            const float half = k.kind == PaintRecord::kStroke ? k.width / 2 + 1 : 0;
            // A perfectly flat outline has no height and would be dropped by Union as empty; 0.01
            // keeps it even where `half` is 0.
            r = Inflate({x0, y0, std::max(x1 - x0, 0.01f), std::max(y1 - y0, 0.01f)}, half);
            break;
          }
          case PaintRecord::kText: {
            TextStyle st = k.style;
            if (st.family.empty()) st.family = n.style.family;
            const Size size = MeasureTextRaw(k.text, st);
            // Glyphs may reach past their advance (italics, marks): a margin of a fifth of the size.
            r = Inflate({k.r.x, k.r.y, size.w, size.h}, st.size / 5 + 1);
            break;
          }
        }
        // Commands are relative to the box's corner, as the callback sees them.
        ink = Union(ink, {box.x + r.x, box.y + r.y, r.w, r.h});
      }
    }
    if (n.focusable && s.focus == n.id && s.focus_visible && has_shape) {
      ink = Union(ink, Inflate(box, s.theme.focus_ring_offset + s.theme.focus_ring_width));
    }
    return ink;
  }

  // Must read everything that Painting uses for this node; a property missing from `own` could
  // change without the area being repainted. `parent` and `index` are included so that changing
  // the order of siblings, and with it what covers what, counts as a change.
  void Visit(Node& n, const Context& ctx, std::uint64_t parent, std::size_t index) {
    n.ink = n.reach = {};
    n.inked = scale;
    Digest own;
    own.Add(ctx.h);
    own.Add(parent);
    own.Add(index);
    Pose pose = n.pose;
    pose.dx += n.tpose.dx;
    pose.dy += n.tpose.dy;
    pose.scale *= n.tpose.scale;
    pose.opacity *= n.tpose.opacity;
    const float opacity = std::clamp(n.opacity * pose.opacity, 0.0f, 1.0f);
    d.Add(std::uint8_t{'('});
    d.Add(opacity);
    // An invisible node keeps an empty ink and reach and gets no entry in `looks`, and neither do
    // its descendants. When something has just faded out, TakeDamage thus finds it gone and
    // repaints its old place.
    if (opacity <= 0) return;
    cairo_matrix_t m = ctx.m;
    if (pose.dx != 0 || pose.dy != 0 || pose.scale != 1) {
      const double cx = n.box.x + n.box.w / 2.0, cy = n.box.y + n.box.h / 2.0;
      cairo_matrix_t p;
      cairo_matrix_init_translate(&p, cx + pose.dx, cy + pose.dy);
      cairo_matrix_scale(&p, pose.scale, pose.scale);
      cairo_matrix_translate(&p, -cx, -cy);
      // Cairo applies the first matrix first: the node's pose, then everything above it.
      cairo_matrix_multiply(&m, &p, &ctx.m);
    }
    own.Add(std::array<double, 6>{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0});
    own.Add(opacity);
    own.Add(n.box);
    own.Add(n.radii);
    own.Add(n.shadows.size());
    for (const Shadow& sh : n.shadows) {
      own.Add(std::array<float, 4>{sh.x, sh.y, sh.blur, sh.spread});
      own.Add(sh.color);
      own.Add(sh.inset);
    }
    own.Add(n.gradient_degrees);
    own.Add(n.gradient.size());
    for (const GradientStop& g : n.gradient) {
      own.Add(g.at);
      own.Add(g.color);
    }
    own.Add(n.background);
    own.Add(n.border_width);
    own.Add(n.border_color);
    own.Add(n.border_dashed);
    own.Add(n.padding);
    own.Add(static_cast<int>(n.kind));
    if (n.kind == kText) {
      own.Add(n.text);
      own.Add(n.spans.size());
      for (const auto& sp : n.spans) {
        own.Add(sp.text);
        own.Add(sp.color);
      }
      const ResolvedText& st = n.style;
      own.Add(st.color);
      own.Add(st.size);
      own.Add(st.weight);
      own.Add(st.family);
      own.Add(st.features.size());
      for (const auto& f : st.features) own.Add(f);
      own.Add(st.single_line);
      own.Add(st.line_height);
      own.Add(static_cast<int>(st.align));
      own.Add(n.placeholder);
      own.Add(n.editable);
      own.Add(n.password);
      own.Add(std::array<bool, 2>{n.clip_x, n.clip_y});
      // The caret and focus count for inputs alone, so moving the focus does not repaint plain
      // text.
      if (n.editable) {
        own.Add(std::array<std::size_t, 4>{n.sel_from, n.sel_to, n.pre_from, n.pre_to});
        own.Add(n.caret);
        own.Add(s.focus == n.id);
      }
    }
    if (n.kind == kIcon) {
      // Compared by the address of its data and not by the drawing itself.
      own.Add(static_cast<const void*>(n.svg.data().get()));
      own.Add(n.style.color);
    }
    if (n.kind == kImage) {
      own.Add(static_cast<const void*>(n.bitmap.data().get()));
      // The address alone would not show a change made in the same bitmap; the version goes in
      // with it.
      own.Add(n.bitmap.empty() ? std::uint64_t{0} : n.bitmap.data()->version);
      own.Add(static_cast<int>(n.fit));
    }
    // Lets go of the last record and its pixels. The callback then runs once per Appearance, into
    // a recording, as that is how its drawing can enter the digest; Content replays the result.
    n.record.reset();
    if (n.paint) {
      auto record = std::make_shared<PaintRecord>();
      record->scale = scale;
      RecordingPainter painter(*record, n.style, scale);
      n.paint(painter, {n.box.w, n.box.h});
      own.Add(record->commands.size());
      for (const PaintRecord::Command& k : record->commands) {
        own.Add(static_cast<int>(k.kind));
        own.Add(k.r);
        own.Add(k.radii);
        own.Add(k.c);
        own.Add(k.points.size());
        for (Point q : k.points) own.Add(q);
        own.Add(k.closed);
        own.Add(std::array<float, 2>{k.width, k.trim});
        own.Add(k.text);
        own.Add(k.style);
        own.Add(static_cast<const void*>(k.pixels));
        own.Add(k.version);
      }
      n.record = std::move(record);
    }
    own.Add(std::array<bool, 3>{n.clip_x, n.clip_y, n.scrolls});
    if (n.scrolls) {
      // These decide the size and place of the scroll bar's thumb.
      own.Add(n.content_extent);
      auto st = s.states.find(n.id);
      own.Add(st == s.states.end() ? 0.0f : st->second.scroll);
    }
    own.Add(n.focusable && s.focus == n.id && s.focus_visible);
    d.Add(own.h);

    // Cut by the clips above the node but not by its own, which in Draw applies to the children
    // alone.
    n.ink = Intersection(Transformed(m, OwnInk(n)), ctx.clip);
    if (!Empty(n.ink)) {
      auto [it, added] = s.looks.try_emplace(n.id, Surface::Impl::Look{own.h, n.ink});
      // If an id is met again in the same frame, its entry gathers both drawings: the digests are
      // mixed and the box covers the two.
      if (!added) it->second = {it->second.digest * 31 + own.h, Union(it->second.ink, n.ink)};
    }

    Context inner;
    inner.m = m;
    inner.clip = ctx.clip;
    if (n.clip_x || n.clip_y || n.scrolls) {
      Rect c = n.box;
      // Follows the same cases as the clip in Draw. Rounded corners are taken as square, which
      // leaves the box a little too large and not too small.
      if (!(n.clip_x && n.clip_y)) {
        c = n.clip_x ? Rect{n.box.x, -kFar, n.box.w, 2 * kFar} : Rect{-kFar, n.box.y, 2 * kFar, n.box.h};
      }
      inner.clip = Intersection(Transformed(m, c), ctx.clip);
    }
    // Built on the digest from above, so a change of transform, clip or opacity on an ancestor
    // changes the digest of every descendant visited below it.
    Digest h;
    h.Add(ctx.h);
    h.Add(std::array<double, 6>{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0});
    h.Add(opacity < 1 ? opacity : 1.0f);
    h.Add(inner.clip);
    inner.h = h.h;
    n.reach = n.ink;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      Node& c = *n.children[i];
      Visit(c, inner, n.id, i);
      // With nothing visible below it either, the reach stays empty and Draw drops the whole
      // subtree.
      n.reach = Union(n.reach, c.reach);
    }
    d.Add(std::uint8_t{')'});
  }
};

}  // namespace

std::uint64_t Appearance(Surface::Impl& s, float scale) {
  Appraisal a{s, scale, {}};
  a.d.Add(scale);
  a.d.Add(s.size.w);
  a.d.Add(s.size.h);
  const ui::Theme& t = s.theme;
  // Painting reads these theme values directly and not from a node. As part of the base digest, a
  // change in one makes TakeDamage return the whole window.
  for (Color c : {t.muted_text, t.selection, t.scrollbar, t.focus}) a.d.Add(c);
  a.d.Add(std::array<float, 3>{t.scrollbar_width, t.focus_ring_width, t.focus_ring_offset});
  s.looks.clear();
  // Taken before a node is visited, so it stands for size, scale and theme alone.
  s.looks_base = a.d.h;
  s.looks_scale = scale;
  if (!s.tree) return a.d.h;
  Context root;
  cairo_matrix_init_identity(&root.m);
  a.Visit(*s.tree, root, 0, 0);
  // Overlays start from the root's context, so transforms and clips in the tree do not touch them.
  for (std::size_t i = 0; i < s.overlays.size(); ++i) a.Visit(*s.overlays[i], root, 1, i);
  return a.d.h;
}

// Returns, in pixels, what changed between the last Appearance and the one before the previous
// call, and makes the last one the new reference. A second call with no Appearance between
// therefore returns nothing. The rectangles may overlap.
std::vector<Rect> Surface::TakeDamage() {
  Impl& s = *impl_;
  const float scale = s.looks_scale;
  const Rect window{0, 0, std::ceil(s.size.w * scale), std::ceil(s.size.h * scale)};
  std::vector<Rect> out;
  // The first time, or after a change of size, scale or theme, single nodes are not compared.
  if (!s.shown_any || s.shown_base != s.looks_base) {
    if (!Empty(window)) out.push_back(window);
  } else {
    // In pixels, out to whole ones and one more for the antialiased edge.
    auto add = [&](Rect r) {
      if (Empty(r)) return;
      // At scale 1.5 a box from x = 10.2 to 15.2 spans pixels 15.3 to 22.8, which becomes 14 to
      // 24. The window then cuts off what lies outside it.
      const float x0 = std::floor(r.x * scale) - 1, y0 = std::floor(r.y * scale) - 1;
      const float x1 = std::ceil((r.x + r.w) * scale) + 1, y1 = std::ceil((r.y + r.h) * scale) + 1;
      const Rect px = Intersection({x0, y0, x1 - x0, y1 - y0}, window);
      if (!Empty(px)) out.push_back(px);
    };
    for (const auto& [id, look] : s.looks) {
      auto was = s.shown_looks.find(id);
      if (was == s.shown_looks.end()) {
        add(look.ink);
      } else if (was->second.digest != look.digest || !(was->second.ink == look.ink)) {
        // Both places are needed: the old one to wipe out what was there, the new one to draw it.
        add(was->second.ink);
        add(look.ink);
      }
    }
    for (const auto& [id, look] : s.shown_looks) {
      // An element that is gone, or no longer visible, leaves its old area to be repainted.
      if (!s.looks.count(id)) add(look.ink);
    }
  }
  s.shown_looks = s.looks;
  s.shown_base = s.looks_base;
  s.shown_any = true;
  return out;
}

PaintCounters PaintCountersNow() { return Blurs().Counters(); }

RgbaImage Surface::Render(float scale) const {
  const int w = static_cast<int>(std::ceil(impl_->size.w * scale));
  const int h = static_cast<int>(std::ceil(impl_->size.h * scale));
  // At least one pixel each way, so that a surface without size still gives a valid image.
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, w), std::max(1, h));
  cairo_t* cr = cairo_create(surf);
  Draw(cr, scale);
  cairo_destroy(cr);
  RgbaImage out = FromCairo(surf);
  cairo_surface_destroy(surf);
  return out;
}

}  // namespace tovami::platform::ui
