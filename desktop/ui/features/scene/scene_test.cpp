/*
 * Draws the scene card in a test window and checks it against a state that each test builds from
 * Target. RecordingActions notes the calls the card makes as strings, so a choice is checked by
 * its text. The cases cover when the card appears, its look and subtitle, choosing by keyboard,
 * and the height of the popup.
 */
#include "desktop/ui/features/scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::scene {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::RecordingActions;
using features::testing::Window;

// A state in which each condition of Shown holds, so a test that changes one field sees the effect
// of that field alone.
runtime::State Target() {
  runtime::State s;
  s.SceneTarget.Known = true;
  s.SceneTarget.AppName = "Editor";
  s.SceneTarget.Hints.App = "org.example.editor";
  s.Preferences.Polish = true;
  s.Preferences.MatchApp = true;
  s.Preferences.PolishEngine = "local";
  s.Polish.State = "ready";
  return s;
}

TEST(Scene, WhenTheCardIsDrawn) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(runtime::State&);
    bool shown;
  };
  const std::vector<Case> cases{
      {"all on", [](runtime::State&) {}, true},
      {"polish off", [](runtime::State& s) { s.Preferences.Polish = false; }, false},
      {"match off", [](runtime::State& s) { s.Preferences.MatchApp = false; }, false},
      {"nothing in front", [](runtime::State& s) { s.SceneTarget.Known = false; }, false},
      {"local unsupported", [](runtime::State& s) { s.Polish.State = "unsupported"; }, false},
      {"cloud on unsupported", [](runtime::State& s) {
         // The cloud engine does not depend on the local one, so the card stays.
         s.Polish.State = "unsupported";
         s.Preferences.PolishEngine = "cloud";
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s = Target();
    c.change(s);
    EXPECT_EQ(Shown(s), c.shown);
    RecordingActions actions(s);
    Window w(360, 200, [&](tk::Frame& f, const theme::Tokens& t) { Card(f, s, actions, t); });
    w.ui.Step();
    // Looks for the drawn element too, so Card and Shown cannot drift apart.
    EXPECT_EQ(w.ui.Find("scene") != nullptr, c.shown);
  }
}

TEST(Scene, LooksAndPopupHeight) {
  EXPECT_EQ(LookOf(domain::Scene::kWork).icon, "briefcase");
  EXPECT_EQ(LookOf(domain::Scene::kEmail).key, keys::SceneEmail);
  EXPECT_EQ(LookOf(domain::Scene::kPrompt).icon, "code");
  EXPECT_EQ(LookOf(domain::Scene::kSearch).icon, "search");
  // The list scene has no look of its own and falls through to chat, as the empty scene does on
  // the next line.
  EXPECT_EQ(LookOf(domain::Scene::kList).key, keys::SceneChat);
  EXPECT_EQ(LookOf(domain::Scene()).icon, "message-circle");
  // 20 less 10 is 10, raised to 56; 266 less 10 lands exactly on the upper bound; 890 is cut to
  // 256.
  EXPECT_FLOAT_EQ(PopupHeight(20), 56);
  EXPECT_FLOAT_EQ(PopupHeight(100), 90);
  EXPECT_FLOAT_EQ(PopupHeight(266), 256);
  EXPECT_FLOAT_EQ(PopupHeight(900), 256);
}

TEST(Scene, SourceSubtitleAndPlace) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    std::string name, site, app_name, override_scene;
    std::string_view subtitle;
    std::string place;  // empty: no place and no dot
  };
  // The "list" override is saved like the others, yet the decision does not count it as the
  // user's, so the subtitle stays automatic.
  const std::vector<Case> cases{
      {"automatic", "", "Editor", "", keys::SceneAutomatic, "Editor"},
      {"chosen", "", "Editor", "email", keys::SceneChosen, "Editor"},
      {"not a choice", "", "Editor", "list", keys::SceneAutomatic, "Editor"},
      {"site over app", "mail.example.com", "Browser", "", keys::SceneAutomatic, "mail.example.com"},
      {"no place", "", "", "", keys::SceneAutomatic, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s = Target();
    s.SceneTarget.AppName = c.app_name;
    s.SceneTarget.Hints.Site = c.site;
    if (!c.override_scene.empty()) {
      // The key comes from the hints, so the site must be set before it is made; otherwise the
      // override could land under another key.
      const std::string key = domain::SceneKey(s.SceneTarget.Hints);
      s.Preferences.SceneOverrides[key] = domain::Scene(c.override_scene);
    }
    RecordingActions actions(s);
    Window w(360, 200, [&](tk::Frame& f, const theme::Tokens& t) { Card(f, s, actions, t); });
    w.ui.Step();
    const tk::ElementInfo& card = w.ui.Get("scene");
    EXPECT_FLOAT_EQ(card.bounds.h, 48);
    EXPECT_EQ(card.name, en.Text(keys::SceneCardLabel));
    EXPECT_NE(w.ui.Named(en.Text(c.subtitle)), nullptr);
    if (c.override_scene == "email") {
      EXPECT_NE(w.ui.Named(en.Text(keys::SceneEmail)), nullptr);
    }
    if (!c.place.empty()) {
      EXPECT_NE(w.ui.Named(c.place), nullptr);
    } else {
      // Target starts with the name "Editor", so this also shows that the case's empty name
      // replaced it.
      EXPECT_EQ(w.ui.Named("Editor"), nullptr);
    }
  }
}

