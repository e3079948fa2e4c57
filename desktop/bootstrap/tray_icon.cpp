/*
 * Builds the tray picture by scaling the decoded mark to a 128 x 128 premultiplied canvas,
 * painting the badge on it while recording, and scaling that down to 32 x 32, so the badge's edge
 * is smoothed along with the mark. Scaling is separable: Distribution works out the weights once
 * per axis, then a horizontal and a vertical pass apply them. Colours stay premultiplied between
 * the two scalings and are divided by alpha just before encoding.
 */
#include "desktop/bootstrap/tray_icon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/app/png.h"

namespace tovami::bootstrap {
namespace {

// A piecewise cubic that is 1 at 0, reaches 0 at 1 and 2, and is negative between those, so
// weighted sums can leave the valid range and are clamped later.
double CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

struct Contrib {
  int coord;
  double weight;
};

// For each destination index, the source indexes that contribute and 1 / their total weight.
std::vector<std::pair<std::vector<Contrib>, double>> Distribution(int dw, int sw) {
  const double scale = double(sw) / double(dw);
  double half = 2, arg = 1;
  if (scale > 1) {
    half *= scale;
    arg = 1 / scale;
  }
  std::vector<std::pair<std::vector<Contrib>, double>> out(static_cast<std::size_t>(dw));
  for (int x = 0; x < dw; ++x) {
    // Pixel centres are lined up, not corners. From 128 to 32, scale is 4 and half is 8: x = 0 has
    // its centre at 1.5, and the range -7 to 10 is cut to 0 to 10.
    const double center = (x + 0.5) * scale - 0.5;
    int i = int(std::floor(center - half));
    if (i < 0) i = 0;
    int j = int(std::ceil(center + half));
    if (j > sw) j = sw < i ? i : sw;
    double total = 0;
    for (int k = i; k < j; ++k) {
      double w = CatmullRom((k - center) * arg);
      // At equal sizes the centre is x itself and its neighbours weigh 0, so a single entry of
      // weight 1 is left.
      if (w == 0) continue;
      out[std::size_t(x)].first.push_back({k, w});
      total += w;
    }
    // Dividing by the total makes up for weights cut off at the image's edges.
    out[std::size_t(x)].second = total == 0 ? 0 : 1 / total;
  }
  return out;
}

std::uint16_t ToUnit16(double f) {
  long i = long(0xffff * f + 0.5);
  if (i > 0xffff) return 0xffff;
  return i > 0 ? std::uint16_t(i) : 0;
}

[[noreturn]] void Stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace

PremultipliedImage ScaleCatmullRom(const std::vector<std::uint8_t>& src, int sw, int sh, bool straight, int dw,
                                   int dh) {
  // Premultiplied 16-bit source values.
  std::vector<double> pre(std::size_t(sw) * std::size_t(sh) * 4);
  for (std::size_t p = 0; p < std::size_t(sw) * std::size_t(sh); ++p) {
    // Times 0x101 spreads a byte over 16 bits, 0xff becoming 0xffff, so the final >> 8 gives the
    // same byte back.
    const std::uint32_t a = std::uint32_t(src[p * 4 + 3]) * 0x101;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = src[p * 4 + std::size_t(c)];
      pre[p * 4 + std::size_t(c)] = straight ? double(v * a / 0xff) : double(v * 0x101);
    }
    pre[p * 4 + 3] = double(a);
  }
  const auto horizontal = Distribution(dw, sw), vertical = Distribution(dh, sh);
  std::vector<double> tmp(std::size_t(dw) * std::size_t(sh) * 4);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const auto& [contribs, inv] = horizontal[std::size_t(x)];
      double sum[4] = {0, 0, 0, 0};
      for (const auto& c : contribs)
        for (int k = 0; k < 4; ++k) sum[k] += pre[(std::size_t(y) * std::size_t(sw) + std::size_t(c.coord)) * 4 + std::size_t(k)] * c.weight;
      for (int k = 0; k < 4; ++k)
        tmp[(std::size_t(y) * std::size_t(dw) + std::size_t(x)) * 4 + std::size_t(k)] = sum[k] * inv / 0xffff;
    }
  }
  PremultipliedImage out{dw, dh, std::vector<std::uint8_t>(std::size_t(dw) * std::size_t(dh) * 4)};
  for (int y = 0; y < dh; ++y) {
    const auto& [contribs, inv] = vertical[std::size_t(y)];
    for (int x = 0; x < dw; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (const auto& c : contribs)
        for (int k = 0; k < 4; ++k) sum[k] += tmp[(std::size_t(c.coord) * std::size_t(dw) + std::size_t(x)) * 4 + std::size_t(k)] * c.weight;
      // Negative weights can push a colour above its alpha; the division by alpha in
      // WindowsTrayIcon needs colour <= alpha to stay within a byte.
      for (int k = 0; k < 3; ++k)
        if (sum[k] > sum[3]) sum[k] = sum[3];
      for (int k = 0; k < 4; ++k)
        out.Pixels[(std::size_t(y) * std::size_t(dw) + std::size_t(x)) * 4 + std::size_t(k)] = std::uint8_t(ToUnit16(sum[k] * inv) >> 8);
    }
  }
  return out;
}

std::string WindowsTrayIcon(bool recording) {
  auto mark = platform::app::DecodePng(TrayMarkPNG());
  if (!mark) Stop("tray mark: " + support::MessageOf(mark.error()));
  auto big = ScaleCatmullRom(mark->Pixels, mark->Width, mark->Height, true, 128, 128);
  if (recording) {
    for (int y = 76; y <= 127; ++y) {
      for (int x = 76; x <= 127; ++x) {
        // Squared distance from (100, 100): a live disc of radius 16 on a canvas disc of radius
        // 24, which become radii 4 and 6 in the final icon.
        const int d2 = (x - 100) * (x - 100) + (y - 100) * (y - 100);
        const std::uint8_t* colour = d2 <= 256 ? kBadgeLive : d2 <= 576 ? kBadgeCanvas : nullptr;
        if (!colour) continue;
        std::uint8_t* p = &big.Pixels[(std::size_t(y) * 128 + std::size_t(x)) * 4];
        p[0] = colour[0];
        p[1] = colour[1];
        p[2] = colour[2];
        p[3] = 0xff;
      }
    }
  }
  auto small = ScaleCatmullRom(big.Pixels, 128, 128, false, 32, 32);
  // Back to straight alpha for the file.
  platform::app::RgbaImage image{32, 32, std::vector<std::uint8_t>(small.Pixels.size())};
  for (std::size_t i = 0; i < small.Pixels.size(); i += 4) {
    const std::uint32_t a = std::uint32_t(small.Pixels[i + 3]) * 0x101;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = std::uint32_t(small.Pixels[i + std::size_t(c)]) * 0x101;
      // The largest product, 0xffff * 0xffff, still fits 32 unsigned bits. With alpha 128 and
      // colour 64, 16448 * 65535 / 32896 is 32767, giving 127.
      image.Pixels[i + std::size_t(c)] = a == 0xffff ? std::uint8_t(v >> 8) : a == 0 ? 0 : std::uint8_t((v * 0xffff / a) >> 8);
    }
    image.Pixels[i + 3] = small.Pixels[i + 3];
  }
  auto png = platform::app::EncodePng(image);
  if (!png) Stop("tray icon: " + support::MessageOf(png.error()));
  return *png;
}

}  // namespace tovami::bootstrap
