// Draws the program's own placeholder artwork (application mark, demo backdrop, organisation
// avatar, community logo, contributors' avatars) and writes the encoded files into a folder,
// with contributors.json naming each avatar's SHA-256. Run at build time.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/support/sha256.h"

namespace {

// Shapes are painted in call order, later ones over earlier ones, on a canvas that starts fully
// transparent. `alpha` does not affect the painting; it only tells `WritePng` whether to keep the
// fourth channel.
struct Canvas {
  int w, h;
  bool alpha;
  std::vector<float> px;  // straight RGBA, 0..1
  Canvas(int w_, int h_, bool a) : w(w_), h(h_), alpha(a), px(std::size_t(w_) * h_ * 4, 0) {}
  // Blends a colour by the coverage of `inside` (4 x 4 samples a pixel).
  template <typename F>
  void Shape(F inside, float r, float g, float b, float a = 1) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy) {
          // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis, which smooths
          // the edges.
          for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4) ? 1 : 0;
        }
        if (!hits) continue;
        // With 8 of 16 samples inside and a = 0.4, the pixel is covered by 0.2.
        const float c = a * static_cast<float>(hits) / 16;
        float* p = &px[(std::size_t(y) * w + x) * 4];
        // Source-over blending: coverage 0.5 over an alpha of 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        const float out_a = c + p[3] * (1 - c);
        for (int i = 0; i < 3; ++i) {
          const float src = i == 0 ? r : i == 1 ? g : b;
          // The weighted sum is divided by the new alpha because colours are stored straight, not
          // premultiplied; the test avoids dividing by zero when `a` is 0.
          p[i] = out_a > 0 ? (src * c + p[i] * p[3] * (1 - c)) / out_a : 0;
        }
        p[3] = out_a;
      }
    }
  }
  // Rounds to the nearest byte, so 0.5 becomes 128. With three channels the alpha is dropped
  // without blending, so such a canvas must first be painted opaque.
  std::vector<unsigned char> Bytes(int channels) const {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < px.size(); i += 4) {
      for (int c = 0; c < channels; ++c) out.push_back(static_cast<unsigned char>(std::lround(std::clamp(px[i + c], 0.0f, 1.0f) * 255)));
    }
    return out;
  }
};

// A point is inside if it lies in the rectangle and within `r` of the nearest point of the
// rectangle shrunk by `r`. `r` may be at most half the shorter side, or the clamp bounds would
// cross; 0 gives square corners.
auto RoundRect(float x, float y, float w, float h, float r) {
  return [=](float px, float py) {
    const float cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
    return px >= x && px <= x + w && py >= y && py <= y + h && (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
  };
}

auto Circle(float cx, float cy, float r) {
  return [=](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

// A failed write ends the process with status 1, so `main` goes on only with files that exist.
void WritePng(const std::string& path, const Canvas& c) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(c.w);
  img.height = static_cast<png_uint_32>(c.h);
  img.format = c.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const auto bytes = c.Bytes(c.alpha ? 4 : 3);
  // A row stride of 0 means tightly packed rows, which is how `Bytes` lays them out.
  if (!png_image_write_to_file(&img, path.c_str(), 0, bytes.data(), 0, nullptr)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), img.message);
    std::exit(1);
  }
}

