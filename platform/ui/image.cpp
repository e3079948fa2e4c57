// Bitmaps, bounded image decoders, SVG icons and font registration.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gif_lib.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "platform/ui/image_data.h"
#include "platform/ui/node.h"

namespace tovami::platform::ui {
namespace {

// The cap of the decoding running on this thread, read from each format's header before any
// pixel is decoded.
thread_local std::int64_t max_pixels = kMaxImagePixels;

support::Err TooLarge(std::int64_t w, std::int64_t h) {
  return support::NewError("image of " + std::to_string(w) + " x " + std::to_string(h) +
                           " pixels is larger than " + std::to_string(max_pixels) + " pixels");
}

// Refuses an empty image and one over the current cap. The arguments are 64-bit so that the
// product of two 31-bit sizes still fits: 70000 x 70000 is 4900000000, which a 32-bit product
// would wrap to a smaller number.
support::Err CheckSize(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return support::NewError("image has no pixels");
  if (w * h > max_pixels) return TooLarge(w, h);
  return nullptr;
}

support::Result<RgbaImage> DecodePng(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return tl::make_unexpected(support::NewError(std::string("png: ") + image.message));
  }
  // The header has been parsed by now but no pixel memory taken, so a refusal here costs little.
  // The read state libpng holds must be freed by hand on this path.
  if (auto err = CheckSize(image.width, image.height)) {
    png_image_free(&image);
    return tl::make_unexpected(err);
  }
  // Asks libpng to convert palette, grey and 16-bit files to 8-bit RGBA. It has to be set before
  // the resize below, because PNG_IMAGE_SIZE computes its result from this format.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return tl::make_unexpected(support::NewError("png: " + message));
  }
  return out;
}

// mgr must stay the first member: libjpeg only knows a pointer to it, and JpegExit casts that
// pointer back to the whole struct to reach the jump buffer and the message.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which would end the process. libjpeg does not
// expect this function to return, so it formats the message and jumps back to the setjmp in
// RunJpeg. Only fatal errors arrive here; warnings let decoding go on.
void JpegExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Carries input and results across RunJpeg. The string and the pixel vector live in DecodeJpeg's
// frame, which the jump does not unwind, so their destructors still run normally.
struct JpegJob {
  std::string_view bytes;
  RgbaImage* out;
  std::string error;
};

