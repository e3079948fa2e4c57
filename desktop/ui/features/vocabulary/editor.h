// The vocabulary section's blocks: the learning switch card, and the editor that adds terms,
// incorrect forms and keyboard readings, searches and lists the terms, and removes them.
#pragma once

#include <string>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::vocabulary {

// The one open adder of incorrect forms; `Term` empty: none open.
struct VariantDraft {
  std::string Term;
  std::string Value;
  runtime::Key Error;
  bool Focus = false;  // take the focus in the next frame
  bool Held = false;   // has had the focus since it opened
};

// The one open reading editor; `ID` empty: none open.
struct ReadingDraft {
  std::string ID;
  std::string Spelling;
  std::string Value;
  runtime::Key Error;
  bool Focus = false;
};

// The editor's view state, owned by the settings page.
struct Draft {
  std::string Term;
  runtime::Key Error;
  std::string Query;
  VariantDraft Variant;
  ReadingDraft Reading;
};

// The card with the learn-from-edits switch.
void Learning(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
// The editor; `keyboard` is set while the input method is installed or selected.
void Editor(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, Draft& draft, bool keyboard,
            kit::Tokens tokens);

// The edits, as the editor runs them (errors become catalogue keys on the draft).
void AddTerm(runtime::Actions& actions, Draft& draft);
void AddVariant(runtime::Actions& actions, VariantDraft& variant);

}  // namespace tovami::ui::vocabulary
