/*
 * Tests the tap counting of developer mode as plain calls with made-up times, then the version
 * line, the developer card and the export card as drawn in a test window. The window tests share
 * one pattern: a `State` that the test edits by hand, a `RecordingActions` that logs calls, and a
 * `Window` whose builder draws from both. A `Step` after an edit draws the frame that the next
 * checks read.
 */
#include "desktop/ui/features/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::diagnostics {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;
using std::chrono::milliseconds;

// An hour past the default time point, so a window's start differs from a default-constructed
// time.
const support::TimePoint kT0 = support::TimePoint{} + std::chrono::hours(1);

TEST(DeveloperEntry, TapWindows) {
  struct Case {
    std::string name;
    std::vector<int> at_ms;  // tap times after the first
    int unlocking;           // index of the tap that unlocks, -1 for none
  };
  std::vector<int> quick(10), exact(10), late(10);
  // `exact` spreads ten taps over the whole window: integer division gives 0, 555, 1111 and so on,
  // and 9 * 5000 / 9 puts the tenth at 5000 ms, the last moment that counts.
  for (int i = 0; i < 10; ++i) quick[i] = i * 100, exact[i] = i * 5000 / 9;
  for (int i = 0; i < 9; ++i) late[i] = i * 100;
  // The tenth tap is outside the window opened at 0 ms, so it counts as tap one of a new window.
  late[9] = 6000;
  std::vector<int> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = i * 100;
  std::vector<int> restart = late;
  // Nine more taps follow the one at 6000 ms, which has index 9, so the new window's tenth is
  // index 9 + 9 = 18.
  for (int i = 1; i < 10; ++i) restart.push_back(6000 + i * 100);
  const std::vector<Case> cases{
      {"ten quick taps", quick, 9},
      {"tenth exactly 5 s after the first", exact, 9},
      {"tenth 6 s after the first starts anew", late, -1},
      {"a new window unlocks on its tenth", restart, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeveloperEntry entry;
    int unlocked = -1;
    for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
      // Keeps the index of the first unlock; a later one does not overwrite it.
      if (entry.Tap(kT0 + milliseconds(c.at_ms[i])) && unlocked < 0) unlocked = static_cast<int>(i);
    }
    EXPECT_EQ(unlocked, c.unlocking);
    EXPECT_EQ(entry.unlocked, c.unlocking >= 0);
  }
  // After an unlock the count starts again: ten more taps in a window unlock again.
  DeveloperEntry entry;
  int unlocks = 0;
  // The taps fall 10 ms apart, from 0 to 190 ms, so all twenty fit in one 5 s span and the second
  // unlock has to come from the count being reset.
  for (int i = 0; i < 20; ++i) unlocks += entry.Tap(kT0 + milliseconds(twenty[i] / 10)) ? 1 : 0;
  EXPECT_EQ(unlocks, 2);
  EXPECT_EQ(entry.taps, 0);
}

TEST(DeveloperEntry, VersionLineUnlocksTheCardWhichStays) {
  const copy::Catalog en = copy::For("en");
  support::FakeClock clock;
  runtime::State s;
  s.Version = "1.4.2";
  RecordingActions actions(s);
  DeveloperEntry entry;
  entry.clock = &clock;
  Window w(420, 200, [&](tk::Frame& f, const theme::Tokens& t) {
    entry.Version(f, s, actions, t);
    entry.Card(f, s, actions, t);
  });
  w.ui.Step();
  EXPECT_NE(w.ui.Named(en.Version("1.4.2")), nullptr);
  EXPECT_EQ(w.ui.Find("developer-mode"), nullptr);
  // The clock moves 500 ms after each click, so the tenth click comes at 4500 ms, inside the 5 s
  // window.
  for (int i = 0; i < 9; ++i) {
    w.ui.Click("developer-entry");
    clock.Advance(milliseconds(500));
  }
  EXPECT_TRUE(actions.calls.empty());  // no feedback before the tenth
  EXPECT_EQ(w.ui.Find("developer-mode"), nullptr);
  w.ui.Click("developer-entry");
  ASSERT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
  EXPECT_TRUE(actions.edited.back().DeveloperMode);
  w.ui.Step();
  ASSERT_NE(w.ui.Find("developer-mode"), nullptr);
  EXPECT_FALSE(w.ui.Get("developer-mode").checked);  // shows the saved value, still off here

  // The recorder logs the edit without saving it, so the test sets the saved value itself.
  s.Preferences.DeveloperMode = true;
  w.ui.Step();
  EXPECT_TRUE(w.ui.Get("developer-mode").checked);
  EXPECT_EQ(w.ui.Get("developer-mode").name, en.Text(keys::DeveloperMode));
  w.ui.Click("developer-mode");
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_FALSE(actions.edited.back().DeveloperMode);
  s.Preferences.DeveloperMode = false;
  w.ui.Step();
  EXPECT_NE(w.ui.Find("developer-mode"), nullptr);  // unlocked for the life of the page
}

TEST(DeveloperEntry, CardOnAFreshPageWhileDeveloperModeIsOn) {
  runtime::State s;
  s.Preferences.DeveloperMode = true;
  RecordingActions actions(s);
  DeveloperEntry entry;
  Window w(420, 200, [&](tk::Frame& f, const theme::Tokens& t) { entry.Card(f, s, actions, t); });
  w.ui.Step();
  EXPECT_NE(w.ui.Find("developer-mode"), nullptr);
  // This entry was never unlocked by taps, so the card depends on the preference alone and goes
  // with it.
  s.Preferences.DeveloperMode = false;  // as after a restart: the field is never stored
  w.ui.Step();
  EXPECT_EQ(w.ui.Find("developer-mode"), nullptr);
}

TEST(Diagnostics, ExportCardByPhase) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    std::string phase;
    std::string_view detail;  // empty: the tip row
    std::string_view button;
    bool enabled;
  };
  // Just `exporting` disables the button; `cancelled` looks the same as no phase at all.
  const std::vector<Case> cases{
      {"saved", keys::DiagnosticsSaved, keys::DiagnosticsExport, true},
      {"failed", keys::DiagnosticsFailed, keys::DiagnosticsExport, true},
      {"exporting", "", keys::DiagnosticsExporting, false},
      {"", "", keys::DiagnosticsExport, true},
      {"cancelled", "", keys::DiagnosticsExport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    runtime::State s;
    s.Diagnostics.Phase = c.phase;
    RecordingActions actions(s);
    Window w(460, 120, [&](tk::Frame& f, const theme::Tokens& t) { Card(f, s, actions, t); });
    w.ui.Step();
    EXPECT_NE(w.ui.Named(en.Text(keys::DiagnosticsTitle)), nullptr);
    for (std::string_view d : {keys::DiagnosticsSaved, keys::DiagnosticsFailed}) {
      // An empty `detail` matches neither key, so both texts must be absent in those rows.
      EXPECT_EQ(w.ui.Named(en.Text(d)) != nullptr, d == c.detail) << d;
    }
    const tk::ElementInfo& b = w.ui.Get("export-diagnostics");
    EXPECT_EQ(b.name, en.Text(c.button));
    EXPECT_EQ(b.enabled, c.enabled);
    // The click is sent to the disabled button too, which must log nothing.
    w.ui.Click("export-diagnostics");
    EXPECT_EQ(actions.calls, c.enabled ? std::vector<std::string>{"ExportDiagnostics"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovami::ui::diagnostics