// Kept free of objects with destructors, since a decoder error jumps out of it.
bool RunJpeg(JpegJob* job) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegExit;
  err.message[0] = 0;
  // Returns 0 when first called and 1 when JpegExit jumps here. It has to come before the libjpeg
  // calls below, since a failure in them needs a filled jump buffer.
  if (setjmp(err.jump)) {
    job->error.assign(err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(job->bytes.data()),
               static_cast<unsigned long>(job->bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (static_cast<std::int64_t>(cinfo.image_width) * cinfo.image_height > max_pixels ||
      cinfo.image_width == 0 || cinfo.image_height == 0) {
    // DecodeJpeg compares against this exact text to choose its message, so the two strings must
    // change together.
    job->error.assign("too large");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Set after the header is read, which resets the output defaults, and before decompression
  // starts, which fixes them. This libjpeg-turbo colour space writes four bytes per pixel with an
  // opaque alpha, matching the buffer size below.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  job->out->width = static_cast<int>(cinfo.output_width);
  job->out->height = static_cast<int>(cinfo.output_height);
  job->out->pixels.resize(std::size_t(cinfo.output_width) * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh on
    // each pass. With a width of 10, scanline 3 starts at byte 3 * 10 * 4 = 120.
    JSAMPROW row = &job->out->pixels[std::size_t(cinfo.output_scanline) * cinfo.output_width * 4];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

support::Result<RgbaImage> DecodeJpeg(std::string_view bytes) {
  RgbaImage out;
  JpegJob job{bytes, &out, {}};
  if (!RunJpeg(&job)) {
    if (job.error == "too large") return tl::make_unexpected(support::NewError("jpeg: image too large"));
    return tl::make_unexpected(support::NewError("jpeg: " + job.error));
  }
  return out;
}

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

// Read callback that giflib calls in place of file access. A request beyond the end is cut to what
// is left, and giflib takes the short count as a failed read. With 10 bytes, at = 8 and n = 5, it
// copies 2 and returns 2.
int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// Gives a still picture: the first frame, placed on a transparent canvas of the full screen size.
support::Result<RgbaImage> DecodeGif(std::string_view bytes) {
  GifSource src{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &error);
  if (!gif) return tl::make_unexpected(support::NewError(std::string("gif: ") + GifErrorString(error)));
  // Closes the GIF on each return below. The frame and colour map used later point into memory
  // owned by gif, so this must not happen before the pixels are copied.
  struct Close {
    GifFileType* g;
    ~Close() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{gif};
  // DGifOpen has already read the screen size, so the cap is applied before DGifSlurp unpacks any
  // frame.
  if (auto err = CheckSize(gif->SWidth, gif->SHeight)) return tl::make_unexpected(err);
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    return tl::make_unexpected(support::NewError(std::string("gif: ") + GifErrorString(gif->Error)));
  }
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own colour map takes precedence over the shared one, and a GIF may have neither.
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return tl::make_unexpected(support::NewError("gif: no colour map"));
  GraphicsControlBlock gcb;
  // Set beforehand so that a frame without a graphics control block has no transparent index; the
  // constant is negative and matches no raster value.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);
  RgbaImage out;
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  out.pixels.assign(std::size_t(out.width) * out.height * 4, 0);
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      const int px = d.Left + x, py = d.Top + y;
      // A frame may lie partly outside the canvas. Its outside pixels are skipped, which keeps the
      // write below within out.pixels.
      if (px < 0 || py < 0 || px >= out.width || py >= out.height) continue;
      const int index = frame.RasterBits[y * d.Width + x];
      // Transparent pixels and indexes beyond the colour map leave the canvas at zero, that is,
      // fully transparent.
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      std::uint8_t* p = &out.pixels[(std::size_t(py) * out.width + px) * 4];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  return out;
}

support::Result<RgbaImage> DecodeWebp(std::string_view bytes) {
  int w = 0, h = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Reads only the header, so the size can be checked before the output buffer is allocated.
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return tl::make_unexpected(support::NewError("webp: not a WebP image"));
  if (auto err = CheckSize(w, h)) return tl::make_unexpected(err);
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t(w) * h * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 4)) {
    return tl::make_unexpected(support::NewError("webp: cannot decode"));
  }
  return out;
}

// Reads n bytes, at most 4, as a little-endian number, starting from the highest byte: 34 12 in
// hex gives 0x12, then 0x1234. The caller must make sure that at + n lies within b.
std::uint32_t Le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Uncompressed 24- and 32-bit BMPs, the forms copied images take.
support::Result<RgbaImage> DecodeBmp(std::string_view b) {
  auto bad = [](const std::string& why) { return tl::make_unexpected(support::NewError("bmp: " + why)); };
  // 54 bytes are the 14-byte file header plus the smallest accepted info header of 40. This one
  // check covers all the fixed-offset reads below.
  if (b.size() < 54) return bad("truncated header");
  const std::uint32_t offset = Le(b, 10, 4);
  const std::uint32_t header = Le(b, 14, 4);
  if (header < 40) return bad("unsupported header");
  const std::int32_t w = static_cast<std::int32_t>(Le(b, 18, 4));
  const std::int32_t hs = static_cast<std::int32_t>(Le(b, 22, 4));
  const std::uint32_t bpp = Le(b, 28, 2);
  const std::uint32_t compression = Le(b, 30, 4);
  // A negative height marks rows stored top to bottom. It is widened before negation because the
  // lowest 32-bit value has no positive counterpart in 32 bits.
  const std::int64_t h = hs < 0 ? -static_cast<std::int64_t>(hs) : hs;
  if (auto err = CheckSize(w, h)) return tl::make_unexpected(err);
  // This must stay ahead of the stride: a bit depth of 0 would give a stride of 0 and a division
  // by zero in the length check.
  if ((bpp != 24 && bpp != 32) || (compression != 0 && compression != 3)) return bad("unsupported pixel format");
  // BMP rows are padded to a multiple of 4 bytes. Three pixels at 24 bits take 9 bytes, and (9 +
  // 3) with the low two bits cleared gives 12.
  const std::size_t stride = (std::size_t(w) * bpp / 8 + 3) & ~std::size_t(3);
  // The offset is compared first so the subtraction cannot wrap, and dividing avoids multiplying
  // stride by height. With a stride of 12 and a height of 2, 23 remaining bytes hold 23 / 12 = 1
  // row and are refused.
  if (offset > b.size() || (b.size() - offset) / stride < static_cast<std::size_t>(h)) return bad("truncated pixels");
  RgbaImage out;
  out.width = w;
  out.height = static_cast<int>(h);
  out.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
  for (std::int64_t y = 0; y < h; ++y) {
    // Output rows run from the top. For a bottom-up file of height 2, output row 0 comes from
    // stored row 1.
    const std::size_t src_row = offset + stride * static_cast<std::size_t>(hs < 0 ? y : h - 1 - y);
    for (std::int32_t x = 0; x < w; ++x) {
      const auto* s = reinterpret_cast<const unsigned char*>(b.data() + src_row + std::size_t(x) * bpp / 8);
      std::uint8_t* d = &out.pixels[(std::size_t(y) * w + x) * 4];
      // The file stores blue, green, red, so the first and third bytes change places.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = bpp == 32 ? s[3] : 255;
    }
  }
  // Some 32-bit files leave the fourth byte at zero throughout. Taken as alpha it would hide the
  // whole picture, so such an image is made opaque; a single non-zero alpha keeps all values as
  // stored.
  if (bpp == 32) {
    bool any_alpha = false;
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) any_alpha = any_alpha || out.pixels[i] != 0;
    if (!any_alpha) {
      for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    }
  }
  return out;
}

}  // namespace

support::Result<RgbaImage> DecodeImage(std::string_view bytes, std::int64_t maxPixels) {
  // Sets the thread's cap for this call and restores the earlier one on every return. before is
  // initialised ahead of the constructor body, so it holds the old value. A caller can lower the
  // cap but not raise it above kMaxImagePixels.
  struct Cap {
    std::int64_t before = max_pixels;
    explicit Cap(std::int64_t cap) { max_pixels = std::min(cap, kMaxImagePixels); }
    ~Cap() { max_pixels = before; }
  } cap(maxPixels);
  // substr shortens its result at the end of the input, so input shorter than a signature simply
  // does not match.
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return DecodePng(bytes);
  if (starts("\xff\xd8\xff")) return DecodeJpeg(bytes);
  if (starts("GIF87a") || starts("GIF89a")) return DecodeGif(bytes);
  // RIFF is a container for other formats too, so the type at byte 8 decides. The length is tested
  // first because substr throws when its start is past the end.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return DecodeWebp(bytes);
  if (starts("BM")) return DecodeBmp(bytes);
  return tl::make_unexpected(support::NewError("unknown image format"));
}

// ---------------------------------------------------------------------------------------------
// Bitmaps

Bitmap::Data::~Data() {
  if (surface) cairo_surface_destroy(static_cast<cairo_surface_t*>(surface));
}

Bitmap Bitmap::FromRgba(RgbaImage image) {
  Bitmap b;
  b.data_ = std::make_shared<Data>();
  b.data_->image = std::move(image);
  b.data_->version = NextBitmapVersion();
  return b;
}

// Replaces the pixels inside the shared Data, so every holder of that Data sees the new image. An
// empty bitmap has none to share and gets a new one.
void Bitmap::Update(RgbaImage image) {
  if (!data_) {
    *this = FromRgba(std::move(image));
    return;
  }
  data_->image = std::move(image);
  // BitmapSurface prefers the premultiplied bytes and a cached surface to image, so both must go
  // or the old picture would still be drawn.
  data_->premultiplied.clear();
  data_->version = NextBitmapVersion();
  if (data_->surface) cairo_surface_destroy(static_cast<cairo_surface_t*>(data_->surface));
  data_->surface = nullptr;
}

Bitmap Bitmap::FromPremultiplied(int width, int height, std::vector<std::uint8_t> bgra) {
  Bitmap b;
  b.UpdatePremultiplied(width, height, std::move(bgra));
  return b;
}

void Bitmap::UpdatePremultiplied(int width, int height, std::vector<std::uint8_t> bgra) {
  if (!data_) data_ = std::make_shared<Data>();
  // The buffer must be exactly width * height * 4 bytes, 16 for 2 x 2. On a mismatch the size
  // becomes 0 x 0, and BitmapSurface then returns null before it reads the buffer.
  if (bgra.size() != std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0)) * 4) width = height = 0;
  // Only the size is kept in image; its pixels stay empty, since the colour data is in
  // premultiplied.
  data_->image = RgbaImage{width, height, {}};
  data_->premultiplied = std::move(bgra);
  data_->version = NextBitmapVersion();
  if (data_->surface) cairo_surface_destroy(static_cast<cairo_surface_t*>(data_->surface));
  data_->surface = nullptr;
}

