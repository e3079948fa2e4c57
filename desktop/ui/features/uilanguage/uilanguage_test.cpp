/*
 * Drives the language picker by click and keyboard in an offscreen window, once in each direction.
 * It checks the label, the width and the recorded edit, then feeds the edit back to see the label
 * in the other language.
 */
#include "desktop/ui/features/uilanguage/uilanguage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::uilanguage {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

TEST(UILanguage, SwitchesBetweenTheTwoCatalogues) {
  struct Case {
    std::string from, to;
    tk::Key key;
  };
  // End moves to the last option, Chinese, and Home to the first, English, so each case picks the
  // language it did not start with.
  for (const Case& c : std::vector<Case>{{"en", "zh-CN", tk::Key::End}, {"zh-CN", "en", tk::Key::Home}}) {
    SCOPED_TRACE(c.from);
    const copy::Catalog cat = copy::For(c.from);
    runtime::State s;
    s.Preferences.UILanguage = c.from;
    RecordingActions actions(s);
    Window w(400, 200, [&](tk::Frame& f, const theme::Tokens&) { Picker(f, s, actions); });
    w.ui.Step();
    const tk::ElementInfo& select = w.ui.Get("ui-language");
    EXPECT_EQ(select.name, cat.Text(keys::LanguageLabel));
    EXPECT_FLOAT_EQ(select.bounds.w, 180);
    EXPECT_NE(w.ui.Named(cat.Text(c.from == "zh-CN" ? keys::LanguageChinese : keys::LanguageEnglish)), nullptr);
    w.ui.Click("ui-language");
    w.ui.SendKey(c.key);
    w.ui.SendKey(tk::Key::Enter);
    // Opening the list and moving in it must record nothing; only Enter leads to the single edit.
    ASSERT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
    EXPECT_EQ(actions.edited.back().UILanguage, c.to);
    // The recorder leaves the state alone, so the test stores the edited preferences itself before
    // the next frame.
    s.Preferences = actions.edited.back();
    w.ui.Step();
    EXPECT_EQ(w.ui.Get("ui-language").name, copy::For(c.to).Text(keys::LanguageLabel));
  }
}

}  // namespace
}  // namespace tovami::ui::uilanguage
