// The offscreen harness: one surface, a clock of its own, input sent by key.
#include <stdexcept>

#include "platform/ui/node.h"

namespace tovami::platform::ui {

// Builds a first frame before returning, so Get and Find have elements to look up before the first
// Step.
Offscreen::Offscreen(float width, float height, View view, SystemPreferences prefs)
    : surface_(std::move(view)), size_{width, height} {
  surface_.SetPreferences(prefs);
  surface_.Build(time_, size_);
}

// The clock moves before the build, and input already sent to the surface is seen by the view in
// this one frame.
void Offscreen::Step(double seconds) {
  time_ += seconds;
  surface_.Build(time_, size_);
}

// Steps until the surface wants no further frame, or until `limit` seconds have passed on the
// harness's own clock. A surface that keeps asking for frames ends only at the limit.
void Offscreen::Settle(double limit) {
  double spent = 0;
  while (spent < limit) {
    auto wanted = surface_.FrameWanted();
    if (!wanted) return;
    // A wait of zero means the next display frame; stepping by 0 would leave `spent` unchanged and
    // the loop could go on for ever.
    const double step = *wanted > 0 ? *wanted : 1.0 / 60;
    Step(step);
    spent += step;
  }
}

// Resolves "card/title" as the first element keyed "card", then the first "title" under it at
// whatever depth. Each part settles on its first hit, with no way back: if that "card" has no
// "title", the result is null even when a second "card" has one.
const ElementInfo* Offscreen::Find(std::string_view key_path) const {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t slash = key_path.find('/', at);
    parts.push_back(key_path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  auto inside = [&](const ElementInfo& e, std::uint64_t ancestor) {
    for (const ElementInfo* p = &e; p; p = surface_.Find(p->parent)) {
      if (p->id == ancestor) return true;
      if (p->parent == 0) break;
    }
    return false;
  };
  const ElementInfo* scope = nullptr;
  for (auto part : parts) {
    const ElementInfo* hit = nullptr;
    for (const auto& e : surface_.Elements()) {
      if (e.key == part && (!scope || inside(e, scope->id))) {
        hit = &e;
        break;
      }
    }
    if (!hit) return nullptr;
    scope = hit;
  }
  return scope;
}

const ElementInfo& Offscreen::Get(std::string_view key_path) const {
  const ElementInfo* e = Find(key_path);
  if (!e) throw std::out_of_range("no element keyed " + std::string(key_path) + " in the last frame");
  return *e;
}

// Text stands in for a missing name, except on editable elements, whose text is their content and
// not a label.
const ElementInfo* Offscreen::Named(std::string_view name) const {
  for (const auto& e : surface_.Elements()) {
    if (e.name == name || (e.name.empty() && !e.editable && e.text == name)) return &e;
  }
  return nullptr;
}

Point Offscreen::CenterOf(std::string_view key_path) const {
  const Rect b = Get(key_path).bounds;
  return {b.x + b.w / 2, b.y + b.h / 2};
}

// Down and up both arrive before the one Step, so the view sees a finished click in a single
// frame.
void Offscreen::Click(std::string_view key_path) {
  const Point p = CenterOf(key_path);
  surface_.PointerDown(p);
  surface_.PointerUp(p);
  Step();
}

void Offscreen::Hover(std::string_view key_path) {
  surface_.PointerMove(CenterOf(key_path));
  Step();
}

void Offscreen::Press(std::string_view key_path) {
  surface_.PointerDown(CenterOf(key_path));
  Step();
}

// Lifts the pointer where it last was, so a Press, or a Press and then a move, ends at that spot.
void Offscreen::Release() {
  surface_.PointerUp(surface_.Internals().pointer);
  Step();
}

void Offscreen::Focus(std::string_view key_path) {
  surface_.Focus(Get(key_path).id);
  Step();
}

void Offscreen::SendKey(Key k) {
  surface_.KeyPress(k);
  Step();
}

void Offscreen::Type(std::string_view text) {
  surface_.InsertText(text);
  Step();
}

}  // namespace tovami::platform::ui