int Bitmap::Width() const { return data_ ? data_->image.width : 0; }
int Bitmap::Height() const { return data_ ? data_->image.height : 0; }

// Hands out process-wide numbers starting at 1. Relaxed order is enough for uniqueness, but it
// does not make pixel writes visible to other threads.
std::uint64_t NextBitmapVersion() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Builds the cairo surface on first use and caches it in data, which keeps ownership: the caller
// must not destroy it, and an update of the bitmap releases it. Returns null for an image without
// pixels.
void* BitmapSurface(Bitmap::Data& data) {
  if (data.surface) return data.surface;
  const RgbaImage& img = data.image;
  if (img.width <= 0 || img.height <= 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  if (!data.premultiplied.empty()) {
    for (int y = 0; y < img.height; ++y) {
      // Copied row by row because cairo chooses the stride, which may be wider than the pixels of
      // a row.
      std::memcpy(dst + std::ptrdiff_t(y) * stride, &data.premultiplied[std::size_t(y) * img.width * 4],
                  std::size_t(img.width) * 4);
    }
    // The pixels were written behind cairo's back, so it has to be told before the surface is
    // used.
    cairo_surface_mark_dirty(s);
    data.surface = s;
    return s;
  }
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(dst + y * stride);
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
      const std::uint32_t a = p[3];
      // cairo expects colour already multiplied by alpha, and adding 127 rounds to nearest. For c
      // = 200 and a = 128, (25600 + 127) / 255 gives 100; with a = 255 the value is unchanged.
      auto pm = [&](std::uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
    }
  }
  cairo_surface_mark_dirty(s);
  data.surface = s;
  return s;
}

