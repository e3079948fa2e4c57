/*
 * Draws the vocabulary section from the State and the Draft in each frame, and turns clicks and
 * Enter into calls on Actions. Editor groups the records into terms by the query, then draws the
 * search field, the composer and one row for each term, and a row draws its readings, variants and
 * adder. Typed text, errors and what is open live in the Draft between frames. It has room for one
 * variant adder and one reading editor, so opening another replaces the first. A failed edit
 * leaves its text in place and puts a catalogue key on the draft.
 */
#include "desktop/ui/features/vocabulary/editor.h"

#include <vector>

#include "desktop/ui/entities/vocabulary/vocabulary.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/node.h"

namespace tovami::ui::vocabulary {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

// True for an empty string too. Only ASCII white space counts, so a full-width space is taken as
// text.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

kit::Element IconOf(kit::Frame& frame, std::string_view name, float size) { return frame.Icon(icons::Get(name), size); }

// Keys waiting for the input keyed `key` in the last frame: an input takes its own keys before
// the caller could read them.
std::vector<tk::Key> PendingKeys(kit::Frame& frame, std::string_view key) {
  // Has to run before the input is built in the current frame. The keys are copied, so the input
  // still gets them. An input that was not in the last frame, such as one just opened, gives an
  // empty list.
  const tk::ElementInfo* info = frame.Surface().FindKey(key);
  if (info == nullptr) return {};
  auto& states = frame.Surface().Internals().states;
  const auto it = states.find(info->id);
  return it == states.end() ? std::vector<tk::Key>{} : it->second.keys;
}

bool HasEscape(const std::vector<tk::Key>& keys) {
  for (tk::Key k : keys) {
    if (k == tk::Key::Escape) return true;
  }
  return false;
}

// Strips an input's own background, border and padding.
kit::Element Bare(kit::Element input) { return input.Background(tk::kTransparent).Border(0, tk::kTransparent).Padding(0); }

// Takes the focus once the element was laid out; true when taken.
bool TakeFocus(kit::Frame& frame, const kit::Element& e) {
  // An element built for the first time may not take the focus yet. The requested frame gives the
  // caller another try, so the caller must keep its flag set until this returns true.
  if (frame.Surface().Focus(e.Id())) return true;
  frame.RequestFrame();
  return false;
}

void Announce(kit::Frame& frame, const copy::Catalog& c, const runtime::Key& error) {
  if (!error.empty()) frame.Announce(c.Text(error));
}

void FieldError(kit::Frame& frame, const kit::Element& field, const copy::Catalog& c, const runtime::Key& error,
                bool second, kit::Tokens tokens) {
  kit::FieldError(frame, field, c.Text(error), second, tokens);
}

// Shared by the variant chips and the term rows; the motion is read once, on first use.
const tk::Transition& ItemTransition() {
  static const tk::Transition t{{0, -4, 1, 0}, {0, -4, 1, 0}, theme::StandardMotion(), true};
  return t;
}

void Composer(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, Draft& draft, kit::Tokens tokens) {
  frame.Row().Gap(8).Padding({10, 12, 10, 16}).AlignItems(tk::Align::Center).Children([&] {
    frame.Key("plus");
    kit::Element plus = frame.Button().Focusable(false).TextColor(tokens.Muted);
    plus.Children([&] { IconOf(frame, "plus", 14); });
    // The input edits the draft in place, so comparing with this copy tells whether the text
    // changed in this frame. A change clears the error of the earlier attempt.
    const std::string before = draft.Term;
    frame.Key("term");
    kit::Element input = Bare(frame.TextInput(draft.Term, {false, false, c.Text(keys::VocabToHint)}));
    input.Grow(1).Shrink(1).FontSize(13).AccessibleName(c.Text(keys::VocabToLabel));
    if (draft.Term != before) draft.Error.clear();
    // The plus is only a larger target for the field: it cannot take the focus and hands it on.
    // This comes after the input is built because it needs the input's id.
    if (plus.Clicked()) frame.Surface().Focus(input.Id());
    frame.Key("add");
    const bool enabled = !Blank(draft.Term);
    kit::Element add = kit::Button(frame, kit::KindPlain, c.Text(keys::Add), enabled, tokens);
    // For an input, Clicked reports Enter. Enter also gets here with blank text while the button
    // is disabled, and AddTerm then returns without sending.
    if (add.Clicked() || input.Clicked()) {
      AddTerm(actions, draft);
      Announce(frame, c, draft.Error);
      // Puts the focus back after a click on the button, so the next term can be typed at once.
      frame.Surface().Focus(input.Id());
    }
    FieldError(frame, input, c, draft.Error, false, tokens);
  });
}

void VariantChip(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, const runtime::Replacement& r,
                 kit::Tokens tokens) {
  // Keyed by the record, so a chip keeps its identity when one beside it is removed.
  frame.Key(r.ID);
  kit::Element pill = frame.Row().Height(24).Padding({0, 3, 0, 10}).Gap(2).AlignItems(tk::Align::Center);
  pill.Radius(9999).Background(tokens.Subtle).EnterExit(ItemTransition());
  pill.Children([&] {
    const tk::Color strike = tokens.Faint;
    frame.Text(r.From).FontSize(13).TextColor(tokens.Muted).SingleLine().Shrink(1).Paint([strike](tk::Painter& p, tk::Size s) {
      p.FillRoundedRect({0, s.h / 2, s.w, 1}, 0, strike);
    });
    const std::string label = c.RemoveVocab(r.From);
    frame.Key("remove");
    kit::Element remove = frame.Button();
    remove.Size(18, 18).Radius(9).Center().AccessibleName(label);
    kit::Style(frame, remove, kit::KindFlat, true, tokens);
    remove.TextColor(tokens.Faint);
    kit::Tooltip(frame, remove, label, tokens);
    remove.Children([&] { IconOf(frame, "x", 10); });
    if (remove.Clicked()) actions.RemoveReplacement(r.ID);
  });
}

// Shows a button until the draft names this term, then a field in its place. The field closes on
// Escape, or when it loses the focus while blank.
void VariantAdder(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, Draft& draft,
                  const std::string& term, kit::Tokens tokens) {
  VariantDraft& v = draft.Variant;
  const std::string label = c.VocabVariantAction(term);
  if (v.Term != term) {
    frame.Key("variant-add");
    kit::Element b = frame.Button();
    b.Height(24).Padding({0, 10, 0, 8}).Gap(4).AlignItems(tk::Align::Center).Radius(9999).AccessibleName(label);
    kit::Style(frame, b, kit::KindFlat, true, tokens);
    b.Border(1, tokens.CardBorder, true).TextColor(tokens.Muted);
    b.Children([&] {
      IconOf(frame, "plus", 11);
      frame.Text(c.Text(keys::VocabFromLabel)).FontSize(11.5f).SingleLine();
    });
    // Overwrites the single variant draft, so an adder open under another term closes and its text
    // is dropped. The field itself appears in the next frame, with `Focus` set.
    if (b.Clicked()) v = VariantDraft{term, "", "", true, false};
    return;
  }
  // Read before the input is built, which would take the key for itself.
  const bool escape = HasEscape(PendingKeys(frame, "variant"));
  const std::string before = v.Value;
  frame.Key("variant");
  kit::Element input = frame.TextInput(v.Value, {false, false, c.Text(keys::VocabFromLabel)});
  input.Size(160, 24).Padding({0, 10}).Radius(9999).Background(tk::kTransparent).FontSize(13);
  input.Border(1, tokens.CardBorder, v.Error.empty()).AccessibleName(label);
  // Checked before the Enter handling, so Escape drops the text without sending it. `v` refers to
  // the draft being reset, hence the return.
  if (escape) {
    draft.Variant = {};
    return;
  }
  // Losing the focus may close the field only after it has had it. While `Focus` is set the field
  // just tries to take it; once focused, `Held` is set; only then does a blank field without focus
  // close. Without `Held`, a new field could close before anyone typed in it. A field with text in
  // it stays open.
  if (v.Focus) {
    if (TakeFocus(frame, input)) v.Focus = false;
  } else if (input.Focused()) {
    v.Held = true;
  } else if (v.Held && Blank(v.Value)) {
    draft.Variant = {};
    return;
  }
  if (v.Value != before) v.Error.clear();
  // After a successful add the value is empty but the term is kept, so the adder stays open for
  // the next form.
  if (input.Clicked()) {
    AddVariant(actions, v);
    Announce(frame, c, v.Error);
  }
  FieldError(frame, input, c, v.Error, false, tokens);
}

void ReadingChip(kit::Frame& frame, const copy::Catalog& c, Draft& draft, const runtime::Replacement& r, kit::Tokens tokens) {
  frame.Key(r.ID);
  kit::Element b = frame.Button();
  b.Height(24).MinWidth(24).Padding({0, 6}).Gap(6).Center().Radius(6);
  kit::Style(frame, b, kit::KindFlat, true, tokens);
  b.TextColor(tokens.Muted);
  // The label names the incorrect form only when the record has both such a form and a saved
  // reading; otherwise it names the term alone.
  const std::string label = !r.From.empty() && !r.KeyboardPinyin.empty() ? c.VocabReadingVariant(r.To, r.From)
                                                                          : c.VocabReadingAction(r.To);
  b.AccessibleName(label);
  kit::Tooltip(frame, b, label, tokens);
  b.Children([&] {
    IconOf(frame, "keyboard", 13);
    if (!r.KeyboardPinyin.empty()) frame.Text(r.KeyboardPinyin).FontSize(11.5f).SingleLine();
  });
  if (b.Clicked()) {
    // The field starts with the saved reading, or with the default one when none is saved. TermRow
    // has already chosen the chip for this frame, so the editor takes its place in the next.
    draft.Reading = ReadingDraft{r.ID, r.To, r.KeyboardPinyin.empty() ? r.DefaultKeyboardPinyin : r.KeyboardPinyin, "", true};
  }
}

void ReadingEditor(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, Draft& draft,
                   const runtime::Replacement& r, kit::Tokens tokens) {
  ReadingDraft& d = draft.Reading;
  // Escape counts wherever the focus is within the editor: it is collected from the field, the row
  // and both buttons before it is acted on.
  bool escape = HasEscape(PendingKeys(frame, "reading"));
  const std::string before = d.Value;
  // Declared out here because the row's children fill them and the code after the row still needs
  // them.
  kit::Element input, save, cancel;
  frame.Key(r.ID);
  kit::Element row = frame.Row().Gap(2).AlignItems(tk::Align::Center);
  for (tk::Key k : frame.TakeKeys(row)) escape = escape || k == tk::Key::Escape;
  row.Children([&] {
    IconOf(frame, "keyboard", 13).TextColor(tokens.Muted).Margin({0, 6, 0, 0});
    frame.Key("reading");
    input = frame.TextInput(d.Value, {});
    input.Size(176, 28).Padding({0, 10}).FontSize(13).AccessibleName(c.Text(keys::VocabReading));
    frame.Key("reading-save");
    save = kit::IconButton(frame, "check", c.Text(keys::VocabReadingSave), tokens);
    frame.Key("reading-cancel");
    cancel = kit::IconButton(frame, "x", c.Text(keys::VocabReadingCancel), tokens);
  });
  for (const kit::Element& b : {save, cancel}) {
    for (tk::Key k : frame.TakeKeys(b)) escape = escape || k == tk::Key::Escape;
  }
  // Comes before the save, so Escape wins if both arrive in one frame. `d` refers to the draft
  // being reset and must not be used after this.
  if (escape) {
    draft.Reading = {};
    return;
  }
  if (d.Focus && TakeFocus(frame, input)) d.Focus = false;
  if (d.Value != before) {
    // The "invalid" error stays while the edited text is still not a valid reading for the
    // spelling. Other errors say nothing about the text and go at the first change.
    if (d.Error != keys::VocabReadingInvalid || runtime::KeyboardPinyinValid(d.Spelling, d.Value)) d.Error.clear();
  }
  if (cancel.Clicked()) {
    draft.Reading = {};
    return;
  }
  // Drawn before the save below, so a new error is announced in this frame and shown in the next.
  FieldError(frame, input, c, d.Error, true, tokens);
  if (!save.Clicked() && !input.Clicked()) return;
  // Sends the id and spelling kept since the chip was clicked, not those of the record as it is
  // now.
  const support::Err err = actions.SetKeyboardPinyin(d.ID, d.Spelling, d.Value);
  if (!err) {
    draft.Reading = {};
    return;
  }
  // On each of these errors the draft is kept, so the editor stays open with the typed reading.
  if (support::IsIn(err, *runtime::ErrInvalidVocabularyEdit())) {
    d.Error = std::string(keys::VocabReadingInvalid);
  } else if (support::IsIn(err, *runtime::ErrVariantOfAnotherTerm())) {
    d.Error = std::string(keys::VocabReadingStale);
  } else {
    d.Error = std::string(runtime::VocabularySaveFailedKey(err));
  }
  Announce(frame, c, d.Error);
}

void TermRow(kit::Frame& frame, const copy::Catalog& c, runtime::Actions& actions, Draft& draft, const Term& t,
             bool keyboard, kit::Tokens tokens) {
  frame.Column().Gap(8).Padding({12, 12, 12, 16}).Children([&] {
    frame.Row().Gap(6).AlignItems(tk::Align::Center).MinHeight(28).Children([&] {
      frame.Text(t.Text).FontSize(15).FontWeight(600).Grow(1).Shrink(1);
      bool editing = false;
      // Without the keyboard no reading is drawn, and a reading draft that was open is left as it
      // is.
      if (keyboard) {
        for (const runtime::Replacement& r : t.Readings) {
          // An empty id means that no editor is open, so it must not match a record.
          if (!draft.Reading.ID.empty() && draft.Reading.ID == r.ID) {
            editing = true;
            ReadingEditor(frame, c, actions, draft, r, tokens);
          } else {
            ReadingChip(frame, c, draft, r, tokens);
          }
        }
      }
      // While a reading of this term is being edited its remove button is left out, leaving the
      // row to the editor.
      if (editing) return;
      frame.Key("remove");
      if (kit::IconButton(frame, "trash", c.RemoveVocab(t.Text), tokens).Clicked()) {
        // A term is a group of records, so removing it sends one call for each of them.
        for (const runtime::Replacement& r : t.Records) actions.RemoveReplacement(r.ID);
      }
    });
    frame.Row().Wrap().Gap(6).AlignItems(tk::Align::Center).Children([&] {
      for (const runtime::Replacement& r : t.Variants) VariantChip(frame, c, actions, r, tokens);
      VariantAdder(frame, c, actions, draft, t.Text, tokens);
    });
  });
}

void Field(kit::Frame& frame, const copy::Catalog& c, Draft& draft, kit::Tokens tokens) {
  frame.Key("search");
  kit::Element row = frame.Row().Height(32).Padding({0, 10}).Gap(8).AlignItems(tk::Align::Center).Radius(10);
  row.Background(tokens.Card).Border(1, tokens.CardBorder);
  row.Children([&] {
    frame.Key("search-icon");
    kit::Element icon = frame.Button().Focusable(false).TextColor(tokens.Muted);
    icon.Children([&] { IconOf(frame, "search", 13); });
    frame.Key("input");
    kit::Element input = Bare(frame.TextInput(draft.Query, {false, false, c.Text(keys::VocabSearch)}));
    input.Grow(1).Shrink(1).FontSize(13).AccessibleName(c.Text(keys::VocabSearch));
    if (icon.Clicked()) frame.Surface().Focus(input.Id());
  });
}

}  // namespace

