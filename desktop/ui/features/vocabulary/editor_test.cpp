/*
 * Drives the vocabulary editor and the learning switch in an offscreen window and checks both what
 * the toolkit shows and what reaches the recorded actions. A test puts entries into the state,
 * queues the errors it wants, then clicks, types and steps frames. The draft lives in the harness
 * and is handed to the editor on every frame, so tests read it for results and also write it to
 * set up a situation. A change made to the state or the draft shows in the elements only after the
 * next Step. Recorded edits leave the entries as they were.
 */
#include "desktop/ui/features/vocabulary/editor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::vocabulary {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Window;

// Built on first use and shared by the tests. Expected texts are looked up by key, so a change of
// wording does not break them.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

// Records the edits and answers each with the next queued error (none when the queue is empty).
class Actions : public runtime::testing::RecordingActions {
 public:
  using runtime::testing::RecordingActions::RecordingActions;
  // Used up from the front, one per edit. A test assigns the list just before the edit that is to
  // fail; an answer left over would go to the next edit.
  std::deque<support::Err> answers;
  support::Err AddHotword(const std::string& text) override {
    // `__func__` is the method's own name, so the record reads like "AddHotword(text)", the form
    // the tests compare with.
    Record(__func__, Str(text));
    return Next();
  }
  support::Err AddReplacementVariants(const std::vector<std::string>& variants, const std::string& to) override {
    // Only a single variant is recorded by its text. Any other count becomes "?", so a matching
    // record also proves that exactly one variant was sent.
    Record(__func__, variants.size() == 1 ? variants[0] : "?", Str(to));
    return Next();
  }
  support::Err SetKeyboardPinyin(const std::string& id, const std::string& term, const std::string& reading) override {
    Record(__func__, Str(id), Str(term), Str(reading));
    return Next();
  }

 private:
  support::Err Next() {
    if (answers.empty()) return {};
    // Copied before the pop, which destroys the element that `front` refers to.
    support::Err e = answers.front();
    answers.pop_front();
    return e;
  }
};

// An empty `from` makes a term's plain entry; a filled one makes an incorrect form that is
// replaced by `to`. Entries with the same `to` belong to one term in the list.
runtime::Replacement Entry(std::string id, std::string from, std::string to, std::string reading = "",
                           std::string default_reading = "") {
  runtime::Replacement r;
  r.ID = std::move(id);
  r.From = std::move(from);
  r.To = std::move(to);
  r.KeyboardPinyin = std::move(reading);
  r.DefaultKeyboardPinyin = std::move(default_reading);
  return r;
}

// The draw callback keeps `this`, so a harness must stay where it was built and must not be moved.
struct Harness {
  explicit Harness(bool keyboard = false) : keyboard(keyboard) {
    w = std::make_unique<Window>(640, 700, [this](tk::Frame& f, const theme::Tokens& t) {
      // `this->keyboard` reads the member on each frame. The bare name would mean the
      // constructor's parameter, which is gone when later frames are drawn.
      Editor(f, s, actions, draft, this->keyboard, t);
    });
    // Draws once, so a test can look up elements right after building the harness.
    w->ui.Step();
  }
  tk::Offscreen& Ui() { return w->ui; }
  // Announcements of the last frame.
  std::vector<std::string> Announced() { return Ui().Surface().Announcements(); }
  bool keyboard;
  runtime::State s;
  Actions actions{&s};
  Draft draft;
  // Declared last, so it is destroyed first, while the state, actions and draft that its callback
  // uses still exist.
  std::unique_ptr<Window> w;
};

