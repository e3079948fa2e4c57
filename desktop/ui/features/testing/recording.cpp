/*
 * Holds the helpers with which block tests draw offscreen, send input, move time forward and read
 * the toolkit's internal records. A `Window` loads the shared resources before its first frame,
 * then reapplies the theme and calls the block on every frame. Input and time take effect through
 * `Step`, so the helpers step the surface themselves.
 */
#include "desktop/ui/features/testing/recording.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <iostream>
#include <utility>

#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/icons/icons.h"
#include "platform/ui/node.h"

namespace tovami::ui::features::testing {

// The static initialiser runs once however many windows are built. A failed load aborts the whole
// test program instead of failing one test.
void LoadResources() {
  static const bool loaded = [] {
    for (const support::Err& err : {icons::Load(), assets::Load()}) {
      if (err) {
        std::cerr << "resources: " << err->Message() << "\n";
        std::abort();
      }
    }
    return true;
  }();
  (void)loaded;
}

// The comma expression loads the resources before `ui` is constructed and then yields `width`.
Window::Window(float width, float height, float padding, Block block)
    : ui((LoadResources(), width), height, [padding, block = std::move(block)](platform::ui::Frame& f) {
        const theme::Tokens tokens = theme::Apply(f);
        f.Root().Padding(padding).Children([&] { block(f, tokens); });
      }) {}

runtime::State ReadyState() {
  runtime::State s;
  s.Preferences.UILanguage = "en";
  s.Preferences.Polish = false;
  s.Permissions.Microphone = s.Permissions.Accessibility = "granted";
  s.Model.State = "ready";
  s.Dictation.State = domain::SessionState("idle");
  return s;
}

// An element without recorded state and a state without this channel both give -1.
float ChannelOf(platform::ui::Offscreen& ui, std::string_view key_path, std::string_view name) {
  const auto& states = ui.Surface().Internals().states;
  const auto st = states.find(ui.Get(key_path).id);
  if (st == states.end()) return -1;
  const auto it = st->second.channels.find(name);
  return it == st->second.channels.end() ? -1 : it->second.value;
}

std::vector<std::string> FeaturesOf(platform::ui::Offscreen& ui, std::uint64_t id) {
  return ui.Surface().Internals().node_map.at(id)->style.features;
}

void ClickNamed(platform::ui::Offscreen& ui, std::string_view name) {
  const platform::ui::ElementInfo* e = ui.Named(name);
  if (e == nullptr) {
    ADD_FAILURE() << "no element named " << name;
    return;
  }
  // The midpoint is copied out first, so `e` is not read once frames start to run. Each pointer
  // event then gets a frame of its own.
  const platform::ui::Point p{e->bounds.x + e->bounds.w / 2, e->bounds.y + e->bounds.h / 2};
  ui.Surface().PointerMove(p);
  ui.Step();
  ui.Surface().PointerDown(p);
  ui.Step();
  ui.Surface().PointerUp(p);
  ui.Step();
}

void Advance(platform::ui::Offscreen& ui, double seconds) {
  // The small tolerance keeps rounding in the running sum from adding a frame: 0.05 s is three
  // frames. Other spans round up, so 0.06 s is four.
  for (double t = 0; t < seconds - 1e-9; t += 1.0 / 60) ui.Step(1.0 / 60);
}

}  // namespace tovami::ui::features::testing
