/*
 * Walks one test window through the settings: menu off, menu on, each client toggled, a client
 * missing, and off again. The recorded edits are checked as whole client lists, so a lost template
 * or a changed order would fail. The test changes the state itself between steps, since the clicks
 * leave it alone.
 */
#include "desktop/ui/features/selection/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::selection {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using application::SelectionClient;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

TEST(SelectionSettings, MenuSwitchAndClientRows) {
  runtime::State s;
  s.Preferences.Selection.Enabled = false;
  // One client on and one off, so a mix-up of the two flags would show.
  s.Preferences.Selection.Clients = {{"claude", true, "https://claude.ai/new?q={prompt}"},
                                     {"chatgpt", false, "https://chatgpt.com/?q={prompt}"}};
  RecordingActions actions(s);
  Window w(560, 400, [&](tk::Frame& f, const theme::Tokens& t) { Settings(f, s, actions, t); });
  w.ui.Step();
  const copy::Catalog en = copy::For("en");
  // Off: only the first row.
  EXPECT_FALSE(w.ui.Get("selection-enabled").checked);
  EXPECT_EQ(w.ui.Get("selection-enabled").name, en.Text(keys::SelectionEnabled));
  EXPECT_EQ(w.ui.Find("selection-client-claude"), nullptr);
  EXPECT_EQ(w.ui.Named(en.Text(keys::SelectionClaudeDetail)), nullptr);
  w.ui.Click("selection-enabled");
  ASSERT_EQ(actions.edited.size(), 1u);
  EXPECT_TRUE(actions.edited[0].Selection.Enabled);
  // The menu switch must carry the client list through unchanged.
  EXPECT_EQ(actions.edited[0].Selection.Clients, s.Preferences.Selection.Clients);
  // The click only recorded an edit, so the saved flag is set by hand to open the client rows.
  s.Preferences.Selection.Enabled = true;
  // Gives the disclosure time to open before its rows are looked up.
  features::testing::Advance(w.ui, 0.5);
  ASSERT_NE(w.ui.Find("selection-clients/selection-client-claude"), nullptr);
  EXPECT_TRUE(w.ui.Get("selection-client-claude").checked);
  EXPECT_FALSE(w.ui.Get("selection-client-chatgpt").checked);
  EXPECT_EQ(w.ui.Get("selection-client-chatgpt").name, en.Text(keys::SelectionChatGPT));
  // Claude must be drawn above ChatGPT, the order of Clients.
  EXPECT_LT(w.ui.Get("selection-client-claude").bounds.y, w.ui.Get("selection-client-chatgpt").bounds.y);
  // Claude off keeps ChatGPT's flag, both templates and the order; the state is not touched.
  const auto before = s.Preferences.Selection.Clients;
  w.ui.Click("selection-client-claude");
  ASSERT_EQ(actions.edited.size(), 2u);
  EXPECT_EQ(actions.edited[1].Selection.Clients,
            (std::vector<SelectionClient>{{"claude", false, before[0].Template}, {"chatgpt", false, before[1].Template}}));
  EXPECT_EQ(s.Preferences.Selection.Clients, before);
  w.ui.Click("selection-client-chatgpt");
  ASSERT_EQ(actions.edited.size(), 3u);
  // Claude is on again here because the earlier click never reached the state; each edit starts
  // from the saved list.
  EXPECT_EQ(actions.edited[2].Selection.Clients,
            (std::vector<SelectionClient>{{"claude", true, before[0].Template}, {"chatgpt", true, before[1].Template}}));
  // A client the preferences lack shows off; turning it on changes nothing else.
  s.Preferences.Selection.Clients = {before[1]};
  // Draws once more so that the switches show the list just assigned.
  w.ui.Step();
  EXPECT_FALSE(w.ui.Get("selection-client-claude").checked);
  w.ui.Click("selection-client-claude");
  ASSERT_EQ(actions.edited.size(), 4u);
  EXPECT_EQ(actions.edited[3].Selection.Clients, std::vector<SelectionClient>{before[1]});
  // Off again: the client rows go and keep their flags.
  s.Preferences.Selection.Clients = before;
  s.Preferences.Selection.Enabled = false;
  // The rows leave only after the disclosure has had time to close.
  features::testing::Advance(w.ui, 0.5);
  EXPECT_EQ(w.ui.Find("selection-client-claude"), nullptr);
  EXPECT_EQ(s.Preferences.Selection.Clients, before);
  // Four clicks made four calls; the direct changes to the state add none.
  EXPECT_EQ(actions.calls.size(), 4u);
  EXPECT_EQ(actions.calls.back(), kUpdatePreferences);
}

}  // namespace
}  // namespace tovami::ui::selection
