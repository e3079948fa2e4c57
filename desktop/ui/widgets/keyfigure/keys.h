// The two built-in laptop keyboards ("darwin" and "windows") as positioned key caps in world
// units (x across, y from the back row toward the user, z up), and the legends drawn on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/iso/geometry.h"
#include "desktop/ui/shared/iso/prism.h"

namespace tovami::ui::keyfigure {

extern const float kKeyUnit;    // 18: the key pitch
extern const float kKeysDepth;  // 0.62 + 5 rows, times the pitch

struct KeySpec {
  std::string id;
  float width = 1;  // key units
  std::string mark;
};

struct Key {
  std::string id;
  float x = 0, y = 0, w = 0, d = 0;  // after the inset
  std::string mark;
  bool homing = false, touch = false;

  iso::Pt Center() const { return {x + w / 2, y + d / 2}; }
  iso::Prism Prism(float dip) const;
  bool InView(const iso::Camera& camera, iso::Rect view) const;
};

const std::vector<Key>& KeysOf(std::string_view platform);
bool Shows(std::string_view id);
// "darwin" or "windows", the first whose layout holds the id; empty when neither does.
std::string KeyboardOf(std::string_view id);
const Key* KeyOf(std::string_view platform, std::string_view id);

iso::Poly2 Arc(int n, float cx, float cy, float rx, float ry, float from, float to);
// The mark's polylines centred on (cx, cy) at height z; icons span 7.5 units, words 4.6 a font unit.
std::vector<std::vector<iso::Vec>> Legend(std::string_view mark, float cx, float cy, float z);

}  // namespace tovami::ui::keyfigure
