#include "desktop/ui/features/holdkey/roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"

namespace tovami::ui::holdkey {
namespace {

namespace keys = copy::keys;

application::Preferences Assigned() {
  application::Preferences p;
  p.HoldKey = "right_alt";
  p.SecondHoldKey = "off";
  p.TranslateKey = "right_ctrl";
  p.PreviousTranslateKey = "";
  p.Clipboard.Shortcut = "CmdOrCtrl+Shift+V";
  return p;
}

TEST(KeyRoles, AssignmentAndShownKey) {
  runtime::State s;
  s.Preferences = Assigned();
  EXPECT_EQ(Assignment(kDictation, s.Preferences), "right_alt");
  EXPECT_EQ(Assignment(kSecondDictation, s.Preferences), "off");
  EXPECT_EQ(Assignment(kClipboard, s.Preferences), "ctrl+shift+v");
  EXPECT_EQ(Shown(s, kTranslation), "right_ctrl");
  for (std::string off : {"off", ""}) {
    s.Preferences.TranslateKey = off;
    s.Preferences.PreviousTranslateKey = "left_ctrl";
    EXPECT_EQ(Shown(s, kTranslation), "left_ctrl") << off;
    EXPECT_EQ(Assignment(kTranslation, s.Preferences), off);
  }
  s.Preferences.Clipboard.Shortcut = "not a shortcut";
  EXPECT_EQ(Assignment(kClipboard, s.Preferences), "");
  EXPECT_EQ(InfoOf(kSecondDictation).name, "second-dictation");
}

// Every recorded key against every role: the message names the role that already holds it.
TEST(KeyRoles, ConflictMatrix) {
  const std::string dictation(keys::TranslateKeyConflict), translation(keys::HoldKeyConflict),
      clipboard(keys::ClipboardKeyConflict), chord(keys::ClipboardShortcutNeedsChord);
  application::Preferences p = Assigned();
  p.SecondHoldKey = "left_alt";
  struct Case {
    std::string key;
    std::vector<std::string> expected;  // for roles 0, 1, 2, 3
  };
  const std::vector<Case> cases = {
      {"right_alt", {"", dictation, dictation, chord}},
      {"left_alt", {dictation, "", dictation, chord}},  // the second key is a dictation key too
      {"right_ctrl", {translation, translation, "", chord}},
      {"ctrl+shift+v", {clipboard, clipboard, clipboard, ""}},
      {"ctrl+shift+k", {"", "", "", ""}},
      {"f9", {"", "", "", ""}},  // a bare function key is a clipboard shortcut
      {"off", {"", "", "", chord}},
      {"", {"", "", "", chord}},
  };
  for (const Case& c : cases) {
    for (int role = 0; role < kRoles; ++role) {
      EXPECT_EQ(Conflict(role, c.key, p), c.expected[static_cast<std::size_t>(role)])
          << "key " << c.key << " role " << role;
    }
  }
}

TEST(KeyRoles, SearchOrderAndAssignmentsOnly) {
  application::Preferences p = Assigned();
  // Two roles holding the same key (as a repaired file might): the first in order wins.
  p.SecondHoldKey = "right_ctrl";
  EXPECT_EQ(Conflict(kClipboard, "ctrl+shift+v", p), "");
  EXPECT_EQ(Conflict(kDictation, "right_ctrl", p), std::string(keys::TranslateKeyConflict));
  // Translation off: its shown previous key is no assignment, so it is free for dictation.
  p = Assigned();
  p.TranslateKey = "off";
  p.PreviousTranslateKey = "left_ctrl";
  EXPECT_EQ(Conflict(kDictation, "left_ctrl", p), "");
  // "off" held by two roles never conflicts.
  p.SecondHoldKey = "off";
  EXPECT_EQ(Conflict(kSecondDictation, "off", p), "");
}

TEST(KeyRoles, EachRoleSavesThroughItsOwnOperation) {
  runtime::testing::RecordingActions actions;
  for (int role = 0; role < kRoles; ++role) Save(actions, role, "ctrl+k");
  EXPECT_EQ(actions.Take(), (std::vector<std::string>{"SetHoldKey(ctrl+k)", "SetSecondHoldKey(ctrl+k)",
                                                      "SetTranslateKey(ctrl+k)", "SetClipboardShortcut(ctrl+k)"}));
}

}  // namespace
}  // namespace tovami::ui::holdkey