// Copies a 32-bit image surface into straight RGBA, the reverse of BitmapSurface's conversion. The
// surface stays with the caller.
RgbaImage FromCairo(void* surface) {
  auto* s = static_cast<cairo_surface_t*>(surface);
  // Finishes any pending drawing, so the bytes read below are up to date.
  cairo_surface_flush(s);
  RgbaImage out;
  out.width = cairo_image_surface_get_width(s);
  out.height = cairo_image_surface_get_height(s);
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  const unsigned char* src = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(src + y * stride);
    for (int x = 0; x < out.width; ++x) {
      const std::uint32_t v = row[x];
      const std::uint32_t a = v >> 24;
      std::uint8_t* d = &out.pixels[(std::size_t(y) * out.width + x) * 4];
      // Divides alpha back out with rounding. For c = 100 and a = 128, (25500 + 64) / 128 gives
      // 199, so a trip through premultiplied form can lose a little. Zero alpha yields 0 instead
      // of a division by zero, and the limit of 255 stops a colour larger than its alpha from
      // wrapping.
      auto un = [&](std::uint32_t c) { return a ? static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)) : 0; };
      d[0] = un((v >> 16) & 255);
      d[1] = un((v >> 8) & 255);
      d[2] = un(v & 255);
      d[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// SVG

Svg::Data::~Data() {
  // Each cached handle holds one reference, taken when DrawSvg parsed it for that colour.
  for (auto& [c, h] : by_colour) g_object_unref(static_cast<RsvgHandle*>(h));
}

namespace {

// Returns a handle the caller must unref, or null on failure. error may be null when the reason is
// not wanted.
RsvgHandle* ParseHandle(std::string_view bytes, std::string* error) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!h) {
    if (error) *error = err ? err->message : "cannot parse";
    if (err) g_error_free(err);
  }
  return h;
}

}  // namespace

