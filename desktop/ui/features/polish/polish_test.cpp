/*
 * Drives the polish blocks in an offscreen window and checks both what is drawn and what is sent.
 * A harness owns the state, the recording actions and the window; a test sets the state, steps a
 * frame, finds elements by key path or accessible name, and clicks. Preference changes land in
 * that same state, so a further step shows their effect, while the local model's status is written
 * by the test in place of the shell. Tables cover combinations of status, engine and installed
 * file; single runs cover sequences of clicks.
 */
#include "desktop/ui/features/polish/polish.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"

namespace tovami::ui::polish {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using runtime::testing::RecordingActions;

// The order of the members matters: `actions` points at `state`, the window's callback uses all
// three members above it, and `ui` refers into the window. The callback holds `this`, so a harness
// must stay where it was built.
struct Harness {
  State state;
  RecordingActions actions{&state};
  std::function<void(Frame&, const State&, Actions&, Tokens)> block;
  features::testing::Window window{640, 700, 0,
                                   [this](Frame& f, const Tokens& tokens) { block(f, state, actions, tokens); }};
  tk::Offscreen& ui = window.ui;
  explicit Harness(decltype(block) b) : block(std::move(b)) {
    // Fixes the language so that drawn text can be compared with `T`, which reads the English
    // catalog.
    state.Preferences.UILanguage = "en";
  }
  std::string T(std::string_view key) const { return copy::For("en").Text(key); }
  bool Has(std::string_view path) const { return ui.Find(path) != nullptr; }
  // Clicks the element with that accessible name (for unkeyed parts such as segments).
  void ClickNamed(std::string_view name) {
    const tk::ElementInfo* e = ui.Named(name);
    // The assertion leaves this helper only; the calling test runs on and fails at its next check.
    ASSERT_NE(e, nullptr) << name;
    // Aims at the middle of the element: with x 10 and width 40 the click lands at 30.
    const tk::Point p{e->bounds.x + e->bounds.w / 2, e->bounds.y + e->bounds.h / 2};
    ui.Surface().PointerMove(p);
    ui.Surface().PointerDown(p);
    ui.Surface().PointerUp(p);
    // Draws a frame after the release so that the block can react to the click.
    ui.Step();
  }
};

TEST(PolishChoice, OptionsDetailsMarksAndButtons) {
  // The first four fields are put into the state; the others say what the block must then show.
  struct Case {
    bool polish;
    std::string engine, local_state;
    bool installed;
    std::string choice;
    bool local_disabled, local_mark, download, cancel, status_open;
  };
  // The second row keeps polishing saved as on but expects "off", since the local model is
  // unsupported. The fifth has the file installed but not ready, so it expects neither a download
  // button nor a mark.
  const std::vector<Case> cases = {
      {false, "local", "off", false, "off", false, false, false, false, false},
      {true, "local", "unsupported", false, "off", true, false, false, false, false},
      {true, "cloud", "unsupported", false, "cloud", true, false, false, false, false},
      {true, "local", "off", false, "local", false, false, true, false, false},
      {true, "local", "off", true, "local", false, false, false, false, false},
      {true, "local", "provisioning", false, "local", false, false, false, true, true},
      {true, "local", "loading", true, "local", false, false, false, false, true},
      {true, "local", "failed", false, "local", false, false, false, false, true},
      {true, "local", "ready", true, "local", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_state + " " + c.engine + (c.polish ? " on" : " off"));
    Harness h(Choice);
    h.state.Preferences.Polish = c.polish;
    h.state.Preferences.PolishEngine = c.engine;
    h.state.Polish.State = c.local_state;
    h.state.Polish.Installed = c.installed;
    // Set in every case, so that the size could show; the detail check below expects it only where
    // the file is neither unsupported nor installed.
    h.state.Polish.SizeBytes = 734003200;
    h.ui.Step();
    EXPECT_EQ(ChoiceOf(h.state), c.choice);
    // Checks all three radio buttons, so a second one left checked would fail as well.
    for (std::string v : {"off", "local", "cloud"}) EXPECT_EQ(h.ui.Get("polish-" + v).checked, v == c.choice) << v;
    EXPECT_EQ(h.ui.Get("polish-local").enabled, !c.local_disabled);
    // Only the local option's mark carries this name, so finding it shows that the local mark is
    // there and not that of another option.
    EXPECT_EQ(h.ui.Named(h.T(keys::PolishReady)) != nullptr, c.local_mark);
    EXPECT_EQ(h.Has("option-local/download"), c.download);
    EXPECT_EQ(h.Has("option-local/cancel-download"), c.cancel);
    // An open section shows either a progress bar or a failure notice; a closed one has neither
    // under its key.
    EXPECT_EQ(h.Has("local-status/bar") || h.Has("local-status/failed"), c.status_open);
    // Follows the same precedence as the block: unsupported first, then installed, then the size.
    const std::string detail = c.local_state == "unsupported" ? h.T(keys::PolishUnsupported)
                               : c.installed                   ? h.T(keys::PolishDetail)
                                                               : copy::For("en").DownloadSize(734003200);
    EXPECT_NE(h.ui.Named(detail), nullptr) << detail;
  }
}

// One rule decides whether the local model can be had: a file this build cannot verify is not
// offered unless it is installed already, and an unavailable choice is never shown selected.
TEST(PolishChoice, AFileWithNoVerifiedSourceIsNeitherOfferedNorSelected) {
  struct Case {
    std::string local_state;
    bool unpinned, installed;
    bool available;
  };
  // The pairs to compare are "off" without a source, which turns available once the file is
  // installed, and "unsupported", which stays unavailable even with the file installed.
  const std::vector<Case> cases = {
      {"off", true, false, false},     {"failed", true, false, false}, {"off", true, true, true},
      {"ready", true, true, true},     {"off", false, false, true},    {"unsupported", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_state + (c.unpinned ? " unpinned" : " pinned") + (c.installed ? " installed" : ""));
    Harness h(Choice);
    h.state.Preferences.Polish = true;
    h.state.Preferences.PolishEngine = "local";
    h.state.Polish.State = c.local_state;
    h.state.Polish.Unpinned = c.unpinned;
    h.state.Polish.Installed = c.installed;
    h.state.Polish.SizeBytes = 1280835840;
    h.ui.Step();
    EXPECT_EQ(LocalAvailable(h.state), c.available);
    EXPECT_EQ(Available(h.state), c.available);
    EXPECT_EQ(ChoiceOf(h.state), c.available ? "local" : "off");
    EXPECT_EQ(h.ui.Get("polish-local").checked, c.available);
    EXPECT_EQ(h.ui.Get("polish-local").enabled, c.available);
    // Tests one direction only: an available model may also lack the button, for instance when it
    // is installed.
    EXPECT_FALSE(!c.available && h.Has("option-local/download"));
    // The size belongs to a file that can still be fetched, so an installed or unavailable model
    // must not show it.
    EXPECT_EQ(h.ui.Named(copy::For("en").DownloadSize(1280835840)) != nullptr, c.available && !c.installed);
    // Covers the failed case too: there the choice falls back to "off", the status section stays
    // closed, and the option's detail gives the reason.
    if (c.unpinned && !c.installed) {
      EXPECT_NE(h.ui.Named(h.T(keys::ModelNoSource)), nullptr);
    }
  }
}

TEST(PolishChoice, ChoosingSetsBothPreferencesAndOffKeepsTheEngine) {
  Harness h(Choice);
  h.state.Polish.State = "off";
  h.ui.Step();
  h.ui.Click("polish-cloud");
  EXPECT_TRUE(h.state.Preferences.Polish);
  EXPECT_EQ(h.state.Preferences.PolishEngine, "cloud");
  // Each click needs a fresh frame first, because the block compares against the choice it drew
  // from the state.
  h.ui.Step();
  h.ui.Click("polish-off");
  EXPECT_FALSE(h.state.Preferences.Polish);
  // Cloud must survive turning polishing off; only choosing local below replaces it.
  EXPECT_EQ(h.state.Preferences.PolishEngine, "cloud");
  h.ui.Step();
  h.ui.Click("polish-local");
  EXPECT_TRUE(h.state.Preferences.Polish);
  EXPECT_EQ(h.state.Preferences.PolishEngine, "local");
  // Empties the record of the preference updates so far, so that the download stands alone in the
  // next one.
  h.actions.Take();
  h.ui.Step();
  h.ui.Click("option-local/download");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"DownloadPolish"});
}