TEST(VocabularyLearning, SwitchShowsAndSendsTheSetting) {
  runtime::State s;
  s.Preferences.LearnEdits = false;
  features::testing::RecordingActions actions(s);
  Window w(560, 200, [&](tk::Frame& f, const theme::Tokens& t) { Learning(f, s, actions, t); });
  w.ui.Step();
  EXPECT_FALSE(w.ui.Get("learn-edits").checked);
  EXPECT_EQ(w.ui.Get("learn-edits").name, En().Text(keys::LearnEditsLabel));
  w.ui.Click("learn-edits");
  // One edit is sent with the new value, while the state still holds the old one. That difference
  // is what the last check relies on.
  ASSERT_EQ(actions.edited.size(), 1u);
  EXPECT_TRUE(actions.edited[0].LearnEdits);
  w.ui.Step();
  EXPECT_FALSE(w.ui.Get("learn-edits").checked);  // the stored value until the shell saves
}

TEST(VocabularyEditor, EmptyListSearchAndOrder) {
  Harness h;
  EXPECT_EQ(h.Ui().Find("search"), nullptr);
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabEmptyTitle)), nullptr);
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabEmpty)), nullptr);
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabStoredLocal)), nullptr);
  // Entries 1 and 2 share the term Tovami. Kubernetes stands last in the vector, so newest first
  // must draw it above Tovami.
  h.s.Vocabulary = {Entry("1", "", "Tovami"), Entry("2", "tova me", "Tovami"), Entry("3", "", "Kubernetes")};
  h.Ui().Step();
  ASSERT_NE(h.Ui().Find("search/input"), nullptr);
  EXPECT_EQ(h.Ui().Get("search/input").name, En().Text(keys::VocabSearch));
  // Newest first.
  EXPECT_LT(h.Ui().Get("Kubernetes").bounds.y, h.Ui().Get("Tovami").bounds.y);
  h.Ui().Focus("search/input");
  h.Ui().Type("TOVA ME");  // an incorrect form, case ignored
  h.Ui().Step();
  // The query equals the `From` of entry 2. Tovami does not contain the typed text itself, so it
  // is found through its incorrect form.
  EXPECT_NE(h.Ui().Find("Tovami"), nullptr);
  EXPECT_EQ(h.Ui().Find("Kubernetes"), nullptr);
  // Replaces the typed query through the draft, without going through the field.
  h.draft.Query = "nothing";
  h.Ui().Step();
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabNoMatches)), nullptr);
  // A search without matches is not an empty list: the entries are still there, so the empty title
  // must not appear.
  EXPECT_EQ(h.Ui().Named(En().Text(keys::VocabEmptyTitle)), nullptr);
}

TEST(VocabularyEditor, AddTermErrorsAndFocus) {
  Harness h;
  EXPECT_FALSE(h.Ui().Get("add").enabled);
  h.Ui().Focus("term");
  h.Ui().Type("   ");
  h.Ui().Step();
  EXPECT_FALSE(h.Ui().Get("add").enabled);
  h.Ui().SendKey(tk::Key::Enter);  // spaces only: nothing, the focus stays
  EXPECT_TRUE(h.actions.Take().empty());
  EXPECT_TRUE(h.Ui().Get("term").focused);
  // Drops the typed spaces, so that the field then holds the 65 letters alone.
  h.draft.Term.clear();
  const std::string long_term(65, 'x');
  h.Ui().Type(long_term);
  // The editor sends the long term on unchanged; the refusal comes from this queued answer.
  h.actions.answers = {runtime::ErrInvalidVocabularyEdit()};
  h.Ui().Click("add");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"AddHotword(" + long_term + ")"});
  EXPECT_EQ(h.draft.Error, keys::VocabTermInvalid);
  EXPECT_EQ(h.draft.Term, long_term);
  // Read before the next Step, because the surface reports the announcements of the last frame
  // only.
  EXPECT_EQ(h.Announced(), std::vector<std::string>{En().Text(keys::VocabTermInvalid)});
  h.Ui().Step();
  EXPECT_TRUE(h.Ui().Get("term").focused);
  EXPECT_EQ(h.Ui().Get("term").error, En().Text(keys::VocabTermInvalid));
  h.Ui().SendKey(tk::Key::Backspace);  // a change clears the error
  EXPECT_EQ(h.draft.Error, "");
  // An error other than the invalid edit gets the general message about saving.
  h.actions.answers = {support::NewError("disk full")};
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.draft.Error, keys::VocabSaveFailed);
  // Empties the record, so that the count after the success covers that one call.
  h.actions.Take();
  // Sets two unrelated parts of the draft. The success below must clear the term and its error but
  // leave the search and the open variant alone.
  h.draft.Query = "keep";
  h.draft.Variant.Term = "Other";
  h.Ui().Step();
  h.Ui().SendKey(tk::Key::Backspace);
  h.Ui().SendKey(tk::Key::Enter);  // success
  EXPECT_EQ(h.actions.Take().size(), 1u);
  EXPECT_EQ(h.draft.Term, "");
  EXPECT_EQ(h.draft.Error, "");
  EXPECT_EQ(h.draft.Query, "keep");
  EXPECT_EQ(h.draft.Variant.Term, "Other");
}

