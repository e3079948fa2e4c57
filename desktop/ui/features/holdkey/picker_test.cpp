/*
 * Drives pickers in a test window against a `Shell` that keeps `Hold` up to date as a recording
 * would, without a key hook. A test clicks a picker's button to open it, puts a result into `Hold`
 * with `Result`, and calls `Step` so that `Field` reads it; `Take` then gives the calls logged
 * since the last `Take`, in order. `Harness` holds the state, shell, pickers and window for tests
 * of a single block, while tests with other layouts build their own.
 */
#include "desktop/ui/features/holdkey/picker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"

namespace tovami::ui::holdkey {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Window;

// The shell's side of a recording: the owner becomes the recorder (the same owner again does
// nothing), "" ends it; `Result` is what the hook reports.
class Shell : public runtime::testing::RecordingActions {
 public:
  explicit Shell(runtime::State* s) : RecordingActions(s) {}
  void RecordShortcut(const std::string& owner) override {
    // Logged before the early return, so a repeated request shows up in `Take` even when it
    // changes nothing.
    RecordingActions::RecordShortcut(owner);
    runtime::Hold& h = state->Hold;
    if (owner == h.Recording) return;
    h.Recording = owner;
    h.RecordedKey.clear();
    h.RecordInvalid = h.RecordCancelled = false;
  }
  // Leaves `Recording` alone and checks no owner, so a test can also leave a result behind before
  // a picker opens. The raised number is what makes `Field` look at it.
  void Result(const std::string& key, bool invalid = false, bool cancelled = false) {
    runtime::Hold& h = state->Hold;
    h.RecordedKey = key;
    h.RecordInvalid = invalid;
    h.RecordCancelled = cancelled;
    ++h.RecordedSeq;
  }
};

// The text that the recorder logs for `RecordShortcut`; an empty owner gives `RecordShortcut()`,
// the end of a recording.
std::string Rec(const std::string& owner) { return "RecordShortcut(" + owner + ")"; }

// The keys differ per role, which gives the conflict cases something to hit: recording
// `right_ctrl` for dictation clashes with translation, and `ctrl+shift+v` with the clipboard's
// `CmdOrCtrl+Shift+V`.
runtime::State Keys() {
  runtime::State s;
  s.Hold.Active = true;
  s.Preferences.HoldKey = "right_alt";
  s.Preferences.SecondHoldKey = "off";
  s.Preferences.TranslateKey = "right_ctrl";
  s.Preferences.Clipboard.Shortcut = "CmdOrCtrl+Shift+V";
  return s;
}

const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

// One picker block of a role in row form, with a button that can take the focus away.
struct Harness {
  // The order matters: `shell` takes the address of `s`, and members are destroyed in reverse, so
  // the window goes first and a picker that still records can end its recording through `shell`
  // and `s` from its destructor.
  runtime::State s = Keys();
  Shell shell{&s};
  PickerState picker;
  PickerState second;
  bool with_second = false;
  int role = kDictation;
  std::unique_ptr<Window> w;

