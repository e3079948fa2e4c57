// Colour rules, easings, springs and the default themes. Built with -ffp-contract=off so the
// single-precision rules give the same bytes on every machine.
#include <cmath>
#include <cstdio>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

// Cuts off the fraction; callers add 0.5 first, which makes it round half up. The clamps come
// before the cast because a float outside the range of int must not be converted.
std::uint8_t Round8(float v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(v));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color Mix(Color c, Color o, float t) {
  // Written as a negation so that NaN also becomes 0.
  if (!(t > 0)) t = 0;
  if (t > 1) t = 1;
  const float u = 1.0f - t;
  auto ch = [&](std::uint8_t a, std::uint8_t b) {
    // Each product has its own float, which fixes where single-precision rounding happens. From 0
    // to 255 at t = 0.5 the sum is 127.5, and adding 0.5 gives 128.
    const float x = static_cast<float>(b) * t;
    const float y = static_cast<float>(a) * u;
    const float sum = x + y;
    return Round8(sum + 0.5f);
  };
  return {ch(c.r, o.r), ch(c.g, o.g), ch(c.b, o.b), ch(c.a, o.a)};
}

Color AlphaScale(Color c, float f) {
  const float base = static_cast<float>(c.a) / 255.0f;
  // For alpha 128 and f = 0.5 this is about 0.251, which scales back to 64. The colour channels
  // stay as they are, since alpha is not premultiplied.
  const float a = base * f;
  if (a <= 0) {
    c.a = 0;
  } else if (a >= 1) {
    c.a = 255;
  } else {
    const float scaled = 255.0f * a;
    c.a = Round8(scaled + 0.5f);
  }
  return c;
}

// Digits are gathered first and judged by their count afterwards, so any length other than 3, 6 or
// 8 fails, as does a single bad digit.
support::Result<Color> ParseColor(std::string_view text) {
  auto bad = [&] {
    return tl::make_unexpected(support::NewError("invalid colour \"" + std::string(text) + "\""));
  };
  if (text.empty() || text[0] != '#') return bad();
  std::string_view h = text.substr(1);
  std::vector<int> d;
  for (char c : h) {
    const int v = HexDigit(c);
    if (v < 0) return bad();
    d.push_back(v);
  }
  if (d.size() == 3) {
    // Times 17 repeats the digit: A becomes 10 * 17 = 170 = 0xAA.
    return Color{std::uint8_t(d[0] * 17), std::uint8_t(d[1] * 17), std::uint8_t(d[2] * 17), 255};
  }
  if (d.size() == 6 || d.size() == 8) {
    Color c{std::uint8_t(d[0] * 16 + d[1]), std::uint8_t(d[2] * 16 + d[3]),
            std::uint8_t(d[4] * 16 + d[5]), 255};
    if (d.size() == 8) c.a = std::uint8_t(d[6] * 16 + d[7]);
    return c;
  }
  return bad();
}

// ParseColor does not read the "/A" form back, because the slash is not a hex digit.
std::string ToString(Color c) {
  char buf[24];
  if (c.a == 255) {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  } else {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X/%d", c.r, c.g, c.b, c.a);
  }
  return buf;
}

Easing Linear() {
  return [](float x) { return x; };
}

Easing EaseOutCubic() {
  return [](float x) {
    const float u = 1 - x;
    // Fast at first, slow at the end: x = 0.5 already gives 0.875.
    return 1 - u * u * u;
  };
}

// The curve runs from (0, 0) to (1, 1). x1 and x2 must lie within 0 and 1, so that x grows with
// the parameter and the bisection finds a single answer.
Easing CubicBezier(float x1, float y1, float x2, float y2) {
  return [=](float x) -> float {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    auto bez = [](double a, double b, double t) {
      const double u = 1 - t;
      return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1, t = x;
    // Forty halvings narrow t far below float precision, with no derivative that could vanish.
    for (int i = 0; i < 40; ++i) {
      t = (lo + hi) / 2;
      if (bez(x1, x2, t) < x) {
        lo = t;
      } else {
        hi = t;
      }
    }
    return static_cast<float>(bez(y1, y2, (lo + hi) / 2));
  };
}

// For unit mass, bounce 0 is critical damping and 1 is none. A duration of 0.5 gives w = 12.57,
// stiffness 157.9 and damping 25.1; seconds must be above 0, as it divides.
Spring Spring::FromDuration(float seconds, float bounce) {
  const double w = 2 * M_PI / seconds;
  Spring s;
  s.stiffness = static_cast<float>(w * w);
  s.damping = static_cast<float>((1 - bounce) * 2 * w);
  return s;
}

Theme Theme::Default(bool dark) {
  Theme t;
  t.dark = dark;
  if (!dark) {
    t.background = Color::Rgb(0xF7F7F7);
    t.surface = Color::Rgb(0xFFFFFF);
    t.surface_hovered = Color::Rgb(0xF2F2F2);
    t.surface_pressed = Color::Rgb(0xE6E6E6);
    t.border = Color::Rgb(0xD4D4D4);
    t.text = Color::Rgb(0x1A1A1A);
    t.muted_text = Color::Rgb(0x6B6B6B);
    t.inverse = Color::Rgb(0x1A1A1A);
    t.text_on_inverse = Color::Rgb(0xFFFFFF);
    t.scrollbar = Color::Rgba(0x1A1A1A, 64);
  } else {
    t.background = Color::Rgb(0x1C1C1C);
    t.surface = Color::Rgb(0x262626);
    // Hover and press get lighter here, whereas the light theme darkens them.
    t.surface_hovered = Color::Rgb(0x2E2E2E);
    t.surface_pressed = Color::Rgb(0x363636);
    t.border = Color::Rgb(0x3D3D3D);
    t.text = Color::Rgb(0xF2F2F2);
    t.muted_text = Color::Rgb(0xA6A6A6);
    t.inverse = Color::Rgb(0xF2F2F2);
    t.text_on_inverse = Color::Rgb(0x1A1A1A);
    t.scrollbar = Color::Rgba(0xF2F2F2, 64);
  }
  // From here on the values are shared by both themes.
  t.accent = Color::Rgb(0x2F6FEB);
  t.accent_hovered = Color::Rgb(0x2A63D4);
  t.accent_pressed = Color::Rgb(0x2558BC);
  t.inactive_accent = Color::Rgb(0x8C8C8C);
  t.text_on_accent = Color::Rgb(0xFFFFFF);
  t.danger = Color::Rgb(0xD93025);
  t.success = Color::Rgb(0x188038);
  t.warning = Color::Rgb(0xE37400);
  t.selection = Color::Rgba(0x2F6FEB, 90);
  t.focus = Color::Rgba(0x2F6FEB, 160);
  return t;
}

}  // namespace tovami::platform::ui
