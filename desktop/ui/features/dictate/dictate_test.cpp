/*
 * Runs one table of session and model states through `Enabled` and the drawn button, then clicks
 * the button and compares the logged calls. Every case gets its own state, recorder and window, so
 * no call or look carries over to the next.
 */
#include "desktop/ui/features/dictate/dictate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::dictate {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::RecordingActions;
using features::testing::Window;

TEST(Dictate, EnabledAndLookPerState) {
  const copy::Catalog en = copy::For("en");
  // Must be the same palette that the window passes to its builder, since colours are compared
  // exactly.
  const theme::Tokens t = theme::Resolve(false);
  struct Case {
    std::string session, model;
    bool enabled, listening;
  };
  // `capturing` is the one running session step that leaves the button enabled; the last two rows
  // keep the session idle, so the model alone disables it.
  const std::vector<Case> cases{
      {"idle", "ready", true, false},         {"completed", "ready", true, false},
      {"capturing", "ready", true, true},     {"preparing", "ready", false, false},
      {"reviewing", "ready", false, false},   {"committing", "ready", false, false},
      {"finalizing", "ready", false, false},  {"idle", "loading", false, false},
      {"idle", "awaiting_download", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.model);
    runtime::State s;
    s.Dictation.State = domain::SessionState(c.session);
    // Three levels for five bars: the width checked below must not depend on how many levels there
    // are.
    s.Dictation.Levels = {0.2f, 0.9f, 0.5f};
    s.Model.State = c.model;
    s.Preferences.HoldKey = "right_alt";
    EXPECT_EQ(Enabled(s), c.enabled);
    RecordingActions actions(s);
    Window w(360, 80, [&](tk::Frame& f, const theme::Tokens& tokens) { Toggle(f, s, actions, tokens); });
    w.ui.Step();
    const tk::ElementInfo& b = w.ui.Get("dictate");
    EXPECT_FLOAT_EQ(b.bounds.h, 40);
    EXPECT_EQ(b.enabled, c.enabled);
    EXPECT_FLOAT_EQ(b.look.opacity, c.enabled ? 1 : 0.64f);
    // A disabled button keeps the accent text colour; its opacity of 0.64 marks it.
    EXPECT_EQ(b.look.text_color, c.listening ? t.OnFill : t.AccentText);
    EXPECT_EQ(b.name, en.Text(c.listening ? keys::StopDictate : keys::StartDictate));
    EXPECT_EQ(w.ui.Find("dictate/levels") != nullptr, c.listening);
    if (c.listening) {
      const tk::ElementInfo& bars = w.ui.Get("dictate/levels");
      EXPECT_FLOAT_EQ(bars.bounds.w, 5 * 3 + 4 * 2);
      EXPECT_LE(bars.bounds.h, 16);
    }
    EXPECT_NE(w.ui.Named(holdkey::Legend("right_alt", "windows")), nullptr);
    EXPECT_FLOAT_EQ(w.ui.Get("dictate/kbd").bounds.h, 20);
    // A click on a disabled button must log nothing.
    w.ui.Click("dictate");
    EXPECT_EQ(actions.calls, c.enabled ? std::vector<std::string>{"ToggleDictation"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovami::ui::dictate