  // Set `role`, `with_second` and the starting keys before this. The owner text of a field is made
  // when it is first drawn, so `Path` gives usable paths only afterwards.
  void Start() {
    w = std::make_unique<Window>(640, 360, [this](tk::Frame& f, const theme::Tokens& t) {
      PickerFor(f, s, shell, picker, with_second ? &second : nullptr, role, true, "", "", t);
      f.Key("elsewhere");
      f.Button().Size(40, 20);
    });
    w->ui.Step();
    w->ui.Step();
  }
  std::string Path(const PickerState& p, const char* inner) const { return p.owner + "/" + inner; }
  // The click starts the recording and the extra frame lets the field take focus; until then no
  // result is handled.
  void Open() {
    w->ui.Click(Path(picker, "edit"));
    w->ui.Step();
  }
};

// The "Change" and "Cancel" buttons of every role are targets of at least 24 × 24, inside the
// row that holds them, while the row keeps its height.
TEST(Picker, TheEditButtonIsAtLeast24Square) {
  for (const int role : {kDictation, kTranslation, kClipboard}) {
    SCOPED_TRACE(role);
    Harness h;
    h.role = role;
    h.Start();
    // The closed state comes first, since the same harness is then opened for the second round.
    for (bool listening : {false, true}) {
      if (listening) h.Open();
      const tk::Rect edit = h.w->ui.Get(h.Path(h.picker, "edit")).bounds;
      EXPECT_GE(edit.w, 24.f);
      EXPECT_GE(edit.h, 24.f);
      const tk::Rect row = h.w->ui.Get(h.Path(h.picker, "field")).bounds;
      EXPECT_GE(edit.x + edit.w, row.x) << "beside the key's name";
      // At a spacing of 4 the button, 24 wide, overhangs its place of 16 by 4 on each side; the
      // other 0.5 is tolerance.
      EXPECT_LE(edit.x + edit.w, row.x + row.w + 4.5f);
    }
  }
}

TEST(Picker, OpensListensAndSavesTheNextResultOnly) {
  Harness h;
  h.role = kTranslation;
  h.shell.Result("ctrl+shift+j");  // recorded before the picker opens
  h.Start();
  const std::string owner = h.picker.owner;
  // A prefix check: the rest of the owner is the picker's address, which can differ between runs.
  EXPECT_EQ(owner.rfind("translation-", 0), 0u);
  EXPECT_EQ(h.w->ui.Get(h.Path(h.picker, "edit")).name, En().Text(keys::TranslateKeyEdit));
  EXPECT_NE(h.w->ui.Named(Name(En(), "right_ctrl")), nullptr);
  h.Open();
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{Rec(owner)});
  EXPECT_TRUE(h.picker.listening);
  EXPECT_FALSE(h.picker.focus);
  // The earlier result had raised the number to 1, and `Open` took that as handled.
  EXPECT_EQ(h.picker.sequence, 1u);
  const tk::ElementInfo& row = h.w->ui.Get(h.Path(h.picker, "field"));
  EXPECT_TRUE(row.focused);
  EXPECT_EQ(row.name, En().Text(keys::HoldKeyRecording));
  EXPECT_EQ(h.w->ui.Get(h.Path(h.picker, "edit")).name, En().Text(keys::HoldKeyCancel));
  EXPECT_NE(h.w->ui.Named(En().Text(keys::HoldKeySystemHint)), nullptr);
  // Several frames, because the old key would be applied on one of them if the number were not
  // compared.
  for (int i = 0; i < 3; ++i) h.w->ui.Step();
  EXPECT_TRUE(h.shell.Take().empty());  // the earlier result is never applied

  h.shell.Result("ctrl+shift+k");
  h.w->ui.Step();
  // The key is saved first and the recording ended after it, once each.
  EXPECT_EQ(h.shell.Take(), (std::vector<std::string>{"SetTranslateKey(ctrl+shift+k)", Rec("")}));
  EXPECT_FALSE(h.picker.listening);
  EXPECT_EQ(h.picker.owner, owner);
  for (int i = 0; i < 3; ++i) h.w->ui.Step();
  EXPECT_TRUE(h.shell.Take().empty());
}

TEST(Picker, RecordingTheme) {
  Harness h;
  h.Start();
  const theme::Tokens t = theme::Resolve(false);
  h.Open();
  const tk::ElementInfo& row = h.w->ui.Get(h.Path(h.picker, "field"));
  EXPECT_EQ(row.look.background, t.RecordingSoft);
  EXPECT_EQ(row.look.text_color, t.RecordingInk);
  EXPECT_TRUE(row.focusable);
  h.w->ui.SendKey(tk::Key::Escape);
  EXPECT_FALSE(h.picker.listening);
  // The frame that handled Escape had already drawn the row as recording; the idle look needs
  // another.
  h.w->ui.Step();
  EXPECT_FALSE(h.w->ui.Get(h.Path(h.picker, "field")).focusable);
  EXPECT_NE(h.w->ui.Get(h.Path(h.picker, "field")).look.background, t.RecordingSoft);
}

