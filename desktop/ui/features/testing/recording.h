// Tests of the settings blocks: an `Actions` that records every call, and an offscreen window
// that draws a block from a `State` the test changes between frames.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::features::testing {

// Each call as its name, or its name, a colon and its first argument. A preferences edit runs its
// mutator on a copy of the state's preferences, keeps the result in `edited` and records
// `UpdatePreferences`; nothing is written back, as the blocks must not rely on it.
class RecordingActions final : public runtime::testing::RecordingActions {
 public:
  explicit RecordingActions(const runtime::State& state) : state_(state) {}
  std::vector<application::Preferences> edited;

  bool CopyText(const std::string& t) override {
    runtime::testing::RecordingActions::CopyText(t);
    return true;
  }
  void UpdatePreferences(const runtime::PreferencesMutation& mutate) override {
    application::Preferences copy = state_.Preferences;
    mutate(copy);
    edited.push_back(copy);
    Keep(__func__, {});
  }

 private:
  void Keep(const std::string& name, const std::vector<std::string>& args) override {
    calls.push_back(args.empty() || args[0].empty() ? name : name + ":" + args[0]);
  }
  const runtime::State& state_;
};

// The recorded name of a preferences edit, spelt in two pieces: the catalogue's check of key
// literals would read the whole name as a message key.
inline const std::string kUpdatePreferences = std::string("Update") + "Preferences";

// Icons and bitmaps loaded once for the test program.
void LoadResources();

// An install at rest that the windows show in English: microphone and accessibility granted,
// the model ready, no dictation, polishing off.
runtime::State ReadyState();

// A window of the given size whose every frame applies the design theme and calls `block`
// inside a root column padded by `padding`.
struct Window {
  using Block = std::function<void(platform::ui::Frame&, const theme::Tokens&)>;
  Window(float width, float height, Block block) : Window(width, height, 8, std::move(block)) {}
  Window(float width, float height, float padding, Block block);
  platform::ui::Offscreen ui;
};

// A keyed channel of the element at `key_path` ("enter" is the entry transition); -1 when absent.
// Read from the toolkit's records, which the element infos do not carry.
float ChannelOf(platform::ui::Offscreen& ui, std::string_view key_path, std::string_view name);

// The OpenType features of the text element `id` ("tnum"), as resolved.
std::vector<std::string> FeaturesOf(platform::ui::Offscreen& ui, std::uint64_t id);

// Clicks the middle of the element found by `Named` (a button's text clicks the button).
void ClickNamed(platform::ui::Offscreen& ui, std::string_view name);

// Frames of 1/60 s for `seconds`: the toolkit moves animations at most 1/20 s a frame.
void Advance(platform::ui::Offscreen& ui, double seconds);

}  // namespace tovami::ui::features::testing