TEST(VocabularyEditor, VariantsAddAndRemove) {
  Harness h;
  // Element ids are built from the term and the entry id: "Tovami/2/remove" removes entry 2 alone,
  // "Tovami/remove" the whole term.
  h.s.Vocabulary = {Entry("1", "", "Tovami"), Entry("2", "tova me", "Tovami"), Entry("3", "to vami", "Tovami"),
                    Entry("4", "toe vami", "Tovami"), Entry("9", "", "Other")};
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Get("Tovami/2/remove").name, En().RemoveVocab("tova me"));
  h.Ui().Click("Tovami/2/remove");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"RemoveReplacement(2)"});
  // The adder: opened and focused, an equal form and a form of another term refused.
  EXPECT_EQ(h.Ui().Get("Tovami/variant-add").name, En().VocabVariantAction("Tovami"));
  h.Ui().Click("Tovami/variant-add");
  // The adder needs several frames to be drawn and to take the focus, hence the repeated steps
  // before it is checked.
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().Step();
  ASSERT_NE(h.Ui().Find("Tovami/variant"), nullptr);
  EXPECT_TRUE(h.Ui().Get("Tovami/variant").focused);
  EXPECT_TRUE(h.draft.Variant.Held);
  // Pairs an action's error with the key of the message that the adder must show and announce for
  // it.
  struct Case {
    support::Err answer;
    std::string_view error;
  };
  const std::vector<Case> cases = {{runtime::ErrInvalidVocabularyEdit(), keys::VocabInvalid},
                                   {runtime::ErrVariantOfAnotherTerm(), keys::VocabConflict},
                                   {support::NewError("store"), keys::VocabSaveFailed}};
  // Typed once for all cases: a refusal keeps the text, so each pass sends the same "Tovami"
  // again.
  h.Ui().Type("Tovami");
  for (const Case& c : cases) {
    h.actions.answers = {c.answer};
    h.Ui().SendKey(tk::Key::Enter);
    EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"AddReplacementVariants(Tovami, Tovami)"});
    EXPECT_EQ(h.draft.Variant.Error, c.error);
    EXPECT_EQ(h.Announced(), std::vector<std::string>{En().Text(c.error)});
    h.Ui().Step();
    EXPECT_EQ(h.Ui().Get("Tovami/variant").error, En().Text(c.error));
    // Solid while the field holds refused text; dashed once the success below has emptied it.
    EXPECT_FALSE(h.Ui().Get("Tovami/variant").look.border_dashed);
  }
  h.Ui().SendKey(tk::Key::Backspace);
  EXPECT_EQ(h.draft.Variant.Error, "");
  // Each case used up its own answer, so the queue is empty and this Enter succeeds with the
  // shortened "Tovam".
  h.Ui().SendKey(tk::Key::Enter);  // success: open, empty, focused
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"AddReplacementVariants(Tovam, Tovami)"});
  EXPECT_EQ(h.draft.Variant.Value, "");
  EXPECT_EQ(h.draft.Variant.Term, "Tovami");
  h.Ui().Step();
  EXPECT_TRUE(h.Ui().Get("Tovami/variant").focused);
  EXPECT_TRUE(h.Ui().Get("Tovami/variant").look.border_dashed);
  // Another term's adder closes this one; Escape closes it; losing the focus while empty too.
  h.Ui().Click("Other/variant-add");
  // The draft has one `Variant` for the whole list. Opening the adder of Other overwrites the term
  // there, which closes the one of Tovami.
  EXPECT_EQ(h.draft.Variant.Term, "Other");
  h.Ui().Step();
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Find("Tovami/variant"), nullptr);
  h.Ui().SendKey(tk::Key::Escape);
  h.Ui().Step();
  EXPECT_EQ(h.draft.Variant.Term, "");
  h.Ui().Click("Other/variant-add");
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().Focus("search/input");
  h.Ui().Step();
  EXPECT_EQ(h.draft.Variant.Term, "");
  // An adder that lost the focus with text in it stays open.
  h.Ui().Click("Other/variant-add");
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().Type("oth");
  h.Ui().Focus("search/input");
  h.Ui().Step();
  EXPECT_EQ(h.draft.Variant.Term, "Other");
  // Removing a term removes every entry of it.
  h.Ui().Click("Tovami/remove");
  EXPECT_EQ(h.actions.Take(), (std::vector<std::string>{"RemoveReplacement(1)", "RemoveReplacement(2)",
                                                        "RemoveReplacement(3)", "RemoveReplacement(4)"}));
}