// Each result the hook may report, for the role that records it.
TEST(Picker, ResultsTable) {
  struct Case {
    const char* name;
    int role;
    std::string key;
    bool invalid, cancelled;
    std::vector<std::string> calls;  // "OWNER" stands for the picker's owner
    std::string_view error;          // empty: none
    bool listening;
  };
  // Conflicts restart the recording, hence the pair of an empty owner and the picker's own; an
  // invalid key does not. `right_alt` for the clipboard is refused for lacking a chord although
  // dictation holds it too, and `f9` passes without a modifier.
  const std::vector<Case> cases = {
      {"saved", kDictation, "ctrl+shift+k", false, false, {"SetHoldKey(ctrl+shift+k)", Rec("")}, "", false},
      {"cancelled", kDictation, "", false, true, {Rec("")}, "", false},
      {"needs a modifier", kDictation, "k", true, false, {}, keys::HoldKeyNeedsModifier, true},
      {"translation key for dictation",
       kDictation,
       "right_ctrl",
       false,
       false,
       {Rec(""), Rec("OWNER")},
       keys::HoldKeyConflict,
       true},
      {"dictation key for translation",
       kTranslation,
       "right_alt",
       false,
       false,
       {Rec(""), Rec("OWNER")},
       keys::TranslateKeyConflict,
       true},
      {"clipboard shortcut for dictation",
       kDictation,
       "ctrl+shift+v",
       false,
       false,
       {Rec(""), Rec("OWNER")},
       keys::ClipboardKeyConflict,
       true},
      {"bare key for the clipboard",
       kClipboard,
       "right_alt",
       false,
       false,
       {Rec(""), Rec("OWNER")},
       keys::ClipboardShortcutNeedsChord,
       true},
      {"function key for the clipboard",
       kClipboard,
       "f9",
       false,
       false,
       {"SetClipboardShortcut(f9)", Rec("")},
       "",
       false},
      {"nothing recorded", kDictation, "", false, false, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.role = c.role;
    h.Start();
    h.Open();
    // Drops the call made by opening, so the comparison below sees just what the result caused.
    h.shell.Take();
    h.shell.Result(c.key, c.invalid, c.cancelled);
    h.w->ui.Step();
    std::vector<std::string> expected;
    // The owner contains an address known only at run time, so the placeholder is swapped for it
    // here.
    for (const std::string& call : c.calls) expected.push_back(call == Rec("OWNER") ? Rec(h.picker.owner) : call);
    EXPECT_EQ(h.shell.Take(), expected);
    EXPECT_EQ(h.picker.listening, c.listening);
    EXPECT_EQ(h.picker.error, std::string(c.error));
    const std::vector<std::string>& said = h.w->ui.Surface().Announcements();
    if (c.error.empty()) {
      EXPECT_TRUE(said.empty());
      continue;
    }
    EXPECT_EQ(said, std::vector<std::string>{En().Text(c.error)});
    // Another frame with the same result number: the error stays on the row, but it is not
    // announced again and no call is made.
    h.w->ui.Step();
    const tk::ElementInfo& row = h.w->ui.Get(h.Path(h.picker, "field"));
    EXPECT_EQ(row.error, En().Text(c.error));
    EXPECT_EQ(row.look.border_color, theme::Resolve(false).Danger);
    EXPECT_EQ(h.w->ui.Named(En().Text(keys::HoldKeySystemHint)), nullptr);  // no hint over an error
    EXPECT_TRUE(h.w->ui.Surface().Announcements().empty());                 // taken once
    EXPECT_TRUE(h.shell.Take().empty());
    // The next result replaces the error.
    h.shell.Result("ctrl+alt+j");
    // `ctrl+alt+j` clashes with none of the keys set up here, so it is saved, and closing clears
    // the error.
    h.w->ui.Step();
    EXPECT_FALSE(h.picker.listening);
    EXPECT_TRUE(h.picker.error.empty());
  }
}

TEST(Picker, ConflictMessagesReadAsTheRoleThatHoldsTheKey) {
  Harness h;
  h.role = kTranslation;
  h.Start();
  h.Open();
  h.shell.Result("right_alt");
  h.w->ui.Step();
  // The message is spelled out instead of read from the catalog, so its wording is checked too:
  // the translation picker has to name dictation as the holder.
  EXPECT_EQ(h.w->ui.Surface().Announcements(),
            std::vector<std::string>{"This shortcut is already used for dictation. Choose another shortcut."});
}

TEST(Picker, ClosesWhenTheFieldAndItsButtonLoseFocus) {
  Harness h;
  h.Start();
  h.Open();
  h.shell.Take();
  h.w->ui.Focus(h.Path(h.picker, "edit"));  // still inside the picker
  EXPECT_TRUE(h.picker.listening);
  // Now neither the row nor its button has focus, which closes the picker.
  h.w->ui.Click("elsewhere");
  EXPECT_FALSE(h.picker.listening);
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{Rec("")});
  // The cancel button closes as well.
  h.Open();
  h.shell.Take();
  h.w->ui.Click(h.Path(h.picker, "edit"));
  EXPECT_FALSE(h.picker.listening);
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{Rec("")});
}

