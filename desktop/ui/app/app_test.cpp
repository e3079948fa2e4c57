/*
 * Draws the window views offscreen, with a plain State and actions that record their calls in
 * place of the shell. A test builds a view, mounts its toolkit content on an Offscreen, steps
 * frames and then reads the elements, the state or the recorded calls. State and actions are
 * declared before the views, because the views keep references to them. Changes to the state show
 * only after another step.
 */
#include "desktop/ui/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/typography/typography.h"

namespace tovami::ui::app {
namespace {

namespace tk = platform::ui;

// Switches on what the conditional windows need in order to have something to draw, such as the
// visible update reminder and the file confirmation.
runtime::State Fresh() {
  runtime::State s;
  s.Preferences.UILanguage = "en";
  s.Preferences.HoldKey = "right_alt";
  s.Model.State = "ready";
  s.Hold.Active = true;
  s.Account.Credential = "absent";
  s.Update.Phase = "available";
  s.Update.Version = "2.0.0";
  s.Update.ReminderVisible = true;
  s.Clipboard.FileConfirmation = true;
  s.Guide.Pane = "microphone";
  return s;
}

// Builds a view's frames offscreen, starting from a theme in another family.
struct Shown {
  tk::Offscreen ui;
  // The comma expression loads the resources before the Offscreen is built and then yields `w` as
  // its width.
  Shown(const View& view, float w, float h) : ui((features::testing::LoadResources(), w), h, view.Content.Toolkit()) {
    tk::Theme t = tk::Theme::Default(false);
    // A family the views do not use themselves, so text that missed the interface font stands out.
    t.font_family = "serif";
    ui.Surface().SetTheme(t);
    // Two frames, since some content is laid out on one frame and measured on the next.
    ui.Step();
    ui.Step();
  }
  // The families of every text element drawn.
  std::vector<std::string> Families() {
    std::vector<std::string> out;
    for (const tk::ElementInfo& e : ui.Surface().Elements())
      if (!e.text.empty()) out.push_back(e.look.font_family);
    return out;
  }
};

TEST(WindowViews, EveryWindowSetsItsTextInTheInterfaceFamily) {
  runtime::State s = Fresh();
  runtime::testing::RecordingActions actions(&s);
  domain::Clip clip;
  clip.ID = "c1";
  clip.Payload.Text = "copied words";
  // The null `resize` and null bitmap also cover the views' handling of absent arguments.
  const struct {
    const char* name;
    View view;
    float w, h;
  } cases[] = {
      {"settings", Settings(s, actions), 760, 560},
      {"onboarding", Onboarding(s, actions), 840, 560},
      {"feedback", Feedback(s, actions), 820, 500},
      {"panel", Panel(s, actions), 330, 246},
      {"tray hint", TrayHint(s, actions), 260, 64},
      {"guide", Guide(s, actions), 420, 320},
      {"update reminder", UpdateReminder(s, actions), 360, 120},
      {"file access", ClipboardAccess(s, actions, nullptr), 420, 240},
      {"clipboard", Clipboard(s, actions), 380, 480},
      {"preview", ClipboardPreview(nullptr, clip), 320, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown shown(c.view, c.w, c.h);
    // Texts that name a family of their own (the feedback prompt's monospace) keep it.
    const std::vector<std::string> families = shown.Families();
    // One element in the interface family is enough, as other families are allowed; what must not
    // appear is the "serif" of the starting theme.
    EXPECT_NE(std::find(families.begin(), families.end(), typography::kFamily), families.end());
    EXPECT_EQ(std::find(families.begin(), families.end(), "serif"), families.end());
  }
}

TEST(WindowViews, TheInterfaceFamilyIsSetOnACopyOfTheFrameTheme) {
  std::string seen;
  tk::Color background;
  tk::Offscreen ui(100, 100, InterfaceView([&](tk::Frame& f) {
                     seen = f.Theme().font_family;
                     background = f.Theme().background;
                   }));
  tk::Theme t = tk::Theme::Default(true);
  t.font_family = "monospace";
  ui.Surface().SetTheme(t);
  ui.Step();
  EXPECT_EQ(seen, typography::kFamily);
  EXPECT_EQ(background, t.background);  // only the family changes
  // InterfaceView changes the theme of the frame alone; the surface keeps the one it was given.
  EXPECT_EQ(ui.Surface().Theme().font_family, "monospace");
}

// Curly quotes in English text take the Latin forms (as narrow as straight quotes), while
// Chinese text keeps the face's full-width ones.
TEST(WindowViews, QuotesFollowTheInterfaceLanguage) {
  // The widths below mean something only in the interface face, so a failed registration stops the
  // test.
  ASSERT_EQ(typography::Register(), nullptr);
  const std::string curly = "\u201cModels\u201d", straight = "\"Models\"";
  const auto width = [&](const std::string& language, const std::string& text) {
    runtime::State s = Fresh();
    s.Preferences.UILanguage = language;
    tk::Offscreen ui((features::testing::LoadResources(), 400), 100, InterfaceView([&](tk::Frame& f) {
                       // Keeps the text from being stretched across the root, so its bounds give
                       // the width of the text itself.
                       f.Root().AlignItems(tk::Align::Start);
                       f.Key("t").Text(text).SingleLine();
                     }, &s));
    ui.Step();
    return ui.Get("t").bounds.w;
  };
  const float en = width("en", curly), zh = width("zh-CN", curly), plain = width("en", straight);
  // With straight quotes at 50 wide, the English curly ones may reach 52; the Chinese ones must
  // then exceed the English width by more than 6.
  EXPECT_LE(en, plain + 2) << "English quotes are Latin ones";
  EXPECT_GT(zh, en + 6) << "Chinese quotes stay full-width";
}

TEST(WindowViews, FileAccessResizesOnlyForAPositiveHeight) {
  runtime::State s = Fresh();
  runtime::testing::RecordingActions actions(&s);
  std::vector<int> heights;
  View v = ClipboardAccess(s, actions, [&](int h) { heights.push_back(h); });
  // Changed after the view was made: the view reads the state anew on each frame, so it need not
  // be rebuilt.
  s.Clipboard.FileConfirmation = false;
  tk::Offscreen ui((features::testing::LoadResources(), 420), 240, v.Content.Toolkit());
  ui.Step();
  ui.Step();
  EXPECT_TRUE(heights.empty());
  s.Clipboard.FileConfirmation = true;
  ui.Step();  // laid out first, measured on the next frame
  ui.Step();
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(heights.empty());
  for (int h : heights) EXPECT_GT(h, 0);
}

TEST(WindowViews, AFinishedSelectionPopupReportsItOnce) {
  runtime::State s = Fresh();
  runtime::testing::RecordingActions actions(&s);
  int placed = 0, finished = 0;
  SelectionViews views = Selection(s, actions, [&](int, const selectionmenu::Popup&, int) { ++placed; });
  // Not the menu's current popup: it leaves at once and is finished after its exit.
  View popup = views.Popup("disable", [] { return false; }, [&] { ++finished; });
  tk::Offscreen ui((features::testing::LoadResources(), 224), 120, popup.Content.Toolkit());
  // 40 frames of 1/60 s are about 0.67 s of animation: enough for the exit to end, with `finished`
  // counted over the whole run so that a repeated report would show.
  for (int i = 0; i < 40; ++i) ui.Step(1.0 / 60);
  EXPECT_EQ(finished, 1);
  EXPECT_GE(placed, 40);  // every frame reports the placement
  // Popups are made without close work, yet their Close can still be called.
  popup.Close();
}

// The shell's side of a shortcut recording: the owner is kept in `Hold`.
class Recorder final : public runtime::testing::RecordingActions {
 public:
  explicit Recorder(runtime::State* s) : RecordingActions(s) {}
  void RecordShortcut(const std::string& owner) override {
    RecordingActions::RecordShortcut(owner);
    // The views read the owner back from the state, so logging the call alone would not make a
    // recording appear active.
    state->Hold.Recording = owner;
  }
  int Ended() const {
    int n = 0;
    // A recording is ended by a call with an empty owner, logged as "RecordShortcut()"; each match
    // adds 1.
    for (const std::string& c : calls) n += c == "RecordShortcut()";
    return n;
  }
};

// The onboarding window's consents start unticked: signing in waits for the user's own tick.
TEST(WindowViews, OnboardingConsentsStartUnticked) {
  runtime::State s = Fresh();
  s.Account.Issuer = "https://id.tovami.app";
  s.Account.IssuerHost = "id.tovami.app";
  s.Account.Portal = "https://id.tovami.app/account";
  runtime::testing::RecordingActions actions(&s);
  View v = Onboarding(s, actions);
  tk::Offscreen ui((features::testing::LoadResources(), 840), 560, v.Content.Toolkit());
  ui.Step();
  ui.Step();
  EXPECT_FALSE(ui.Get("accept-terms").checked);
  EXPECT_FALSE(ui.Get("share-usage").checked);
  EXPECT_FALSE(ui.Get("sign-in-google").enabled);
  ui.Click("accept-terms");
  // The click changes the page's consent; the step redraws the checkbox and the button from it.
  ui.Step();
  EXPECT_TRUE(ui.Get("accept-terms").checked);
  EXPECT_TRUE(ui.Get("sign-in-google").enabled);
  v.Close();
}

TEST(WindowViews, ASettingsViewStartsAtTheOverviewAndItsCloseEndsARecording) {
  runtime::State s = Fresh();
  Recorder actions(&s);
  {
    View v = Settings(s, actions);
    tk::Offscreen ui((features::testing::LoadResources(), 760), 560, v.Content.Toolkit());
    ui.Step();
    EXPECT_TRUE(ui.Get("nav/overview").selected);
    ui.Click("nav/dictation");
    ui.Step();
    ASSERT_TRUE(ui.Surface().Activate(ui.Get("dictation-shortcut/edit").id));
    ui.Step();
    // Makes sure a recording is active, or Close would have nothing to end and the count below
    // would prove nothing.
    ASSERT_FALSE(s.Hold.Recording.empty());
    v.Close();
    EXPECT_EQ(actions.Ended(), 1);
    // The second call stops at the flag in Once, so the page's own Close is not run again and the
    // count stays at 1.
    v.Close();  // once only
    EXPECT_EQ(actions.Ended(), 1);
  }
  // Reopened: the overview again, unless a new request names a section.
  View again = Settings(s, actions);
  tk::Offscreen ui(760, 560, again.Content.Toolkit());
  ui.Step();
  EXPECT_TRUE(ui.Get("nav/overview").selected);
  s.Focus.Section = "dictation";
  // Section and Seq are both set before the view is made, so the new page meets the request on its
  // first frame.
  ++s.Focus.Seq;
  View requested = Settings(s, actions);
  tk::Offscreen other(760, 560, requested.Content.Toolkit());
  other.Step();
  EXPECT_TRUE(other.Get("nav/dictation").selected);
}

}  // namespace
}  // namespace tovami::ui::app
