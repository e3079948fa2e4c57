/*
 * Runs the translation controls in a test window and checks both what they show and which actions
 * they send. Each window draws from a local state captured by reference, so a test changes that
 * state and calls Step to see the result. Clicks only record calls; where the saved key has to
 * change, the test edits the state itself in place of the shell. Take hands over the recorded
 * calls and clears them, so each check sees only what came after the last one.
 */
#include "desktop/ui/features/holdkey/translation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"

namespace tovami::ui::holdkey {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

// Expected texts come from the English catalogue, while the controls use the state's UILanguage.
// The tests leave that at its default, so the default has to resolve to the same texts.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

// The switch sends the key that the shell then saves; the shell keeps the old key aside when
// translation goes off, as `SetTranslateKey` does.
TEST(TranslationToggle, OffAndOnAgainRestoresTheSameKey) {
  runtime::State s;
  s.Preferences.HoldKey = "right_alt";
  s.Preferences.SecondHoldKey = "off";
  s.Preferences.TranslateKey = "left_ctrl";
  runtime::testing::RecordingActions actions(&s);
  PickerState picker;
  Window w(500, 120, [&](tk::Frame& f, const theme::Tokens& t) { TranslationToggle(f, s, actions, picker, t); });
  w.ui.Step();
  EXPECT_TRUE(w.ui.Get("translation-enabled").checked);
  EXPECT_EQ(w.ui.Get("translation-enabled").name, En().Text(keys::TranslateEnabled));
  EXPECT_NE(w.ui.Named(En().Text(keys::TranslateGroup)), nullptr);
  w.ui.Click("translation-enabled");
  EXPECT_EQ(actions.Take(), std::vector<std::string>{"SetTranslateKey(off)"});
  w.ui.Step();
  EXPECT_TRUE(w.ui.Get("translation-enabled").checked);  // the saved value until the shell answers
  // Plays the shell's part: choosing "off" moves "left_ctrl" into PreviousTranslateKey, which the
  // second click then brings back.
  s.Preferences.ChooseTranslateKey("windows", "off");
  EXPECT_EQ(s.Preferences.PreviousTranslateKey, "left_ctrl");
  w.ui.Step();
  EXPECT_FALSE(w.ui.Get("translation-enabled").checked);
  w.ui.Click("translation-enabled");
  EXPECT_EQ(actions.Take(), std::vector<std::string>{"SetTranslateKey(left_ctrl)"});
}

// The cases follow the order of choice when no key is assigned: the previous key if it is free,
// then "right_ctrl", then "right_alt". In the second case dictation already holds the remembered
// "left_ctrl", so "right_ctrl" is sent. In the third there is no previous key and dictation holds
// "right_ctrl", which leaves "right_alt".
TEST(TranslationToggle, SwitchingOnChoosesAFreeKey) {
  struct Case {
    const char* name;
    std::string hold, second, previous, sent;
  };
  const std::vector<Case> cases = {
      {"the platform default", "right_alt", "off", "", "right_ctrl"},
      {"previous taken by dictation", "left_ctrl", "off", "left_ctrl", "right_ctrl"},
      {"default taken", "right_ctrl", "off", "", "right_alt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s;
    s.Preferences.HoldKey = c.hold;
    s.Preferences.SecondHoldKey = c.second;
    s.Preferences.TranslateKey = "off";
    s.Preferences.PreviousTranslateKey = c.previous;
    runtime::testing::RecordingActions actions(&s);
    PickerState picker;
    Window w(500, 120, [&](tk::Frame& f, const theme::Tokens& t) { TranslationToggle(f, s, actions, picker, t); });
    w.ui.Step();
    EXPECT_FALSE(w.ui.Get("translation-enabled").checked);
    w.ui.Click("translation-enabled");
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"SetTranslateKey(" + c.sent + ")"});
  }
}

TEST(TranslationToggle, FlippingClosesTheTranslationPicker) {
  runtime::State s;
  s.Preferences.TranslateKey = "right_ctrl";
  runtime::testing::RecordingActions actions(&s);
  PickerState picker;
  picker.Open(s, actions, "translation");
  // Marks the picker's owner as the one recording in the state, so that closing the picker has a
  // recording to end.
  s.Hold.Recording = picker.owner;
  // Drops the calls made by opening the picker, leaving only those of the click for the check
  // below.
  actions.Take();
  Window w(500, 120, [&](tk::Frame& f, const theme::Tokens& t) { TranslationToggle(f, s, actions, picker, t); });
  w.ui.Step();
  w.ui.Click("translation-enabled");
  // The order matters as well as the content: the recording ends with an empty owner before the
  // key changes.
  EXPECT_EQ(actions.Take(), (std::vector<std::string>{"RecordShortcut()", "SetTranslateKey(off)"}));
  EXPECT_FALSE(picker.listening);
}