TEST(Picker, AnotherPickerTakingTheRecordingLeavesThisOneIdleSilently) {
  runtime::State s = Keys();
  Shell shell(&s);
  PickerState dictation, translation;
  Window w(640, 360, [&](tk::Frame& f, const theme::Tokens& t) {
    PickerFor(f, s, shell, dictation, nullptr, kDictation, true, "", "", t);
    PickerFor(f, s, shell, translation, nullptr, kTranslation, true, "", "", t);
  });
  w.ui.Step();
  w.ui.Click(dictation.owner + "/edit");
  w.ui.Step();
  ASSERT_TRUE(dictation.listening);
  w.ui.Click(translation.owner + "/edit");
  w.ui.Step();
  EXPECT_FALSE(dictation.listening);
  EXPECT_TRUE(dictation.error.empty());
  EXPECT_TRUE(translation.listening);
  // Only the last call is compared, so an ending sent by the first picker before it is allowed.
  EXPECT_EQ(shell.Take().back(), Rec(translation.owner));
  EXPECT_EQ(s.Hold.Recording, translation.owner);
  EXPECT_NE(dictation.owner, translation.owner);
  // The shell (or a picker of another window) takes the recording: idle, nothing sent.
  s.Hold.Recording = "clipboard-elsewhere";
  // An empty owner sent now would end the other recording, so the picker has to reset itself
  // without a call.
  w.ui.Step();
  EXPECT_FALSE(translation.listening);
  EXPECT_TRUE(shell.Take().empty());
}

TEST(Picker, SecondDictationKeyAddedAndRemoved) {
  Harness h;
  h.with_second = true;
  h.Start();
  const auto fields = [&] {
    int n = 0;
    // `Field` keys its row `field`, so the count is the number of key rows shown.
    for (const tk::ElementInfo& e : h.w->ui.Surface().Elements()) n += e.key == "field";
    return n;
  };
  EXPECT_EQ(fields(), 1);
  // `1` is the key made from `kSecondDictation`; the add and remove buttons share it.
  EXPECT_EQ(h.w->ui.Get("1").name, En().Text(keys::SecondHoldKeyAdd));
  h.w->ui.Click("1");
  // One frame builds the second row, and the next can give it focus once it is laid out.
  h.w->ui.Step();
  h.w->ui.Step();
  EXPECT_EQ(h.second.owner.rfind("second-dictation-", 0), 0u);
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{Rec(h.second.owner)});
  EXPECT_TRUE(h.w->ui.Get(h.second.owner + "/field").focused);
  EXPECT_EQ(h.w->ui.Get("1").name, En().Text(keys::SecondHoldKeyRemove));
  // Escape: the second key stays off and its row goes.
  h.w->ui.SendKey(tk::Key::Escape);
  h.w->ui.Step();
  // No `SetSecondHoldKey` here: Escape just ends the recording, and no second key had been saved.
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{Rec("")});
  EXPECT_EQ(fields(), 1);
  // A saved second key shows its row; "minus" turns it off.
  h.s.Preferences.SecondHoldKey = "left_alt";
  h.w->ui.Step();
  EXPECT_NE(h.w->ui.Named(Name(En(), "left_alt")), nullptr);
  h.w->ui.Click("1");
  // The recorder logs the call without changing the preference, so `left_alt` stays set and its
  // row is still there for the next part.
  EXPECT_EQ(h.shell.Take(), std::vector<std::string>{"SetSecondHoldKey(off)"});
  // "minus" while the second key records stops that recording first.
  h.w->ui.Click(h.second.owner + "/edit");
  h.w->ui.Step();
  h.shell.Take();
  h.w->ui.Click("1");
  EXPECT_EQ(h.shell.Take(), (std::vector<std::string>{Rec(""), "SetSecondHoldKey(off)"}));
}

