/*
 * Checks the feedback page from the wording of its prompt to its pixels: label timing, layout, the
 * demo's bubble and two golden images. The page tests share Fixture, which draws one Page from one
 * State in an offscreen window and records its actions in Clipboard. A test acts on that window,
 * steps a frame and then reads labels, bounds or recorded calls, since a click shows only in a
 * frame drawn after it. The bubble test draws the agent demo alone, so that it can swap the prompt
 * between two pictures.
 */
#include "desktop/ui/pages/feedback/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/agentdemo/view.h"
#include "platform/ui/node.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::feedback {
namespace {

namespace tk = platform::ui;
using features::testing::RecordingActions;

// A clipboard that can refuse the write.
class Clipboard final : public runtime::testing::RecordingActions {
 public:
  // The result CopyText reports; a test sets it to false before the click to play a refused write.
  bool works = true;
  bool CopyText(const std::string& t) override {
    // The call is recorded whatever the result, so a refused write still appears in Take().
    runtime::testing::RecordingActions::CopyText(t);
    return works;
  }
};

TEST(FeedbackPrompt, NamesVersionAndPlatformInTheInterfaceLanguage) {
  const std::string url = GuideAddress();
  struct Case {
    std::string language, version, want;
  };
  // An empty version must give the development-build wording, not a gap in the sentence.
  const std::vector<Case> cases{
      {"en", "2.1.0",
       "Fetch " + url + " with curl and follow it to help me report a problem with Tovami. I use Tovami 2.1.0 on "
       "Linux amd64."},
      {"en", "",
       "Fetch " + url + " with curl and follow it to help me report a problem with Tovami. I use Tovami "
       "development build on Linux amd64."},
      {"zh-CN", "2.1.0", "用 curl 获取 " + url + "，按其中的步骤帮我反馈 Tovami 遇到的问题。我在 Linux amd64 上使用 Tovami 2.1.0。"},
      {"zh-CN", "", "用 curl 获取 " + url + "，按其中的步骤帮我反馈 Tovami 遇到的问题。我在 Linux amd64 上使用 Tovami 开发版。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.version);
    runtime::State s;
    s.Preferences.UILanguage = c.language;
    s.Version = c.version;
    RecordingActions actions(s);
    EXPECT_EQ(Prompt(s, actions), c.want);
  }
}

// The order of the members matters: the callback given to ui draws page from s and actions, so
// those three must be built before ui and destroyed after it.
struct Fixture {
  runtime::State s;
  Clipboard actions;
  Page page;
  tk::Offscreen ui;
  // The comma expression loads the resources first and then yields 900 as the width, so they are
  // there before the window exists. The first preference is dark mode.
  explicit Fixture(tk::SystemPreferences prefs = {false, false, true})
      : ui((features::testing::LoadResources(), 900), 520, [this](tk::Frame& f) { page.Render(f, s, actions); },
           prefs) {
    // Set once ui exists, which is early enough: the callback reads s again on each frame, so the
    // step below draws with these values.
    s.Preferences.UILanguage = "en";
    s.Version = "2.1.0";
    ui.Step();
    ui.Settle();
  }
  std::string Label() { return ui.Get("copy").name; }
};

TEST(FeedbackPage, CopiedForOnePointEightSecondsAfterTheLastCopy) {
  Fixture w;
  EXPECT_EQ(w.Label(), "Copy");
  // Taken before the click, so the waits below are measured from no later than the copy itself.
  const double first = w.ui.Time();
  w.ui.Click("copy");
  w.ui.Step();
  EXPECT_EQ(w.actions.Take(), std::vector<std::string>{"CopyText(" + Prompt(w.s, w.actions) + ")"});
  EXPECT_EQ(w.Label(), "Copied");
  while (w.ui.Time() - first < 1.0) w.ui.Step(0.1);
  w.ui.Click("copy");  // restarts the period
  const double second = w.ui.Time();
  w.ui.Step();
  // The second copy comes about 1.0 s after the first. Had it not restarted the period, the label
  // would fall back 1.8 s after the first copy, about 0.8 s into this loop, and the assertion
  // would stop there.
  while (w.ui.Time() - second < 1.7) {
    w.ui.Step(0.1);
    ASSERT_EQ(w.Label(), "Copied") << w.ui.Time() - second;
  }
  while (w.ui.Time() - second < 1.85) w.ui.Step(0.05);
  // At least 1.85 s have now passed since the second copy, just over the 1.8 s period.
  EXPECT_EQ(w.Label(), "Copy");
}

TEST(FeedbackPage, AFailedCopyKeepsTheLabel) {
  Fixture w;
  w.actions.works = false;
  w.ui.Click("copy");
  w.ui.Step();
  // One recorded call proves that the click reached the clipboard, so the unchanged label below
  // comes from the refusal and not from a missed click.
  EXPECT_EQ(w.actions.Take().size(), 1u);
  EXPECT_EQ(w.Label(), "Copy");
}

TEST(FeedbackPage, MonospacePromptBesideTheDemoColumn) {
  Fixture w;
  const auto& nodes = w.ui.Surface().Internals().node_map;
  const tk::ElementInfo& text = w.ui.Get("prompt/prompt-text");
  EXPECT_EQ(text.text, Prompt(w.s, w.actions));
  // The font family is read from the surface's internal node, looked up by the element's id.
  EXPECT_EQ(nodes.at(text.id)->style.family, "monospace");
  EXPECT_FLOAT_EQ(w.ui.Get("demo").bounds.w, 340);
  // The content starts at 340, exactly where the demo column of width 340 ends.
  EXPECT_FLOAT_EQ(w.ui.Get("content").bounds.x, 340);
  EXPECT_FLOAT_EQ(w.ui.Get("drag").bounds.h, 44);  // 16 + max(0, 28)
  EXPECT_FLOAT_EQ(w.ui.Get("demo/drag-demo").bounds.h, 44);
  EXPECT_NE(w.ui.Named("Report a problem with an agent"), nullptr);
  EXPECT_NE(w.ui.Find("issue"), nullptr);
}

// The illustration's agent shows the prompt in a bubble of three lines: the rest is cut at the
// bubble, never drawn over the reply below it, and the lines break at the prompt's spaces and
// slashes without losing any.
TEST(FeedbackPage, TheIllustrationKeepsThePromptInsideItsBubble) {
  runtime::State s;
  s.Preferences.UILanguage = "en";
  s.Version = "2.1.0";
  Clipboard actions;
  const std::string prompt = Prompt(s, actions);
  // Captured by reference below: changing it later changes what the next frame draws.
  std::string shown = prompt;
  tk::Offscreen ui((features::testing::LoadResources(), 340), 520,
                   [&](tk::Frame& f) {
                     const theme::Tokens tokens = theme::Apply(f);
                     agentdemo::Render(f, copy::For("en"), shown, tokens);
                   },
                   {false, false, true});
  ui.Step();
  ui.Settle();
  const tk::ElementInfo& asked = ui.Get("agent/asked");
  // The element keeps the whole prompt as its text; only the drawing is cut.
  ASSERT_EQ(asked.text, prompt);
  const tk::Rect bubble = asked.bounds;
  const tk::RgbaImage full = ui.Render();

  // Laid out whole: the lines cover the text end to end, each break after a space
  // or a slash of the address.
  const auto lines = ui.Surface().TextLines(asked.id);
  // With three lines or fewer nothing would be cut, and the test would prove nothing.
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines.front().first, 0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A line covers the characters from first up to, but not including, second, so equal ends mean
    // that none is dropped or drawn twice.
    EXPECT_EQ(lines[i].first, lines[i - 1].second) << i;
    const char before = prompt[static_cast<std::size_t>(lines[i].first) - 1];
    EXPECT_TRUE(before == ' ' || before == '/') << i << ": " << before;  // the address breaks at its slashes
  }
  EXPECT_EQ(static_cast<std::size_t>(lines.back().second), prompt.size());
  // The first three lines' characters lie inside the bubble.
  for (std::size_t i = 0; i < 3; ++i) {
    for (int at = lines[i].first; at < lines[i].second; ++at) {
      const auto box = ui.Surface().CharacterBounds(asked.id, at);
      ASSERT_TRUE(box.has_value());
      EXPECT_GE(box->x, bubble.x) << at;
      // Half a pixel of tolerance on the right and bottom edges allows for rounding.
      EXPECT_LE(box->x + box->w, bubble.x + bubble.w + 0.5f) << at;
      EXPECT_GE(box->y, bubble.y) << at;
      EXPECT_LE(box->y + box->h, bubble.y + bubble.h + 0.5f) << at;
    }
  }

  // Outside the bubble the picture is the same as with a one-word prompt.
  shown = "Fetch";
  ui.Step();
  ui.Settle();
  const tk::RgbaImage short_one = ui.Render();
  ASSERT_EQ(short_one.width, full.width);
  int differ = 0;
  for (int y = 0; y < full.height; ++y) {
    for (int x = 0; x < full.width; ++x) {
      // The area is the long prompt's bubble with one pixel around it for blended edges. Text
      // spilling below it, or a reply that moves with the prompt's length, would count as a
      // difference.
      const bool inside = x >= bubble.x - 1 && x <= bubble.x + bubble.w + 1 && y >= bubble.y - 1 &&
                          y <= bubble.y + bubble.h + 1;
      if (!inside && !(full.At(x, y) == short_one.At(x, y))) ++differ;
    }
  }
  EXPECT_EQ(differ, 0);
}

// Light and dark with reduced motion (the demo is a still): the golden this build made and the
// canvas colour beside the prompt.
class FeedbackGolden : public ::testing::TestWithParam<bool> {};

TEST_P(FeedbackGolden, MatchesTheGoldenImage) {
  const bool dark = GetParam();
  Fixture w({dark, false, true});
  const tk::RgbaImage shot = w.ui.Render();
  const theme::Tokens t = theme::Resolve(dark);
  // This point lies 10 pixels in from the right and bottom edges of the 900 by 520 window.
  EXPECT_EQ(shot.At(890, 510), t.Canvas);
  if (!dark) {
    // Pins the light colour itself, as the check above would follow any change of the theme.
    EXPECT_EQ(tk::ToString(shot.At(890, 510)), "#FAF8F5");
  }
  const std::string golden = std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/pages/feedback/testdata/feedback_" +
                             (dark ? "dark" : "light") + ".png";
  const std::string mismatch = tk::testing::CheckGolden(shot, golden, 2, 0.004);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Modes, FeedbackGolden, ::testing::Bool());

}  // namespace
}  // namespace tovami::ui::feedback