TEST(PolishChoice, CancelTurnsPolishingOffAndTheStatusKeepsItsLastContentWhileClosing) {
  Harness h(Choice);
  h.state.Preferences.Polish = true;
  // A download at 50 of 100 bytes, no failure, not installed, with a size of 100. The bar should
  // then stand at 50 / 100 = 0.5.
  h.state.Polish = {"provisioning", "downloading", 50, 100, {}, false, 100};
  h.ui.Step();
  // Lets the opening finish, so that the later steps measure the closing alone.
  h.ui.Settle();
  ASSERT_EQ(h.ui.Get("local-status/bar").value, 0.5);
  h.ui.Click("option-local/cancel-download");
  EXPECT_FALSE(h.state.Preferences.Polish);
  EXPECT_EQ(h.state.Preferences.PolishEngine, "local");
  // The shell stops provisioning; the closing section still shows the download it showed.
  h.state.Polish = {"off", "", 0, 0, {}, false, 100};
  h.ui.Step();
  // One step after the cancel the section is still closing, and its bar must come from the
  // remembered status, since the state already says "off".
  EXPECT_TRUE(h.Has("local-status/bar"));
  // Runs the closing to its end, after which the bar must be gone.
  h.ui.Settle();
  EXPECT_FALSE(h.Has("local-status/bar"));
}