TEST(TranslateLanguage, TwelveTargetsInOrder) {
  runtime::State s;
  // Starting in the middle of the list shows that the arrow key moves on from the saved language
  // and not from the top.
  s.Preferences.TranslateLanguage = domain::TranslationLanguage{"ja"};
  RecordingActions actions(s);
  Window w(400, 600, [&](tk::Frame& f, const theme::Tokens& t) { TranslateLanguagePicker(f, s, actions, t); });
  w.ui.Step();
  const tk::ElementInfo& select = w.ui.Get("translate-language");
  EXPECT_EQ(select.name, En().Text(keys::TranslateLanguageLabel));
  EXPECT_NE(w.ui.Named(En().Text(keys::TranslateJapanese)), nullptr);
  const std::vector<std::string_view> order = {
      keys::TranslateEnglish, keys::TranslateChinese, keys::TranslateChineseTraditional, keys::TranslateJapanese,
      keys::TranslateKorean,  keys::TranslateSpanish, keys::TranslateFrench,             keys::TranslateGerman,
      keys::TranslatePortuguese, keys::TranslateItalian, keys::TranslateRussian,         keys::TranslateArabic};
  w.ui.Click("translate-language");
  // Starts above every element, then each name must lie strictly below the one before, which
  // proves the order on screen. The position also matters for "ja", whose name is already shown by
  // the select before it opens, so text alone could match the wrong element.
  float last_y = -1;
  for (std::string_view k : order) {
    const tk::ElementInfo* item = nullptr;
    for (const tk::ElementInfo& e : w.ui.Surface().Elements()) {
      if (e.text == En().Text(k) && e.bounds.y > last_y) {
        item = &e;
        break;
      }
    }
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(item, nullptr) << k;
    last_y = item->bounds.y;
  }
  // Down from "ja" is "ko".
  w.ui.SendKey(tk::Key::Down);
  w.ui.SendKey(tk::Key::Enter);
  // Has to be fatal: without a recorded edit, back() on an empty list would be undefined.
  ASSERT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
  EXPECT_EQ(actions.edited.back().TranslateLanguage.Text(), "ko");
}

TEST(ListenerStatus, PermissionOrRetry) {
  struct Case {
    bool active;
    std::string failure;
    std::string_view message, button;
    std::string call;
  };
  // Only the permission code asks for monitoring; a named failure and an empty one both offer
  // retry. The active case leaves its texts empty because the loop moves on before reading them.
  const std::vector<Case> cases = {
      {true, "", "", "", ""},
      {false, "PERMISSION_DENIED", keys::HoldKeyNeedsMonitoring, keys::Allow, "RequestInputMonitoring"},
      {false, "HOOK_FAILED", keys::HoldKeyUnavailable, keys::Retry, "RetryShortcutListener"},
      {false, "", keys::HoldKeyUnavailable, keys::Retry, "RetryShortcutListener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    runtime::State s;
    s.Hold.Active = c.active;
    s.Hold.Failure = domain::ErrorCode{c.failure};
    RecordingActions actions(s);
    Window w(500, 100, [&](tk::Frame& f, const theme::Tokens& t) { ListenerStatus(f, s, actions, t); });
    w.ui.Step();
    // Checked in every case, the active one included, so the attention mark is held to the same
    // condition as the row.
    EXPECT_EQ(Unavailable(s), !c.active);
    if (c.active) {
      EXPECT_EQ(w.ui.Find("shortcut-listener-status"), nullptr);
      continue;
    }
    ASSERT_NE(w.ui.Find("shortcut-listener-status"), nullptr);
    EXPECT_NE(w.ui.Named(En().Text(c.message)), nullptr);
    features::testing::ClickNamed(w.ui, En().Text(c.button));
    // Comparing the whole list also proves that drawing the row sends nothing and that one click
    // sends exactly one call.
    EXPECT_EQ(actions.calls, std::vector<std::string>{c.call});
  }
}

}  // namespace
}  // namespace tovami::ui::holdkey