TEST(Picker, Hints) {
  struct Case {
    const char* name;
    int role;
    std::string hold;
    bool shortcut_failed;
    std::string_view hint;
  };
  // `hold` is the dictation key in every row, also for the clipboard role, which must not show the
  // fn hint for a key that is not its own.
  const std::vector<Case> cases = {
      {"fn key", kDictation, "fn", false, keys::HoldKeyFnHint},
      {"plain", kDictation, "right_alt", false, ""},
      {"clipboard not registered", kClipboard, "fn", true, keys::ClipboardShortcutFailed},
      {"fn is not the clipboard's key", kClipboard, "fn", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.role = c.role;
    h.s.Preferences.HoldKey = c.hold;
    h.s.Clipboard.ShortcutFailed = c.shortcut_failed;
    h.Start();
    // Looks for all three hints, so an extra one next to the expected one fails too.
    for (std::string_view k : {keys::HoldKeyFnHint, keys::ClipboardShortcutFailed, keys::HoldKeySystemHint}) {
      EXPECT_EQ(h.w->ui.Named(En().Text(k)) != nullptr, k == c.hint) << k;
    }
  }
}

// The onboarding page's form: its own label and detail keys, and the bare field elsewhere.
TEST(Picker, LabelOverrideAndBareField) {
  runtime::State s = Keys();
  Shell shell(&s);
  PickerState row, bare;
  Window w(640, 300, [&](tk::Frame& f, const theme::Tokens& t) {
    // What counts is that the two keys given here replace the role's own label and detail; which
    // texts they name does not matter.
    PickerFor(f, s, shell, row, nullptr, kDictation, true, keys::TranslateGroup, keys::TranslateEnabled, t);
    PickerFor(f, s, shell, bare, nullptr, kTranslation, false, "", "", t);
  });
  w.ui.Step();
  EXPECT_NE(w.ui.Named(En().Text(keys::TranslateGroup)), nullptr);
  EXPECT_EQ(w.ui.Named(En().Text(keys::HoldKeyLabel)), nullptr);
  EXPECT_EQ(w.ui.Named(En().Text(keys::TranslateKeyLabel)), nullptr);  // the bare field has no label
  w.ui.Click(bare.owner + "/edit");
  w.ui.Step();
  const tk::ElementInfo* hint = w.ui.Named(En().Text(keys::HoldKeySystemHint));
  ASSERT_NE(hint, nullptr);
  // Outside a row the hint is limited to 80 spacings, 320 at a spacing of 4.
  EXPECT_LE(hint->bounds.w, 80 * 4);
}

TEST(Picker, DictationKeyRowsStayAligned) {
  Harness h;
  h.with_second = true;
  h.s.Preferences.SecondHoldKey = "left_alt";
  h.Start();
  // The first row has a spacer where the second has its remove button; equal positions and widths
  // show that the two take the same room.
  const tk::ElementInfo first = h.w->ui.Get(h.Path(h.picker, "field"));
  const tk::ElementInfo second = h.w->ui.Get(h.Path(h.second, "field"));
  EXPECT_FLOAT_EQ(first.bounds.x, second.bounds.x);
  EXPECT_FLOAT_EQ(first.bounds.w, second.bounds.w);
  // The fields are one field height and the gap of 8 apart, so neither the button, the spacer nor
  // the overhanging target makes a row taller.
  EXPECT_FLOAT_EQ(second.bounds.y - first.bounds.y, first.bounds.h + 8);
}

// A page that shows the pickers of one section and closes them when it leaves it, and a picker
// that goes away while it records: neither leaves the hook recording.
TEST(Picker, ARecordingNeverOutlivesItsPicker) {
  runtime::State s = Keys();
  Shell shell(&s);
  {
    PickerState picker;
    std::string section = "dictation";
    std::string shown_section = section;
    Window w(640, 300, [&](tk::Frame& f, const theme::Tokens& t) {
      // Once the section changes, `PickerFor` is no longer called and `Field` cannot notice the
      // lost focus, so the page has to close the picker itself.
      if (section != shown_section) {
        picker.Close(s, shell);
        shown_section = section;
      }
      if (section == "dictation") PickerFor(f, s, shell, picker, nullptr, kDictation, true, "", "", t);
    });
    w.ui.Step();
    w.ui.Click(picker.owner + "/edit");
    ASSERT_EQ(s.Hold.Recording, picker.owner);
    section = "general";
    w.ui.Step();
    EXPECT_EQ(s.Hold.Recording, "");
    EXPECT_FALSE(picker.listening);
    EXPECT_EQ(shell.Take(), (std::vector<std::string>{Rec(picker.owner), Rec("")}));
  }
  {
    auto picker = std::make_unique<PickerState>();
    // No window is needed: `Open` remembers the state and actions, and the destructor ends the
    // recording through them.
    picker->Open(s, shell, "translation");
    ASSERT_EQ(s.Hold.Recording, picker->owner);
    picker.reset();
    EXPECT_EQ(s.Hold.Recording, "");
    EXPECT_EQ(shell.Take().back(), Rec(""));
  }
  // A closed picker does not stop a recording that another one holds.
  PickerState idle, other;
  idle.Open(s, shell, "dictation");
  other.Open(s, shell, "clipboard");
  // `idle` still has `listening` set, since no frame has told it of the takeover; the owner
  // comparison in `Close` is what keeps it from stopping `other`.
  idle.Close(s, shell);
  EXPECT_EQ(s.Hold.Recording, other.owner);
  other.Close(s, shell);
}

}  // namespace
}  // namespace tovami::ui::holdkey