TEST(PolishStatus, BodyByLocalState) {
  struct Case {
    std::string state, phase, failure;
    bool polish, installed;
    std::string text;  // expected text, or "" for none
    bool bar, download, cancel;
    // Last and with a default, so that the rows about a file with a source can leave it out.
    bool unpinned = false;
  };
  const auto en = copy::For("en");
  // The two rows that share "ARTIFACT_UNVERIFIED" differ only in the last field and expect
  // different texts, while "PROVISIONING_FAILED" expects the network text with or without a
  // source.
  const std::vector<Case> cases = {
      {"unsupported", "", "", true, false, en.Text(keys::PolishUnsupported), false, false, false},
      {"failed", "", "ARTIFACT_UNVERIFIED", true, false, en.Text(keys::ModelFailChecksum), false, false, false},
      // Refused before any byte was fetched: never called corrupted.
      {"failed", "", "ARTIFACT_UNVERIFIED", true, false, en.Text(keys::ModelFailUnpinned), false, false, false, true},
      {"failed", "", "PROVISIONING_FAILED", true, false, en.Text(keys::ModelFailNetwork), false, false, false, true},
      // A file with no verified source is not offered: no download that cannot work.
      {"off", "", "", true, false, en.Text(keys::ModelNoSource), false, false, false, true},
      {"failed", "", "PROVISIONING_FAILED", true, false, en.Text(keys::ModelFailNetwork), false, false, false},
      {"failed", "", "MODEL_MISSING", true, false, en.Text(keys::FailModelTitle), false, false, false},
      {"provisioning", "downloading", "", true, false, en.Progress(25, 100), true, false, true},
      {"provisioning", "verifying", "", true, false, en.Text(keys::ModelVerifying), true, false, true},
      {"loading", "", "", true, true, en.Text(keys::PolishLoading), true, false, false},
      {"ready", "", "", true, true, "", false, false, false},
      {"off", "", "", true, false, en.DownloadSize(2048), false, true, false},
      {"off", "", "", false, false, en.DownloadSize(2048), false, false, false},
      {"off", "", "", true, true, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.phase + " " + c.failure);
    Harness h(Row);
    h.state.Preferences.Polish = c.polish;
    // Progress of 25 of 100 and a size of 2048 are set in every case, so a bar or size that shows
    // up in the wrong status is caught.
    h.state.Polish = {c.state, c.phase, 25, 100, domain::ErrorCode(c.failure), c.installed, 2048, c.unpinned};
    h.ui.Step();
    // An empty text skips this check only; the bar and both buttons are still expected to be
    // absent.
    if (!c.text.empty()) {
      EXPECT_NE(h.ui.Named(c.text), nullptr) << c.text;
    }
    EXPECT_EQ(h.Has("bar"), c.bar);
    EXPECT_EQ(h.Has("download"), c.download);
    EXPECT_EQ(h.Has("cancel-download"), c.cancel);
    if (c.bar) {
      const auto& bar = h.ui.Get("bar");
      // Verifying and loading must show a bar without a value even though the byte counts are
      // filled in.
      EXPECT_EQ(bar.value.has_value(), c.phase == "downloading");
    }
  }
}

// A failure notice takes the height of its text (no line runs under what follows), and offers a
// retry only where trying again can work: a file this build cannot verify fails every time.
TEST(PolishStatus, TheFailureNoticeFitsItsTextAndOffersOnlyWhatCanWork) {
  const auto en = copy::For("en");
  for (const auto& [unpinned, text, retry] : {std::tuple{true, en.Text(keys::ModelFailUnpinned), false},
                                              {false, en.Text(keys::ModelFailChecksum), true}}) {
    SCOPED_TRACE(text);
    Harness h(Row);
    h.state.Preferences.Polish = true;
    h.state.Polish = {"failed", "", 0, 0, domain::ErrorCode("ARTIFACT_UNVERIFIED"), false, 2048, unpinned};
    h.ui.Step();
    h.ui.Step();
    EXPECT_EQ(h.Has("failed/retry"), retry);
    const tk::ElementInfo* shown = h.ui.Named(text);
    ASSERT_NE(shown, nullptr);
    const tk::Rect notice = h.ui.Get("failed").bounds;
    // Half a unit of slack allows for rounding in the layout.
    EXPECT_GE(notice.y + notice.h + 0.5f, shown->bounds.y + shown->bounds.h) << "the notice holds all its lines";
    // The longer text must really wrap in this window; on a single line the height check above
    // would prove little.
    EXPECT_GE(h.ui.Surface().TextLines(shown->id).size(), unpinned ? 2u : 1u);
  }
}

