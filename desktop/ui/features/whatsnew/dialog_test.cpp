/*
 * Tests the dialog's frame logic without a window: a fixture publishes slides, passes in a time
 * and the user's inputs, and examines the returned view, the dialog's fields and the recorded
 * calls. Time is a plain argument, so scene positions are exact and nothing waits. Inputs act
 * after the view is built, so a test reads a move from the dialog at once, or from the view of the
 * following frame.
 */
#include "desktop/ui/features/whatsnew/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/shared/runtime/testing/recording_actions.h"

namespace tovami::ui::whatsnew {
namespace {

using screencast::Ms;

// Records every call; `DismissWhatsNew` empties the slides as the shell's does.
class RecordingActions final : public runtime::testing::RecordingActions {
 public:
  explicit RecordingActions(runtime::State& state) : runtime::testing::RecordingActions(&state) {}

  void DismissWhatsNew() override {
    runtime::testing::RecordingActions::DismissWhatsNew();
    // Render then returns nothing on the next frame; with the slides left in place it would open
    // again.
    state->WhatsNew.Slides.clear();
  }
};

// A fixed start; the tests depend only on the offsets added to it.
const support::WallTime kT0{std::chrono::seconds(1'700'000'000)};

screencast::Tokens Tokens() {
  screencast::Tokens t;
  // An alpha of 200 turns the scales 0.45, 0.12 and 0.40 into the whole numbers 90, 24 and 80.
  t.Scrim = {0, 0, 0, 200};
  t.Text = {20, 20, 20, 255};
  t.AccentInk = {0, 80, 200, 255};
  return t;
}

// The actions point at the state and the store at both, so the state is declared first and a
// fixture must not be copied.
struct Fixture {
  runtime::State state;
  RecordingActions actions{state};
  runtime::Store store{&state, &actions};
  Dialog dialog;
  screencast::Tokens tok = Tokens();

  explicit Fixture(std::vector<std::string> ids, int seq = 1) { Publish(std::move(ids), seq); }
  // A new `seq` makes the dialog start over; publishing under the old one would keep its position.
  void Publish(std::vector<std::string> ids, int seq) {
    state.WhatsNew.Slides.clear();
    for (auto& id : ids) state.WhatsNew.Slides.push_back({id, "1.4.0"});
    state.WhatsNew.Seq = seq;
  }
  std::optional<DialogView> Frame(support::WallTime now, std::initializer_list<Input> in = {},
                                  float height = 600, bool reduced = false) {
    const std::vector<Input> inputs(in);
    // Render takes a span, so the inputs are kept in a local vector for the length of the call.
    return dialog.Render({now, height, reduced}, store, tok, inputs);
  }
};

TEST(WhatsNewDialog, OneSlideHasOnlyDone) {
  Fixture f({"hidden-draft"});
  auto v = f.Frame(kT0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->last);
  EXPECT_FALSE(v->pageDots);
  EXPECT_FALSE(v->skip);
  EXPECT_FALSE(v->previous);
  EXPECT_EQ(v->next, "Done");
  EXPECT_EQ(v->version, "New in 1.4.0");
  EXPECT_EQ(v->title, "Hide what you say in the pill");
  EXPECT_EQ(v->label, "What's new");
  EXPECT_EQ(v->stageKey, "stage-hidden-draft");
  EXPECT_EQ(v->textKey, "text-hidden-draft");

  f.Frame(kT0 + Ms(16), {Input::Right, Input::Skip, Input::Previous});  // none applies
  EXPECT_TRUE(f.actions.calls.empty());
  EXPECT_TRUE(f.dialog.open);
  // On the last slide Next is the Done button, so it dismisses instead of moving.
  f.Frame(kT0 + Ms(32), {Input::Next});
  EXPECT_EQ(f.actions.calls, (std::vector<std::string>{"DismissWhatsNew"}));
  EXPECT_FALSE(f.dialog.open);
  EXPECT_FALSE(f.Frame(kT0 + Ms(48)));  // the slides are gone
}

TEST(WhatsNewDialog, NextPreviousAndArrowsRestartTheScene) {
  Fixture f({"selection-actions", "selection-vocabulary"});
  auto v = f.Frame(kT0);
  EXPECT_EQ(v->index, 0);
  ASSERT_TRUE(v->pageDots);
  EXPECT_TRUE(v->skip);
  EXPECT_FALSE(v->previous);
  EXPECT_EQ(v->next, "Next");

  // Left on the first slide must change neither the index nor the start time, so the scene runs
  // on.
  f.Frame(kT0 + Ms(500), {Input::Left});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_EQ(f.dialog.since, kT0);
  v = f.Frame(kT0 + Ms(1000));
  EXPECT_EQ(v->playing, (Playback{Ms(1000), false, true}));

  f.Frame(kT0 + Ms(2000), {Input::Right});
  // Drawn at the very time of the move, so the new scene stands at 0.
  v = f.Frame(kT0 + Ms(2000));
  EXPECT_EQ(v->index, 1);
  EXPECT_EQ(v->slide, "selection-vocabulary");
  EXPECT_EQ(v->playing->loop, Ms(0));  // its scene starts from the beginning
  EXPECT_TRUE(v->last);
  EXPECT_FALSE(v->skip);
  EXPECT_TRUE(v->previous);
  EXPECT_EQ(v->next, "Done");
  // The scene started at 2000, so 8650 ms have passed; less one cycle of 8400 that leaves 250.
  EXPECT_EQ(f.Frame(kT0 + Ms(2000 + 8400 + 250))->playing->loop, Ms(250));  // loops on its cycle

  f.Frame(kT0 + Ms(3000), {Input::Right});  // nothing after the last
  EXPECT_EQ(f.dialog.index, 1);
  f.Frame(kT0 + Ms(4000), {Input::Previous});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_EQ(f.dialog.since, kT0 + Ms(4000));
  f.Frame(kT0 + Ms(5000), {Input::Next});
  EXPECT_EQ(f.dialog.index, 1);
  f.Frame(kT0 + Ms(6000), {Input::Left});
  EXPECT_EQ(f.dialog.index, 0);
  EXPECT_TRUE(f.actions.calls.empty());
}

TEST(WhatsNewDialog, EveryWayOutDismissesOnce) {
  for (Input way : {Input::Skip, Input::Escape, Input::Backdrop}) {
    Fixture f({"selection-actions", "hidden-draft"});
    f.Frame(kT0);
    f.Frame(kT0 + Ms(16), {way});
    EXPECT_EQ(f.actions.calls, (std::vector<std::string>{"DismissWhatsNew"})) << static_cast<int>(way);
    EXPECT_FALSE(f.dialog.open);
    EXPECT_FALSE(f.Frame(kT0 + Ms(32)));
  }
  Fixture f({"selection-actions"});
  // Three ways out in one frame, the first frame at that. They clear one shared flag, and the call
  // is made once after all inputs.
  f.Frame(kT0, {Input::Escape, Input::Backdrop, Input::Next});
  EXPECT_EQ(f.actions.calls.size(), 1u);
}

TEST(WhatsNewDialog, NewSetRestartsAndShortListClamps) {
  Fixture f({"selection-actions", "selection-vocabulary", "hidden-draft"});
  f.Frame(kT0);
  f.Frame(kT0 + Ms(100), {Input::Next});
  f.Frame(kT0 + Ms(200), {Input::Next});
  EXPECT_EQ(f.dialog.index, 2);

  // `Seq` stays 1, so the dialog does not start over; its index 2 is pulled back to 1, the last
  // slide left.
  f.state.WhatsNew.Slides.resize(2);  // same set, shortened
  auto v = f.Frame(kT0 + Ms(300));
  EXPECT_EQ(v->index, 1);
  EXPECT_EQ(v->slide, "selection-vocabulary");

  f.Publish({"hidden-draft", "selection-actions"}, 2);
  v = f.Frame(kT0 + Ms(400));
  EXPECT_EQ(v->index, 0);
  EXPECT_EQ(v->slide, "hidden-draft");
  EXPECT_EQ(f.dialog.since, kT0 + Ms(400));

  f.Frame(kT0 + Ms(500), {Input::Next});
  // Reset only marks the dialog closed. The next frame therefore starts again at the first slide,
  // although `Seq` is unchanged.
  f.dialog.Reset();  // the settings window closed
  v = f.Frame(kT0 + Ms(600));
  EXPECT_EQ(v->index, 0);
  EXPECT_EQ(f.dialog.since, kT0 + Ms(600));
  EXPECT_TRUE(f.actions.calls.empty());
}

TEST(WhatsNewDialog, StageHeightFollowsTheWindow) {
  // The stage gets the window less 236, within 160 and 300. 396 and 536 hit these bounds exactly,
  // 300 and 900 lie beyond them, and 436 and 500 fall between.
  struct Row {
    float window, height, scale;
  } rows[] = {{300, 160, 160.0f / 300}, {396, 160, 0.5333333f}, {436, 200, 0.6666667f},
              {500, 264, 0.88f},        {536, 300, 1},           {900, 300, 1}};
  for (const Row& r : rows) {
    Fixture f({"selection-actions"});
    const auto v = f.Frame(kT0, {}, r.window);
    EXPECT_EQ(v->height, r.height) << r.window;
    EXPECT_FLOAT_EQ(v->scale, r.scale) << r.window;
    // 280 is half the stage's width of 560, so the canvas is centred.
    EXPECT_FLOAT_EQ(v->canvasLeft, (1 - r.scale) * 280) << r.window;
  }
}

TEST(WhatsNewDialog, ReducedMotionPlaysTheFinalFrame) {
  Fixture f({"selection-actions", "selection-vocabulary", "hidden-draft"});
  const Time finals[] = {Ms(7000), Ms(6400), Ms(5600)};
  for (int i = 0; i < 3; ++i) {
    // Each Next acts after its view is built, so pass `i` sees slide `i`. The third one is Done
    // and ends the dialog, just as the loop ends.
    const auto v = f.Frame(kT0 + Ms(1000 * i), {Input::Next}, 600, true);
    EXPECT_EQ(v->playing, (Playback{finals[i], true, false})) << i;
  }
}

TEST(WhatsNewDialog, DotsAndColours) {
  const screencast::Tokens t = Tokens();
  const DotsView d = Dots(copy::For("en"), 1, 3, t);
  EXPECT_EQ(d.label, "Step 2 of 3");
  ASSERT_EQ(d.dots.size(), 3u);
  EXPECT_EQ(d.dots[1].width, 16);
  EXPECT_EQ(d.dots[1].color, t.AccentInk);
  EXPECT_EQ(d.dots[0].width, 6);
  EXPECT_EQ(d.dots[0].color, (screencast::Color{20, 20, 20, 46}));  // 255 × 0.18 = 45.9
  EXPECT_EQ(d.dots[2].height, 6);

  Fixture f({"selection-actions"});
  const auto v = f.Frame(kT0);
  EXPECT_EQ(v->backdrop, (screencast::Color{0, 0, 0, 90}));
  EXPECT_EQ(v->veilTop, (screencast::Color{0, 0, 0, 24}));
  EXPECT_EQ(v->veilBottom, (screencast::Color{0, 0, 0, 80}));
}

TEST(WhatsNewDialog, SlideWithoutSceneShowsOnlyItsStage) {
  Fixture f({"not-in-the-table"});
  const auto v = f.Frame(kT0);
  ASSERT_TRUE(v);
  // An id without a scene still gives a view: the scene's texts stay empty, while the version
  // comes from the slide itself.
  EXPECT_EQ(v->scene, nullptr);
  EXPECT_FALSE(v->playing);
  EXPECT_EQ(v->title, "");
  EXPECT_EQ(v->version, "New in 1.4.0");
}

}  // namespace
}  // namespace tovami::ui::whatsnew