TEST(VocabularyEditor, ReadingsOnlyWithTheKeyboard) {
  Harness h;
  h.s.Vocabulary = {Entry("1", "", "Tovami", "", "tuo wa mi"), Entry("2", "tova", "Tovami", "tuo wa", ""),
                    Entry("3", "", "Kube", "", "")};
  // The state holds the key of the notice, not its text; the editor looks the text up.
  h.s.VocabularyKeyboardNotice = std::string(keys::VocabKeyboardFailed);
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Find("Tovami/2"), h.Ui().Find("Tovami/2"));
  EXPECT_EQ(h.Ui().Named(En().Text(keys::VocabKeyboardFailed)), nullptr);  // no keyboard: no notice
  EXPECT_EQ(h.Ui().Named(En().VocabReadingVariant("Tovami", "tova")), nullptr);
  EXPECT_NE(h.Ui().Find("Kube/remove"), nullptr);
  // Turned on midway: the same entries and notice now show their readings and the message.
  h.keyboard = true;
  h.Ui().Step();
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabKeyboardFailed)), nullptr);
  h.s.VocabularyKeyboardNotice = std::string(keys::VocabKeyboardPending);
  h.Ui().Step();
  EXPECT_NE(h.Ui().Named(En().Text(keys::VocabKeyboardPending)), nullptr);
  // Tovami has one reading of its own; Kube shows its plain entry.
  const tk::ElementInfo* chip = h.Ui().Named(En().VocabReadingVariant("Tovami", "tova"));
  ASSERT_NE(chip, nullptr);
  ASSERT_NE(h.Ui().Named(En().VocabReadingAction("Kube")), nullptr);
  EXPECT_NE(h.Ui().Named("tuo wa"), nullptr);
  features::testing::ClickNamed(h.Ui(), En().VocabReadingAction("Kube"));
  // Kube has a single entry, so its reading action edits entry 3.
  EXPECT_EQ(h.draft.Reading.ID, "3");
  h.Ui().Step();
  h.Ui().Step();
  EXPECT_TRUE(h.Ui().Get("Kube/reading").focused);
  EXPECT_EQ(h.Ui().Find("Kube/remove"), nullptr);  // hidden while the editor is open
  EXPECT_NE(h.Ui().Find("Tovami/remove"), nullptr);
  // Opening another entry's reading closes this one; prefilled with its reading.
  features::testing::ClickNamed(h.Ui(), En().VocabReadingVariant("Tovami", "tova"));
  EXPECT_EQ(h.draft.Reading.ID, "2");
  EXPECT_EQ(h.draft.Reading.Value, "tuo wa");
  // The spelling is the entry's `To`, not its incorrect form "tova". It is also the term sent
  // along when the reading is saved.
  EXPECT_EQ(h.draft.Reading.Spelling, "Tovami");
  h.Ui().Step();
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Find("Kube/reading"), nullptr);
  // Invalid, then typing keeps the error until the reading is valid, and nothing is saved.
  h.draft.Reading.Value = "tuo wa mi";
  // The value was written through the draft, so End puts the caret behind it and the typed digit
  // makes "tuo wa mi3".
  h.Ui().SendKey(tk::Key::End);
  h.Ui().Type("3");
  h.actions.answers = {runtime::ErrInvalidVocabularyEdit()};
  h.Ui().Click("Tovami/reading-save");
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"SetKeyboardPinyin(2, Tovami, tuo wa mi3)"});
  EXPECT_EQ(h.draft.Reading.Error, keys::VocabReadingInvalid);
  EXPECT_EQ(h.Announced(), std::vector<std::string>{En().Text(keys::VocabReadingInvalid)});
  // The click went to the save button, so the field is focused again before more is typed.
  h.Ui().Focus("Tovami/reading");
  h.Ui().SendKey(tk::Key::End);
  h.Ui().Type("y");
  // The value is now "tuo wa mi3y". Asking the runtime's own check shows that the error stays
  // because the reading is still invalid, not because typing was ignored.
  ASSERT_FALSE(runtime::KeyboardPinyinValid("Tovami", h.draft.Reading.Value));
  EXPECT_EQ(h.draft.Reading.Error, keys::VocabReadingInvalid);
  ASSERT_TRUE(runtime::KeyboardPinyinValid("Tovami", "tuo wa mi"));
  // One letter short, so that typing "i" gives the valid "tuo wa mi" and this change clears the
  // error.
  h.draft.Reading.Value = "tuo wa m";
  h.Ui().SendKey(tk::Key::End);
  h.Ui().Type("i");
  EXPECT_EQ(h.draft.Reading.Error, "");
  EXPECT_TRUE(h.actions.Take().empty());
  // Stale and other failures; Enter saves too.
  h.actions.answers = {runtime::ErrVariantOfAnotherTerm()};
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.draft.Reading.Error, keys::VocabReadingStale);
  h.Ui().Type(" ");
  EXPECT_EQ(h.draft.Reading.Error, "");
  h.actions.answers = {support::NewError("io")};
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.draft.Reading.Error, keys::VocabSaveFailed);
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Get("Tovami/reading").error, En().Text(keys::VocabSaveFailed));
  // Forgets the failed saves, so that the count below covers the successful one alone.
  h.actions.Take();
  // Success closes; cancel and Escape close without saving.
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.draft.Reading.ID, "");
  EXPECT_EQ(h.actions.Take().size(), 1u);
  h.Ui().Step();
  features::testing::ClickNamed(h.Ui(), En().VocabReadingAction("Kube"));
  h.Ui().Step();
  h.Ui().Click("Kube/reading-cancel");
  EXPECT_EQ(h.draft.Reading.ID, "");
  h.Ui().Step();
  features::testing::ClickNamed(h.Ui(), En().VocabReadingAction("Kube"));
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().SendKey(tk::Key::Escape);
  EXPECT_EQ(h.draft.Reading.ID, "");
  EXPECT_TRUE(h.actions.Take().empty());
  // An entry without a reading prefills its default.
  h.s.Vocabulary[1].KeyboardPinyin.clear();
  h.Ui().Step();
  features::testing::ClickNamed(h.Ui(), En().VocabReadingAction("Tovami"));
  EXPECT_EQ(h.draft.Reading.ID, "1");
  EXPECT_EQ(h.draft.Reading.Value, "tuo wa mi");
}

}  // namespace
}  // namespace tovami::ui::vocabulary