TEST(PolishStatus, RetryDownloadAndTheSwitch) {
  Harness h(Row);
  h.state.Preferences.Polish = true;
  // No failure code is set, so the notice has the general title and offers a retry.
  h.state.Polish.State = "failed";
  h.ui.Step();
  h.ui.Click("failed/retry");
  h.state.Polish.State = "off";
  h.ui.Step();
  h.ui.Click("download");
  h.ui.Click("polish");
  // The clicks must arrive in this order, one action each, with the switch sending a preference
  // update and not a cancel of its own.
  EXPECT_EQ(h.actions.Take(), (std::vector<std::string>{"RetryPolish", "DownloadPolish", "UpdatePreferences(_)"}));
  EXPECT_FALSE(h.state.Preferences.Polish);
  // Unsupported here: the switch is off and disabled unless the engine is cloud.
  h.state.Preferences.Polish = true;
  h.state.Polish.State = "unsupported";
  h.ui.Step();
  // Polishing is still saved as on here; what the switch shows also depends on the model being
  // available.
  EXPECT_FALSE(h.ui.Get("polish").checked);
  EXPECT_FALSE(h.ui.Get("polish").enabled);
  h.state.Preferences.PolishEngine = "cloud";
  h.ui.Step();
  EXPECT_TRUE(h.ui.Get("polish").checked);
  EXPECT_TRUE(h.ui.Get("polish").enabled);
  // With the cloud engine the row draws no local status, so the reason must be gone too.
  EXPECT_EQ(h.ui.Named(h.T(keys::PolishUnsupported)), nullptr);
}

TEST(PolishRows, EngineAndPunctuationByLanguage) {
  for (std::string lang : {"en", "zh-CN"}) {
    SCOPED_TRACE(lang);
    // Draws both rows in one window, so that a single harness can work them in turn.
    Harness h([](Frame& f, const State& s, Actions& a, Tokens t) {
      Engine(f, s, a, t);
      Punctuation(f, s, a, t);
    });
    h.state.Preferences.UILanguage = lang;
    h.ui.Step();
    EXPECT_EQ(h.ui.Get("punctuation").name, copy::For(lang).Text(keys::PunctuationLabel));
    h.ui.Focus("punctuation");
    h.ui.SendKey(tk::Key::Down);
    h.ui.SendKey(tk::Key::End);
    h.ui.SendKey(tk::Key::Enter);
    // The keys above pick the last item of the list, which is "spaces" in Chinese, with four
    // items, and "omit" in English, with three.
    EXPECT_EQ(h.state.Preferences.Punctuation.Text(), lang == "zh-CN" ? "spaces" : "omit");
    h.ui.Step();
    // The name is looked up in the language under test, because the segment's label is translated.
    h.ClickNamed(copy::For(lang).Text(keys::PolishEngineCloud));
    EXPECT_EQ(h.state.Preferences.PolishEngine, "cloud");
  }
}

TEST(PolishRows, MatchAppAndContextOnlyWhileAvailableWithThePermissionNotice) {
  Harness h([](Frame& f, const State& s, Actions& a, Tokens t) {
    MatchApp(f, s, a, t);
    Context(f, s, a, t);
  });
  h.state.Polish.State = "unsupported";
  h.state.Preferences.Polish = true;
  h.state.Permissions.Accessibility = "denied";
  h.ui.Step();
  EXPECT_FALSE(h.Has("match-app"));
  EXPECT_FALSE(h.Has("context-cursor"));
  // Switching the engine alone brings the rows back, although the local model is still
  // unsupported.
  h.state.Preferences.PolishEngine = "cloud";
  h.ui.Step();
  for (std::string k : {"match-app", "context-cursor", "context-screen", "context-history"}) {
    EXPECT_TRUE(h.ui.Get(k).checked) << k;
  }
  // Asserted, not just expected, because the click below needs the notice to be there.
  ASSERT_TRUE(h.Has("screen-permission"));
  h.actions.Take();
  h.ui.Click("screen-permission/allow");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"RequestAccessibility"});
  h.ui.Click("context-history");
  // The pair of checks shows that a row writes its own preference and leaves its neighbour alone.
  EXPECT_FALSE(h.state.Preferences.ContextHistory);
  EXPECT_TRUE(h.state.Preferences.ContextScreen);
  h.state.Permissions.Accessibility = "granted";
  h.ui.Step();
  EXPECT_FALSE(h.Has("screen-permission"));
  // Missing permission alone must not bring the notice back: the screen switch has to be on as
  // well.
  h.state.Permissions.Accessibility = "denied";
  h.state.Preferences.ContextScreen = false;
  h.ui.Step();
  EXPECT_FALSE(h.Has("screen-permission"));
}

}  // namespace
}  // namespace tovami::ui::polish
