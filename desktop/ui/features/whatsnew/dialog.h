// The what's-new dialog: the slides the user has not seen, one scene each, over the settings
// page. This is its state and frame logic: what each frame shows, how Next, Previous, Skip,
// Done, the arrow keys, Escape and a backdrop click move it, and the one `DismissWhatsNew`
// that every way out sends. The toolkit's modal dialog draws the returned view.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "desktop/ui/features/whatsnew/scenes.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/screencast/elements.h"
#include "desktop/ui/shared/screencast/screencast.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::whatsnew {

// What the context gives a frame.
struct FrameInput {
  support::WallTime now{};  // the frame time
  float windowHeight = 0;
  bool reducedMotion = false;
};

// What the user did during the frame: the dialog's buttons, the arrow keys (no modifiers) and
// the modal dialog's own ways out.
enum class Input { Next, Previous, Skip, Right, Left, Escape, Backdrop };

// Which loop time the scene draws.
struct Playback {
  Time loop{};
  bool still = false;      // reduced motion: the scene's final frame, unzoomed
  bool animating = false;  // another frame is asked for
  bool operator==(const Playback&) const = default;
};
Playback Play(const Scene& s, support::WallTime since, const FrameInput& frame);

struct Dot {
  float width = 6, height = 6, radius = 3;
  screencast::Color color;
};
struct DotsView {
  std::string label;  // "Step {index} of {total}"
  std::vector<Dot> dots;
};
DotsView Dots(const copy::Catalog& catalog, int index, int count, const screencast::Tokens& tokens);

// The stage height for a window height, 160 … 300, and the scale of the 560 × 300 scene.
float StageHeight(float windowHeight);

struct DialogView {
  std::string slide;  // the slide id
  int index = 0, count = 0;
  bool last = false;
  // The panel: 560 wide, radius 18, labelled "What's new"; backdrop `Scrim` × 0.45.
  std::string label;
  screencast::Color backdrop;
  // The stage (keyed "stage-" + id): height, the scene canvas's scale and left edge, the veil.
  std::string stageKey;
  float height = 0, scale = 1, canvasLeft = 0;
  screencast::Color veilTop, veilBottom;
  const whatsnew::Scene* scene = nullptr;  // none: only the backdrop and veil
  std::string sceneLabel;
  std::optional<Playback> playing;
  // The texts (keyed "text-" + id).
  std::string textKey, version, title, body;
  // The buttons' row: dots when there is more than one slide.
  std::optional<DotsView> pageDots;
  bool skip = false, previous = false;
  std::string next;  // "Done" on the last slide, else "Next"; it takes the focus
};

// Held by the settings page between frames; the zero value is closed.
struct Dialog {
  int seq = 0;
  int index = 0;
  support::WallTime since{};
  bool open = false;
  // The frame time as wall time; empty: the system clock.
  screencast::WallClock clock;
  bool focusNext = false;  // the primary button takes the focus once it is laid out

  // Draws this frame's dialog above the page with the toolkit's modal dialog.
  void Render(platform::ui::Frame& frame, const runtime::Store& store, const theme::Tokens& tokens);
  // This frame's dialog, or none; the inputs are what the user did on it during the frame.
  std::optional<DialogView> Render(const FrameInput& frame, const runtime::Store& store,
                                   const screencast::Tokens& tokens, std::span<const Input> inputs = {});
  // Closes it, so that the next slides start again at the first one with a fresh clock.
  void Reset() { open = false; }
  void Show(int i, support::WallTime now) {
    index = i;
    since = now;
  }
};

}  // namespace tovami::ui::whatsnew