support::Result<Svg> Svg::Parse(std::string_view bytes) {
  std::string error;
  RsvgHandle* h = ParseHandle(bytes, &error);
  if (!h) return tl::make_unexpected(support::NewError("svg: " + error));
  Svg svg;
  svg.data_ = std::make_shared<Data>();
  // The source text is kept because DrawSvg parses it again for each new colour; the handle made
  // here serves only for measuring and the trial drawing.
  svg.data_->bytes = std::string(bytes);
  gdouble w = 0, hgt = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt)) {
    RsvgRectangle ink, logical;
    // Without an intrinsic size in pixels, for instance with percentage sizes, the document is
    // measured as laid out in a 24 x 24 viewport. If that fails too, the size stays 0 x 0.
    RsvgRectangle viewport{0, 0, 24, 24};
    if (rsvg_handle_get_geometry_for_layer(h, nullptr, &viewport, &ink, &logical, nullptr)) {
      w = logical.width;
      hgt = logical.height;
    }
  }
  svg.data_->size = {static_cast<float>(w), static_cast<float>(hgt)};
  // Drawing needs the whole document; a broken one fails here rather than on screen.
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_t* cr = cairo_create(probe);
  GError* err = nullptr;
  RsvgRectangle vp{0, 0, 4, 4};
  const bool ok = rsvg_handle_render_document(h, cr, &vp, &err);
  cairo_destroy(cr);
  cairo_surface_destroy(probe);
  // Released before the result is looked at, so success and failure both free the handle.
  g_object_unref(h);
  if (!ok) {
    std::string message = err ? err->message : "cannot draw";
    if (err) g_error_free(err);
    return tl::make_unexpected(support::NewError("svg: " + message));
  }
  return svg;
}

Size Svg::Intrinsic() const { return data_ ? data_->size : Size{}; }