// Clears the text and error on success; on failure the text stays, so it can be corrected and sent
// again.
void AddTerm(runtime::Actions& actions, Draft& draft) {
  if (Blank(draft.Term)) return;
  const support::Err err = actions.AddHotword(draft.Term);
  if (!err) {
    draft.Term.clear();
    draft.Error.clear();
  } else if (support::IsIn(err, *runtime::ErrInvalidVocabularyEdit())) {
    draft.Error = std::string(keys::VocabTermInvalid);
  } else {
    draft.Error = std::string(runtime::VocabularySaveFailedKey(err));
  }
}

// Leaves `Term` alone in all cases, as clearing it would close the adder.
void AddVariant(runtime::Actions& actions, VariantDraft& v) {
  if (Blank(v.Value)) return;
  const support::Err err = actions.AddReplacementVariants({v.Value}, v.Term);
  if (!err) {
    v.Value.clear();
    v.Error.clear();
  } else if (support::IsIn(err, *runtime::ErrInvalidVocabularyEdit())) {
    v.Error = std::string(keys::VocabInvalid);
  } else if (support::IsIn(err, *runtime::ErrVariantOfAnotherTerm())) {
    // The form already belongs to another term, which gets its own message apart from an invalid
    // form.
    v.Error = std::string(keys::VocabConflict);
  } else {
    v.Error = std::string(runtime::VocabularySaveFailedKey(err));
  }
}

