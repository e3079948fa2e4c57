#include "desktop/ui/features/whatsnew/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/screencast/testing/golden.h"

namespace tovami::ui::whatsnew {
namespace {

namespace golden = screencast::testing;

const support::WallTime kT0{std::chrono::seconds(1'700'000'000)};

// Records every call; `DismissWhatsNew` empties the slides as the shell's does.
class Actions final : public runtime::testing::RecordingActions {
 public:
  explicit Actions(runtime::State& s) : runtime::testing::RecordingActions(&s) {}
  void DismissWhatsNew() override {
    runtime::testing::RecordingActions::DismissWhatsNew();
    state->WhatsNew.Slides.clear();
  }
};

// The settings page: a canvas-coloured window that draws the dialog over it every frame.
struct Page {
  runtime::State state;
  Actions actions{state};
  Dialog dialog;
  theme::Tokens tokens;
  tk::Offscreen ui;

  Page(std::vector<std::string> ids, float width = 640, float height = 600, bool dark = false, bool reduced = false)
      : ui((features::testing::LoadResources(), width), height,
           [this](tk::Frame& f) {
             tokens = theme::Apply(f);
             f.Root().Background(tokens.Canvas);
             dialog.Render(f, runtime::Store{&state, &actions}, tokens);
           },
           tk::SystemPreferences{dark, false, reduced}) {
    for (auto& id : ids) state.WhatsNew.Slides.push_back({id, "1.4.0"});
    state.WhatsNew.Seq = 1;
    // Wall time follows the harness's frame time from a fixed instant.
    dialog.clock = [](double t) {
      return kT0 + std::chrono::duration_cast<support::WallTime::duration>(std::chrono::duration<double>(t));
    };
    ui.Step();
    ui.Step();
  }
  std::string Text(std::string_view key) {
    const tk::ElementInfo* e = ui.Find(std::string(key));
    if (e == nullptr) return "<none>";
    for (const auto& info : ui.Surface().Elements()) {
      if (info.parent == e->id && !info.text.empty()) return info.text;
    }
    return e->name;
  }
  void ClickAt(float x, float y) {
    ui.Surface().PointerMove({x, y});
    ui.Step();
    ui.Surface().PointerDown({x, y});
    ui.Step();
    ui.Surface().PointerUp({x, y});
    ui.Step();
  }
};

TEST(WhatsNewWindow, OneSlideShowsOnlyDone) {
  Page p({"hidden-draft"});
  p.ui.Settle();
  EXPECT_EQ(p.Text("next"), "Done");
  EXPECT_EQ(p.ui.Find("skip"), nullptr);
  EXPECT_EQ(p.ui.Find("previous"), nullptr);
  EXPECT_EQ(p.ui.Find("dots"), nullptr);
  const tk::ElementInfo* panel = p.ui.Named("What's new");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->role, tk::Role::Dialog);
  EXPECT_FLOAT_EQ(panel->bounds.w, 560);
  const tk::ElementInfo& stage = p.ui.Get("stage-hidden-draft");
  EXPECT_EQ(stage.role, tk::Role::Image);
  EXPECT_EQ(stage.name, "The Show what you say switch turns off, and the pill shows a word count instead of the recognized text");
  EXPECT_NE(p.ui.Named("Hide what you say in the pill"), nullptr);
  EXPECT_NE(p.ui.Named("New in 1.4.0"), nullptr);
  EXPECT_EQ(p.ui.Surface().Focused(), p.ui.Get("next").id);  // the primary button has the focus

  p.ui.Click("next");
  p.ui.Step();
  EXPECT_EQ(p.actions.calls, (std::vector<std::string>{"DismissWhatsNew"}));
  EXPECT_EQ(p.ui.Find("next"), nullptr);
}

// Slides published while the page shows: the primary button gets the focus without any input,
// also when nothing moves (reduced motion asks for no frames of its own).
TEST(WhatsNewWindow, FocusWhenOpenedLater) {
  Page p({}, 640, 600, false, true);
  p.ui.Settle();
  EXPECT_EQ(p.ui.Find("next"), nullptr);
  p.state.WhatsNew.Slides = {{"selection-actions", "1.4.0"}};
  p.state.WhatsNew.Seq = 2;
  p.ui.Step();
  p.ui.Settle();
  ASSERT_NE(p.ui.Find("next"), nullptr);
  EXPECT_EQ(p.ui.Surface().Focused(), p.ui.Get("next").id);
}

TEST(WhatsNewWindow, EveryWayOutDismissesOnce) {
  enum Way { Skip, Escape, Backdrop };
  for (const Way way : {Skip, Escape, Backdrop}) {
    SCOPED_TRACE(way);
    Page p({"selection-actions", "hidden-draft"});
    p.ui.Settle();
    ASSERT_NE(p.ui.Find("stage-selection-actions"), nullptr);
    switch (way) {
      case Skip:
        p.ui.Click("skip");
        break;
      case Escape:
        p.ui.SendKey(tk::Key::Escape);
        break;
      case Backdrop:
        p.ClickAt(6, 6);  // outside the panel
        break;
    }
    for (int i = 0; i < 5; ++i) p.ui.Step();
    EXPECT_EQ(p.actions.calls, (std::vector<std::string>{"DismissWhatsNew"}));
    EXPECT_FALSE(p.dialog.open);
    EXPECT_EQ(p.ui.Find("stage-selection-actions"), nullptr);
    EXPECT_EQ(p.ui.Named("What's new"), nullptr);
  }
}

TEST(WhatsNewWindow, ButtonsAndArrowsMoveBetweenSlides) {
  Page p({"selection-actions", "selection-vocabulary"});
  p.ui.Settle();
  EXPECT_EQ(p.Text("next"), "Next");
  EXPECT_NE(p.ui.Find("skip"), nullptr);
  EXPECT_EQ(p.ui.Find("previous"), nullptr);
  const tk::ElementInfo& dots = p.ui.Get("dots");
  EXPECT_EQ(dots.role, tk::Role::Image);
  EXPECT_EQ(dots.name, "Step 1 of 2");
  EXPECT_FLOAT_EQ(p.ui.Get("dots/0").bounds.w, 16);
  EXPECT_FLOAT_EQ(p.ui.Get("dots/1").bounds.w, 6);

  p.ui.SendKey(tk::Key::Left);  // nothing before the first
  p.ui.Step();
  EXPECT_EQ(p.dialog.index, 0);
  p.ui.SendKey(tk::Key::Right);
  p.ui.Settle();
  EXPECT_EQ(p.dialog.index, 1);
  ASSERT_NE(p.ui.Find("stage-selection-vocabulary"), nullptr);
  EXPECT_EQ(p.ui.Find("stage-selection-actions"), nullptr);
  EXPECT_EQ(p.Text("next"), "Done");
  EXPECT_EQ(p.ui.Find("skip"), nullptr);
  EXPECT_EQ(p.Text("previous"), "Previous");
  EXPECT_EQ(p.ui.Get("dots").name, "Step 2 of 2");
  EXPECT_FLOAT_EQ(p.ui.Get("dots/1").bounds.w, 16);

  p.ui.SendKey(tk::Key::Right);  // nothing after the last
  p.ui.Step();
  EXPECT_EQ(p.dialog.index, 1);
  p.ui.Click("previous");
  p.ui.Settle();
  EXPECT_EQ(p.dialog.index, 0);
  p.ui.Click("next");
  p.ui.Settle();
  EXPECT_EQ(p.dialog.index, 1);
  EXPECT_TRUE(p.actions.calls.empty());
}

// The scene plays on the wall clock from when its slide became current: the camera zooms the
// stage and the pointer dips and rings at a click.
TEST(WhatsNewWindow, SceneCameraAndPointer) {
  Page p({"selection-actions"});
  // The frame time at which the slide became current.
  const double shown = std::chrono::duration<double>(p.dialog.since - kT0).count();
  p.ui.Step(shown + 1.301 - p.ui.Time());  // 1 ms after the drag's click at 1300 ms
  EXPECT_NEAR(features::testing::ChannelOf(p.ui, "scene/stage/pointer", "pose.scale"), 0.85f, 2e-3);
  const tk::ElementInfo& ring = p.ui.Get("scene/stage/ripple");
  EXPECT_NEAR(ring.bounds.w, 14, 0.1);
  EXPECT_EQ(ring.look.border_color, p.tokens.AccentInk);
  p.ui.Step(0.1);  // 1400 ms: zoom 1.4 on (200, 112); the camera stops at the stage's left edge
  EXPECT_NEAR(features::testing::ChannelOf(p.ui, "scene/stage", "pose.scale"), 1.4f, 1e-4);
  EXPECT_NEAR(features::testing::ChannelOf(p.ui, "scene/stage", "pose.dx"), 112, 1e-3);
  EXPECT_NEAR(features::testing::ChannelOf(p.ui, "scene/stage", "pose.dy"), 53.2f, 1e-3);
  EXPECT_TRUE(p.ui.Surface().FrameWanted().has_value());
}

TEST(WhatsNewWindow, StageHeightFollowsTheWindow) {
  for (const auto& [window, stage] : std::vector<std::pair<float, float>>{{396, 160}, {436, 200}, {536, 300}, {800, 300}}) {
    Page p({"selection-actions"}, 640, window);
    p.ui.Settle();
    EXPECT_FLOAT_EQ(p.ui.Get("stage-selection-actions").bounds.h, stage) << window;
  }
}

// Reduced motion: every slide is its scene's final frame, unzoomed, and nothing asks for frames.
TEST(WhatsNewWindow, StillFramesInLightAndDark) {
  const std::vector<std::string> ids{"selection-actions", "selection-vocabulary", "hidden-draft"};
  for (const bool dark : {false, true}) {
    Page p(ids, 640, 600, dark, true);
    p.ui.Settle();
    const theme::Tokens t = theme::Resolve(dark);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i] + (dark ? " dark" : " light"));
      p.ui.Settle();
      EXPECT_FALSE(p.ui.Surface().FrameWanted().has_value());
      const tk::RgbaImage image = p.ui.Render();
      golden::ExpectGolden(image, "desktop/ui/features/whatsnew/testdata/" + ids[i] + (dark ? "-dark" : "-light") + ".png");

      // Probes: the backdrop outside the panel, the current dot, and the scene's own marks.
      EXPECT_TRUE(golden::Near(golden::At(image, 4, 4), golden::Over(tk::AlphaScale(t.Scrim, 0.45f), t.Canvas)));
      const tk::Rect dot = p.ui.Get("dots/" + std::to_string(i)).bounds;
      EXPECT_TRUE(golden::Near(golden::At(image, dot.x + dot.w / 2, dot.y + dot.h / 2), t.AccentInk, 3));
      const tk::Rect stage = p.ui.Get("stage-" + ids[i]).bounds;
      if (ids[i] == "hidden-draft") {
        // The switch is off: the knob at x 440 … 456, the track's base colour right of it.
        EXPECT_TRUE(golden::Near(golden::At(image, stage.x + 448, stage.y + 60), t.OnFill, 3));
        EXPECT_TRUE(golden::Near(golden::At(image, stage.x + 468, stage.y + 60), tk::Mix(t.CardBorder, t.Text, 0.15f), 3));
        EXPECT_NE(p.ui.Named("3 words"), nullptr);
      }
      if (ids[i] == "selection-actions") {
        // The assistant window: its send button at the composer's lower right, no bar.
        EXPECT_EQ(p.ui.Find("bar"), nullptr);
        EXPECT_NE(p.ui.Find("assistant"), nullptr);
        EXPECT_TRUE(golden::Near(golden::At(image, stage.x + 120 + 320 - 12 - 10 - 12, stage.y + 38 + 224 - 12 - 10 - 6), t.Text, 3));
      }
      if (ids[i] == "selection-vocabulary") {
        EXPECT_NE(p.ui.Find("vocabulary/term"), nullptr);
        EXPECT_NE(p.ui.Named("pgvector"), nullptr);
      }
      if (i + 1 < ids.size()) p.ui.Click("next");
    }
  }
}

}  // namespace
}  // namespace tovami::ui::whatsnew