TEST(Scene, ChoosingSendsTheSceneAndAutomaticClearsIt) {
  const theme::Tokens t = theme::Resolve(false);
  runtime::State s = Target();
  RecordingActions actions(s);
  Window w(360, 400, [&](tk::Frame& f, const theme::Tokens& tokens) { Card(f, s, actions, tokens); });
  w.ui.Settle();
  w.ui.Click("scene");
  w.ui.Settle();
  EXPECT_EQ(w.ui.Get("scene").look.background, t.AccentSoft);  // open
  // Items: automatic, then chat, email, work, prompt, search.
  w.ui.SendKey(tk::Key::Down);
  // The highlight starts on automatic: one Down reaches chat and the second reaches email.
  w.ui.SendKey(tk::Key::Down);
  w.ui.SendKey(tk::Key::Enter);
  EXPECT_EQ(actions.calls, std::vector<std::string>{"ChooseScene:email"});

  const std::string key = domain::SceneKey(s.SceneTarget.Hints);
  // With work fixed, going back to automatic is a real change of value, which Card needs before it
  // calls ChooseScene.
  s.Preferences.SceneOverrides[key] = domain::Scene::kWork;
  w.ui.Step();
  w.ui.Click("scene");
  // Home goes to the first item, which is automatic.
  w.ui.SendKey(tk::Key::Home);
  w.ui.SendKey(tk::Key::Enter);
  // Stops the test here if the call is missing, because the next line indexes the second entry.
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls[1], "ChooseScene");  // the empty scene: automatic again
}

TEST(Scene, PopupFitsTheLargerRoom) {
  runtime::State s = Target();
  RecordingActions actions(s);
  struct Case {
    float height;
  };
  // With a card 48 high, a window of 160 leaves at most 108 on one side, so the popup is at most
  // 98 and the exact check runs. A window of 600 leaves at least 272 on the larger side, which
  // gives the full 256 and skips that check.
  for (const Case& c : std::vector<Case>{{160}, {600}}) {
    SCOPED_TRACE(c.height);
    Window w(360, c.height, [&](tk::Frame& f, const theme::Tokens& t) { Card(f, s, actions, t); });
    w.ui.Settle();
    w.ui.Click("scene");
    w.ui.Settle();
    const tk::Rect card = w.ui.Get("scene").bounds;
    // The same sum as in Card, worked out from the drawn bounds.
    const float room = std::max(card.y - 4, c.height - (card.y + card.h) - 4);
    const tk::ElementInfo* area = nullptr;
    for (const auto& e : w.ui.Surface().Elements()) {
      if (e.role == tk::Role::ScrollPane) area = &e;
    }
    ASSERT_NE(area, nullptr);
    // The small margin allows for float rounding in the layout.
    EXPECT_LE(area->bounds.h, PopupHeight(room) + 0.01f);
    if (PopupHeight(room) < 150) {
      EXPECT_FLOAT_EQ(area->bounds.h, PopupHeight(room));  // six items do not fit: it scrolls
    }
  }
}

}  // namespace
}  // namespace tovami::ui::scene