void DrawSvg(void* cairo, Svg::Data& data, Rect box, Color colour) {
  auto* cr = static_cast<cairo_t*>(cairo);
  // Alpha is left out of the key, so one parsed handle serves a colour at every opacity. Red 0x12,
  // green 0x34 and blue 0x56 give 0x123456.
  const std::uint32_t key = (std::uint32_t(colour.r) << 16) | (std::uint32_t(colour.g) << 8) | colour.b;
  RsvgHandle* h = nullptr;
  auto it = data.by_colour.find(key);
  if (it != data.by_colour.end()) {
    h = static_cast<RsvgHandle*>(it->second);
  } else {
    h = ParseHandle(data.bytes, nullptr);
    if (!h) return;
    char css[64];
    // Sets the CSS color property on the root, which parts painted with currentColor inherit.
    // Parts with a fixed colour of their own keep it.
    std::snprintf(css, sizeof css, "svg { color: #%02x%02x%02x; }", colour.r, colour.g, colour.b);
    rsvg_handle_set_stylesheet(h, reinterpret_cast<const guint8*>(css), std::strlen(css), nullptr);
    data.by_colour[key] = h;
  }
  // A translucent colour is drawn opaque into a group that is then painted once with the alpha.
  // Applying alpha to each shape would let overlapping shapes show through one another.
  const bool group = colour.a < 255;
  if (group) cairo_push_group(cr);
  RsvgRectangle vp{box.x, box.y, box.w, box.h};
  rsvg_handle_render_document(h, cr, &vp, nullptr);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, colour.a / 255.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Fonts

support::Err RegisterFontFile(const std::string& path, const std::string& family, const std::string& face_family) {
  // Works in a fixed order: load a rule that renames the faces, add the file, then check that the
  // new name is found. The rule applies while a file is scanned, so it has to be loaded before the
  // file is added.
  FcConfig* config = FcConfigGetCurrent();
  // Faces scanned from this file take the family name pages ask for.
  std::string rule =
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
      "<match target=\"scan\"><test name=\"file\"><string>";
  // The path becomes XML text, so markup characters are escaped: a&b.ttf is written as
  // a&amp;b.ttf.
  for (char c : path) {
    if (c == '<') rule += "&lt;";
    else if (c == '&') rule += "&amp;";
    else rule += c;
  }
  rule += "</string></test>";
  // Narrows the rule to faces that carry this family name, which matters for a file holding
  // several families. When empty, every face in the file is renamed.
  if (!face_family.empty()) {
    rule += "<test name=\"family\" compare=\"eq\"><string>";
    for (char c : face_family) {
      if (c == '<') rule += "&lt;";
      else if (c == '&') rule += "&amp;";
      else rule += c;
    }
    rule += "</string></test>";
  }
  rule += "<edit name=\"family\" mode=\"assign_replace\"><string>";
  for (char c : family) {
    if (c == '<') rule += "&lt;";
    else if (c == '&') rule += "&amp;";
    else rule += c;
  }
  rule += "</string></edit></match></fontconfig>";
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rule.c_str()), FcTrue)) {
    return support::NewError("fontconfig refused the family rule for " + path);
  }
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return support::NewError("fontconfig cannot add " + path);
  }
  // Adding the file can succeed although the rule matched no face, for example when face_family
  // differs. Listing by both family and file shows whether the rename took effect.
  FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family.c_str(), FC_FILE, FcTypeString,
                                      path.c_str(), nullptr);
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr);
  FcFontSet* set = FcFontList(config, pattern, os);
  const int found = set ? set->nfont : 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  if (found == 0) return support::NewError("no face of " + path + " is known as " + family);
  // Pango caches its font lookups, so it must be told of the change before text can use the new
  // family.
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  return nullptr;
}

// Lists the weights of a family on the OpenType scale in ascending order. Faces sharing a weight,
// such as an upright and an italic, each add an entry; an unknown family gives an empty list.
std::vector<int> FamilyWeights(const std::string& family) {
  FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family.c_str(), nullptr);
  FcObjectSet* os = FcObjectSetBuild(FC_WEIGHT, nullptr);
  FcFontSet* set = FcFontList(FcConfigGetCurrent(), pattern, os);
  std::vector<int> out;
  for (int i = 0; set && i < set->nfont; ++i) {
    double w = 0;
    if (FcPatternGetDouble(set->fonts[i], FC_WEIGHT, 0, &w) == FcResultMatch) {
      // fontconfig has its own weight scale, where regular is 80 and bold 200; these become 400
      // and 700. Adding 0.5 rounds to nearest before the cast.
      out.push_back(static_cast<int>(FcWeightToOpenTypeDouble(w) + 0.5));
    } else {
      int iw = 0;
      if (FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &iw) == FcResultMatch) out.push_back(FcWeightToOpenType(iw));
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovami::platform::ui
