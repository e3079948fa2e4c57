/*
 * Builds the keyboards from rows of relative key widths and turns legends into polylines. Build
 * walks the rows, converts widths to world units, splits the arrow block and insets the caps; All
 * keeps the results in one static object that the lookups read. KeysOf picks a layout, and KeyOf,
 * KeyboardOf and Shows each search through the one before. Legends come from two tables in font or
 * unit-square coordinates with y pointing up, which Legend centres, scales and flips into the
 * world, where y points toward the user.
 */
#include "desktop/ui/widgets/keyfigure/keys.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace tovami::ui::keyfigure {

// Build reads this while laying out the keys; the constant initialiser means it has its value
// before any code runs.
const float kKeyUnit = 18;
const float kKeysDepth = 0.62f * 18 + 5 * 18.0f;

namespace {

using iso::Poly2;
using iso::Pt;

// Ids between the two end keys are the prefix plus a running letter, so they name positions and
// not characters: prefix "a" with count 11 gives "aa" to "ak". The count must stay within 26 to
// remain in the alphabet.
std::vector<KeySpec> Row(KeySpec first, std::string_view prefix, int count, KeySpec last) {
  std::vector<KeySpec> out{std::move(first)};
  for (int i = 0; i < count; ++i) out.push_back({std::string(prefix) + char('a' + i), 1, ""});
  out.push_back(std::move(last));
  return out;
}

// The depth is in key units, like the widths of the keys.
struct RowSpec {
  float depth;
  std::vector<KeySpec> keys;
};

// Widths in each row add up to 15 units, for example caps 1.75 + 11 + 2.25, so each row ends at 15
// · 18 = 270. A changed width has to be made up elsewhere in its row, or the right edge becomes
// ragged.
std::vector<RowSpec> CommonRows() {
  return {{0.62f, Row({"esc", 1.5f, ""}, "f", 12, {"power", 1.5f, ""})},
          {1, Row({"grave", 1, ""}, "n", 12, {"delete", 2, ""})},
          {1, Row({"tab", 1.5f, ""}, "q", 12, {"backslash", 1.5f, ""})},
          {1, Row({"caps", 1.75f, ""}, "a", 11, {"return", 2.25f, ""})},
          {1, Row({"shift", 2.25f, ""}, "z", 10, {"rshift", 2.75f, ""})}};
}

// Any platform other than the two named ones gets the five common rows and no bottom row.
std::vector<Key> Build(std::string_view platform) {
  std::vector<RowSpec> rows = CommonRows();
  if (platform == "darwin")
    rows.push_back({1,
                    {{"fn", 1, "fn"},
                     {"lctrl", 1, "control"},
                     {"lopt", 1, "option"},
                     {"lcmd", 1.25f, "command"},
                     {"space", 5.5f, ""},
                     {"right_command", 1.25f, "command"},
                     {"right_option", 1, "option"},
                     {"arrows", 3, ""}}});
  else if (platform == "windows")
    rows.push_back({1,
                    {{"lctrl", 1.25f, "Ctrl"},
                     {"lwin", 1.25f, "win"},
                     {"lalt", 1.25f, "Alt"},
                     {"space", 5.25f, ""},
                     {"right_alt", 1, "Alt"},
                     {"menu", 1, "menu"},
                     {"right_ctrl", 1, "Ctrl"},
                     {"arrows", 3, ""}}});
  std::vector<Key> keys;
  float y = 0;
  for (const RowSpec& r : rows) {
    const float d = r.depth * kKeyUnit;
    float x = 0;
    for (const KeySpec& s : r.keys) {
      const float w = s.width * kKeyUnit;
      // The arrows are one entry of width 3 that becomes four half-depth keys: 54 / 3 = 18 wide
      // and 9 deep, with "up" alone in the upper half. The space above left and right stays empty.
      if (s.id == "arrows") {
        const float k = w / 3;
        keys.push_back({"left", x, y + d / 2, k, d / 2, "left"});
        keys.push_back({"up", x + k, y, k, d / 2, "up"});
        keys.push_back({"down", x + k, y + d / 2, k, d / 2, "down"});
        keys.push_back({"right", x + 2 * k, y + d / 2, k, d / 2, "right"});
      } else {
        keys.push_back({s.id, x, y, w, d, s.mark});
      }
      x += w;
    }
    y += d;
  }
  // The inset comes last so that the arrow halves get it too. Taking 0.8 from each side leaves a
  // gap of 1.6 between neighbours and turns an 18 unit cell into a 16.4 unit cap.
  for (Key& k : keys) {
    // These are the fourth and seventh letter keys after caps, since the ids count from "a".
    k.homing = k.id == "ad" || k.id == "ag";
    k.touch = k.id == "power" && platform == "darwin";
    k.x += 0.8f;
    k.y += 0.8f;
    k.w -= 1.6f;
    k.d -= 1.6f;
  }
  return keys;
}

// The member initialisers build all three layouts when the object is constructed.
struct Layouts {
  std::vector<Key> darwin = Build("darwin"), windows = Build("windows"), bare = Build("");
};

// Built on the first call and never changed afterwards, so references and pointers into the
// layouts stay valid until the program's statics are destroyed.
const Layouts& All() {
  static const Layouts l;
  return l;
}

struct Glyph {
  float w;
  std::vector<Poly2> lines;
};

// Set dropFirst when b starts on the point where a ends, so that the point is not doubled; b then
// needs at least one point.
Poly2 Join(Poly2 a, const Poly2& b, bool dropFirst) {
  a.insert(a.end(), b.begin() + (dropFirst ? 1 : 0), b.end());
  return a;
}

// Repeats the first corner at the end, because a polyline does not close itself.
Poly2 Box(float a, float b, float c, float d) { return {{a, b}, {c, b}, {c, d}, {a, d}, {a, b}}; }

// Covers just the letters of the words used as marks: fn, Ctrl and Alt. The baseline is y = 0,
// capitals reach 1, and w is the advance without the gap between letters. A new word needs its
// letters added here, as Legend draws nothing for an unlisted one.
const std::map<char, Glyph>& Glyphs() {
  static const std::map<char, Glyph> g{
      {'f', {0.42f, {Join({{0.14f, 0}, {0.14f, 0.78f}}, Arc(4, 0.32f, 0.78f, 0.18f, 0.2f, 180, 90), true),
                     {{0.02f, 0.62f}, {0.36f, 0.62f}}}}},
      {'n', {0.56f, {{{0.06f, 0}, {0.06f, 0.62f}},
                     Join(Join({{0.06f, 0.4f}}, Arc(8, 0.27f, 0.4f, 0.21f, 0.22f, 180, 0), false), {{0.48f, 0}}, false)}}},
      {'C', {0.7f, {Arc(14, 0.38f, 0.5f, 0.32f, 0.5f, 50, 310)}}},
      {'t', {0.36f, {Join({{0.14f, 0.86f}, {0.14f, 0.16f}}, Arc(3, 0.28f, 0.16f, 0.14f, 0.16f, 180, 270), true),
                     {{0.02f, 0.62f}, {0.32f, 0.62f}}}}},
      {'r', {0.38f, {{{0.06f, 0}, {0.06f, 0.62f}}, Join({{0.06f, 0.36f}}, Arc(4, 0.3f, 0.36f, 0.24f, 0.26f, 180, 90), true)}}},
      {'l', {0.2f, {{{0.08f, 0}, {0.08f, 1}}}}},
      {'A', {0.72f, {{{0, 0}, {0.34f, 1}, {0.68f, 0}}, {{0.12f, 0.34f}, {0.56f, 0.34f}}}}},
  };
  return g;
}

// Icons live in a unit square with y up. The transparent comparator lets Legend look one up by
// string_view without making a string. In "command" each 270 degree arc leaves open the quarter
// that faces the box.
const std::map<std::string, std::vector<Poly2>, std::less<>>& Icons() {
  static const std::map<std::string, std::vector<Poly2>, std::less<>> t{
      {"command",
       {Box(0.3f, 0.3f, 0.7f, 0.7f), Arc(12, 0.16f, 0.16f, 0.14f, 0.14f, 0, -270),
        Arc(12, 0.84f, 0.16f, 0.14f, 0.14f, 180, 450), Arc(12, 0.84f, 0.84f, 0.14f, 0.14f, 180, -90),
        Arc(12, 0.16f, 0.84f, 0.14f, 0.14f, 0, 270)}},
      {"option", {{{0.04f, 0.74f}, {0.34f, 0.74f}, {0.68f, 0.26f}, {0.96f, 0.26f}}, {{0.6f, 0.74f}, {0.96f, 0.74f}}}},
      {"control", {{{0.22f, 0.36f}, {0.5f, 0.72f}, {0.78f, 0.36f}}}},
      {"win",
       {Box(0.22f, 0.22f, 0.47f, 0.47f), Box(0.53f, 0.22f, 0.78f, 0.47f), Box(0.22f, 0.53f, 0.47f, 0.78f),
        Box(0.53f, 0.53f, 0.78f, 0.78f)}},
      {"menu",
       {Box(0.24f, 0.16f, 0.76f, 0.84f), {{0.36f, 0.64f}, {0.64f, 0.64f}}, {{0.36f, 0.5f}, {0.64f, 0.5f}},
        {{0.36f, 0.36f}, {0.64f, 0.36f}}}},
      {"up", {{{0.3f, 0.38f}, {0.5f, 0.62f}, {0.7f, 0.38f}, {0.3f, 0.38f}}}},
      {"down", {{{0.3f, 0.62f}, {0.5f, 0.38f}, {0.7f, 0.62f}, {0.3f, 0.62f}}}},
      {"left", {{{0.62f, 0.3f}, {0.38f, 0.5f}, {0.62f, 0.7f}, {0.62f, 0.3f}}}},
      {"right", {{{0.38f, 0.3f}, {0.62f, 0.5f}, {0.38f, 0.7f}, {0.38f, 0.3f}}}},
  };
  return t;
}

}  // namespace

