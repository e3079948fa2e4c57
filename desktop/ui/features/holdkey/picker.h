// Shortcut pickers: a field per key role that records a new shortcut through the shell's
// key hook, checks it against the other roles and saves it; the dictation-key grid with its
// optional second key; the picker block with its label and hint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/ui/features/holdkey/roles.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::holdkey {

// The view state of one picker, owned by its page; the zero value is idle. A picker that is
// destroyed while it records ends the recording, so the hook never records for a picker that
// is gone.
struct PickerState {
  bool listening = false;
  bool focus = false;          // the field takes keyboard focus on its next frame
  std::string owner;           // role name, "-" and this object's address; kept for its lifetime
  std::uint64_t sequence = 0;  // the last `Hold.RecordedSeq` handled
  runtime::Key error;

  PickerState() = default;
  PickerState(const PickerState&) = delete;
  PickerState& operator=(const PickerState&) = delete;
  ~PickerState();

  // Starts listening for the role named `role_name`.
  void Open(const runtime::State& state, runtime::Actions& actions, std::string_view role_name);
  // Ends this picker's recording, if it holds it, and makes it idle.
  void Close(const runtime::Store& store);
  void Close(const runtime::State& state, runtime::Actions& actions) { Close(runtime::Store{&state, &actions}); }

  // Creates the owner text on first use.
  const std::string& Owner(std::string_view role_name);

 private:
  runtime::Store store_;  // the shell's record and operations, from the last `open`
};

// One shortcut field of `role`; `in_row` places its error at the row's end. Returns its column.
kit::Element Field(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker,
                   int role, bool in_row, kit::Tokens tokens);

// The dictation key and, when set or being recorded, the second dictation key, with the add and
// remove buttons.
void DictationKeys(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker,
                   PickerState& second, std::string_view label, std::string_view detail, kit::Tokens tokens);

// The whole picker of a role: label, detail, field (or the dictation-key grid when `second` is
// given) and hint. An override label key replaces the role's label and detail keys.
void PickerFor(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker,
               PickerState* second, int role, bool in_row, std::string_view label_key, std::string_view detail_key,
               kit::Tokens tokens);

}  // namespace tovami::ui::holdkey