void Learning(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const std::string label = c.Text(keys::LearnEditsLabel);
  kit::Card(frame, tokens).Children([&] {
    kit::TipRow(frame, label, c.Text(keys::LearnEditsDetail), tokens, [&] {
      const bool saved = state.Preferences.LearnEdits;
      bool on = saved;
      frame.Key("learn-edits");
      frame.Switch(on, "").AccessibleName(label).Checked(saved);
      // Changes just this field through the function, so the other preferences keep their current
      // values. The switch goes on showing the stored value until the state changes.
      if (on != saved) actions.UpdatePreferences([on](application::Preferences& p) { p.LearnEdits = on; });
    });
  });
}

void Editor(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, Draft& draft, bool keyboard,
            kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // Grouped before the search field is drawn, so a change to the query filters the list from the
  // next frame.
  const std::vector<Term> terms = Groups(state.Vocabulary, draft.Query);
  frame.Column().Gap(12).Children([&] {
    const runtime::Key& notice = state.VocabularyKeyboardNotice;
    if (keyboard && !notice.empty()) {
      // Only the failure gets the danger notice; other keys appear as a small muted line.
      if (notice == keys::VocabKeyboardFailed) {
        kit::Notice(frame, c.Text(notice), tokens.Danger, tokens, {});
      } else {
        frame.Text(c.Text(notice)).FontSize(11.5f).TextColor(tokens.Muted);
      }
    }
    // Tests the whole vocabulary, not the filtered terms, so a query without matches does not take
    // away the field needed to change it.
    if (!state.Vocabulary.empty()) Field(frame, c, draft, tokens);
    kit::Card(frame, tokens).Children([&] {
      Composer(frame, c, actions, draft, tokens);
      if (terms.empty()) {
        kit::Divider(frame, tokens);
        // An empty list has two causes: with a query nothing matched, without one there are no
        // terms yet.
        if (!Blank(draft.Query)) {
          kit::Empty(frame, c.Text(keys::VocabNoMatches), tokens);
        } else {
          kit::EmptyNote(frame, c.Text(keys::VocabEmptyTitle), c.Text(keys::VocabEmpty), tokens);
        }
        return;
      }
      for (const Term& t : terms) {
        // Keyed by the term's text rather than its position, so a row keeps its identity when rows
        // above it come or go.
        frame.Key(t.Text);
        frame.Column().EnterExit(ItemTransition()).Children([&] {
          kit::Divider(frame, tokens);
          TermRow(frame, c, actions, draft, t, keyboard, tokens);
        });
      }
    });
    frame.Row().Gap(6).AlignItems(tk::Align::Center).TextColor(tokens.Muted).Children([&] {
      IconOf(frame, "lock", 12);
      frame.Text(c.Text(keys::VocabStoredLocal)).FontSize(11.5f);
    });
  });
}

}  // namespace tovami::ui::vocabulary