// The dip lowers the whole cap without changing its height: the top is at 11.9 - dip, so a dip of
// 0.9 puts it at 11.0.
iso::Prism Key::Prism(float dip) const {
  const float z = 10.3f - dip;
  return {iso::On(iso::RoundedRect(2, x, y, w, d, 1.8f), iso::Floor(z)), {0, 0, 1.6f}};
}

// Tests the bounding box of the projected footprint at height 10, which for a turned key is larger
// than the key itself, so a key just outside may still pass. The slack is 8 above the view and 4
// on the other sides, and a key exactly at the limit is out.
bool Key::InView(const iso::Camera& camera, iso::Rect view) const {
  const Pt c[4] = {camera.Project({x, y, 10}), camera.Project({x + w, y, 10}), camera.Project({x, y + d, 10}),
                   camera.Project({x + w, y + d, 10})};
  float minX = c[0].x, maxX = c[0].x, minY = c[0].y, maxY = c[0].y;
  for (const Pt& p : c) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  return maxX > view.X - 4 && minX < view.X + view.W + 4 && maxY > view.Y - 8 && minY < view.Y + view.H + 4;
}

const std::vector<Key>& KeysOf(std::string_view platform) {
  if (platform == "darwin") return All().darwin;
  if (platform == "windows") return All().windows;
  return All().bare;
}