void WriteProgressiveJpeg(const std::string& path, const Canvas& c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard handler prints a fatal library error and exits, which is why the calls below
  // return nothing to check.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(c.w);
  cinfo.image_height = static_cast<JDIMENSION>(c.h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs the input colour space set above; quality and progression come after it because it
  // resets the parameters.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 88, TRUE);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const auto bytes = c.Bytes(3);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast is there because the row type is not const. Row 2 of an 800-pixel-wide image starts
    // at byte 4800; the write call advances `next_scanline` and so ends the loop.
    JSAMPROW row = const_cast<unsigned char*>(&bytes[std::size_t(cinfo.next_scanline) * c.w * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last data to the file, so it has to come before `fclose`.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// The mark: five bars of the voice mark on a rounded yellow tile.
Canvas Mark() {
  Canvas c(128, 128, true);
  c.Shape(RoundRect(4, 4, 120, 120, 28), 1.0f, 0.8f, 0.0f);
  const float heights[] = {0.4107143f, 0.75f, 1.0f, 0.64285713f, 0.44642857f};
  for (int i = 0; i < 5; ++i) {
    // The bars start at 30, 45, 60, 75 and 90 and are 8 wide, so the group spans 30 to 98, centred
    // on 64 like the tile.
    const float h = heights[i] * 64, x = 30 + i * 15.0f;
    c.Shape(RoundRect(x, 64 - h / 2, 8, h, 4), 0.08f, 0.067f, 0.059f);
  }
  return c;
}

Canvas Backdrop() {
  Canvas c(800, 1000, false);
  // The gradient is written straight into the pixels with alpha 1, so the translucent shapes below
  // blend onto an opaque ground and nothing is lost in the three-channel JPEG.
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      float* p = &c.px[(std::size_t(y) * c.w + x) * 4];
      const float t = static_cast<float>(y) / c.h, s = static_cast<float>(x) / c.w;
      p[0] = 0.98f - 0.10f * t;
      p[1] = 0.93f - 0.18f * t + 0.03f * s;
      p[2] = 0.84f - 0.22f * t + 0.08f * s;
      p[3] = 1;
    }
  }
  c.Shape(Circle(620, 220, 180), 1.0f, 0.85f, 0.35f, 0.35f);
  c.Shape(Circle(180, 760, 260), 0.95f, 0.6f, 0.45f, 0.25f);
  c.Shape(RoundRect(120, 380, 560, 240, 40), 1, 1, 1, 0.4f);
  return c;
}

Canvas Organisation() {
  Canvas c(128, 128, false);
  // Covers the whole canvas, since this image is written without alpha.
  c.Shape(RoundRect(0, 0, 128, 128, 0), 0.13f, 0.12f, 0.11f);
  c.Shape(RoundRect(32, 34, 64, 14, 7), 1.0f, 0.8f, 0.0f);
  c.Shape(RoundRect(57, 34, 14, 62, 7), 1.0f, 0.8f, 0.0f);
  return c;
}

// A community button's picture: three overlapping petals (our own shape).
Canvas Community() {
  Canvas c(96, 96, true);
  c.Shape(Circle(38, 40, 24), 0.2f, 0.44f, 1.0f, 0.9f);
  c.Shape(Circle(58, 40, 24), 0.0f, 0.75f, 0.7f, 0.8f);
  c.Shape(Circle(48, 58, 24), 0.2f, 0.3f, 0.85f, 0.8f);
  return c;
}

Canvas Avatar(float r, float g, float b, int seed) {
  Canvas c(64, 64, false);
  c.Shape(RoundRect(0, 0, 64, 64, 0), r, g, b);
  c.Shape(Circle(32, 26, 12), 1, 1, 1, 0.9f);
  // Centred on the bottom edge, so only the upper half shows; `seed` 0, 1 and 2 give radii of 24,
  // 26 and 28.
  c.Shape(Circle(32, 64, 24 + seed * 2), 1, 1, 1, 0.9f);
  return c;
}

// Hashes the encoded file as it is on disk, so it must run after `WritePng`; an unreadable file
// ends the process.
std::string Digest(const std::string& path) {
  auto d = tovami::support::HashFile(path);
  if (!d) std::exit(1);
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // Creates the output folder as well, as the parent of this one.
  std::filesystem::create_directories(out / "contributors");
  WritePng((out / "mark.png").string(), Mark());
  WriteProgressiveJpeg((out / "backdrop.jpg").string(), Backdrop());
  WritePng((out / "organisation.png").string(), Organisation());
  WritePng((out / "community.png").string(), Community());
  struct Person {
    const char* login;
    float r, g, b;
  };
  const Person people[] = {{"contributor-one", 0.85f, 0.45f, 0.2f},
                           {"contributor-two", 0.2f, 0.55f, 0.4f},
                           {"contributor-three", 0.35f, 0.4f, 0.75f}};
  std::string json = "{\n  \"repository\": \"tovami\",\n  \"contributors\": [\n";
  int seed = 0;
  for (const Person& p : people) {
    const std::string file = std::string(p.login) + ".png";
    WritePng((out / "contributors" / file).string(), Avatar(p.r, p.g, p.b, seed));
    // The comma goes before every entry but the first. Texts are inserted unescaped, so a login
    // must be free of quotes and backslashes; it also names the avatar file. Contributions come
    // out as 30, 20 and 10.
    json += std::string(seed ? ",\n" : "") + "    {\"login\": \"" + p.login + "\", \"profile\": \"https://example.com/" +
            p.login + "\", \"contributions\": " + std::to_string(30 - 10 * seed) + ", \"avatar\": \"" + file +
            "\", \"avatarSHA256\": \"" + Digest((out / "contributors" / file).string()) + "\"}";
    ++seed;
  }
  json += "\n  ]\n}\n";
  std::ofstream(out / "contributors" / "contributors.json") << json;
  return 0;
}