// The pointer refers to the static layout and must not be freed; it is null for an unknown id.
const Key* KeyOf(std::string_view platform, std::string_view id) {
  for (const Key& k : KeysOf(platform))
    if (k.id == id) return &k;
  return nullptr;
}

// Ids found in both layouts, such as "lctrl" or "space", give "darwin" because it is tried first.
std::string KeyboardOf(std::string_view id) {
  for (const char* p : {"darwin", "windows"})
    if (KeyOf(p, id) != nullptr) return p;
  return {};
}

bool Shows(std::string_view id) { return !KeyboardOf(id).empty(); }

// Returns n + 1 points including both ends, with angles in degrees; a "to" below "from" runs the
// other way round. n divides the span, so it must be positive.
iso::Poly2 Arc(int n, float cx, float cy, float rx, float ry, float from, float to) {
  Poly2 out;
  for (int i = 0; i <= n; ++i) {
    const double t = (from + i * double(to - from) / n) * std::numbers::pi / 180;
    out.push_back({cx + rx * float(std::cos(t)), cy + ry * float(std::sin(t))});
  }
  return out;
}

std::vector<std::vector<iso::Vec>> Legend(std::string_view mark, float cx, float cy, float z) {
  std::vector<Poly2> lines;
  float c;
  // An icon name wins over spelling the mark out, so "up" gives an arrow and not letters.
  if (auto it = Icons().find(mark); it != Icons().end()) {
    lines = it->second;
    for (Poly2& l : lines)
      for (Pt& p : l) p = {p.x - 0.5f, p.y - 0.5f};
    c = 7.5f;
  } else {
    float pen = 0;
    for (char ch : mark) {
      if (auto g = Glyphs().find(ch); g != Glyphs().end()) {
        // Each line is copied, since the shared glyph table must not move with the pen.
        for (Poly2 l : g->second.lines) {
          for (Pt& p : l) p.x += pen;
          lines.push_back(std::move(l));
        }
        pen += g->second.w + 0.08f;
      } else {
        pen += 0.08f;
      }
    }
    // The last letter's gap is taken off before centring. For "Alt" the pen ends at 1.52, the word
    // is 1.44 wide and dx is -0.72. An empty mark has no lines, so the result is empty.
    const float dx = -(pen - 0.08f) / 2;
    for (Poly2& l : lines)
      for (Pt& p : l) p = {p.x + dx, p.y - 0.4f};
    c = 4.6f;
  }
  std::vector<std::vector<iso::Vec>> out;
  for (const Poly2& l : lines) {
    std::vector<iso::Vec> v;
    // The minus on y turns the y-up drawing into world coordinates; with a plus, legends would be
    // upside down for the user.
    for (const Pt& p : l) v.push_back({cx + p.x * c, cy - p.y * c, z});
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovami::ui::keyfigure
