/*
 * Draws shortcut fields and runs their recordings as a small state machine over `PickerState`.
 * Opening a picker asks the shell to record under the picker's owner text; the shell answers
 * through `state.Hold`, and `Field` reads that on each frame, then saves the key, shows an error
 * or closes. `PickerFor` puts one field, or the pair from `DictationKeys`, together with the
 * role's label and hint. `Hold.Recording` is shared by the pickers and names the one that holds
 * the recording, so each compares it with its own owner. Changes made after a row was built show
 * on a later frame, which is why they request one.
 */
#include "desktop/ui/features/holdkey/picker.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"

namespace tovami::ui::holdkey {

namespace tk = platform::ui;
namespace keys = copy::keys;
using kit::Element;
using kit::Frame;

namespace {

// An empty text and `kKeyOff` both count as no key.
bool Set(std::string_view key) { return !key.empty() && key != application::kKeyOff; }

constexpr float kMinTarget = 24;

// The picker's own icon button: a small transparent square, tinted on hover. Its target is at
// least 24 × 24 (easy to hit), its place in the row the small square's (the row keeps its height).
Element EditButton(Frame& frame, std::string_view icon, const std::string& label, tk::Color ink) {
  const float s = kit::Spacing(frame.Theme());
  // With a spacing of 4 the place in the row is 16 and the target 24, so a margin of -4 on every
  // side hands the extra 8 back to the layout. From a spacing of 6 up the overhang is 0.
  const float target = std::max(kMinTarget, 4 * s), over = (target - 4 * s) / 2;
  frame.Key("edit");
  Element b = frame.Button();
  b.Size(target, target).Margin(-over).Radius(4).Center().Shrink(0).AccessibleName(label).TextColor(ink);
  b.Background(b.Hovered() ? tk::AlphaScale(ink, 0.08f) : tk::kTransparent);
  b.Children([&] { frame.Icon(icons::Get(icon), 13); });
  return b;
}

}  // namespace

// The pointers are null until the first `Open`. The state and actions given to `Open` must outlive
// a picker that is still listening, since `Close` uses them here.
PickerState::~PickerState() {
  if (listening && store_.StatePtr != nullptr && store_.ActionsPtr != nullptr) Close(store_);
}

const std::string& PickerState::Owner(std::string_view role_name) {
  if (owner.empty()) {
    // Two hex digits per byte and the terminator: 17 characters for an 8-byte pointer. The address
    // keeps two living pickers of one role apart, and it holds because a picker cannot be copied.
    char address[2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(this)));
    owner = std::string(role_name) + "-" + address;
  }
  return owner;
}

void PickerState::Open(const runtime::State& state, runtime::Actions& actions, std::string_view role_name) {
  Owner(role_name);
  store_ = runtime::Store{&state, &actions};
  listening = true;
  focus = true;
  error.clear();
  // Results counted so far are treated as handled. If `RecordedSeq` is 1 now, the key it left is
  // ignored and the next result, number 2, is the first one read.
  sequence = state.Hold.RecordedSeq;
  actions.RecordShortcut(owner);
}

void PickerState::Close(const runtime::Store& store) {
  // Ends the recording just when this picker still holds it; an empty owner sent by a picker that
  // lost it would stop the new holder's.
  if (listening && store.State().Hold.Recording == owner) store.Actions().RecordShortcut("");
  listening = false;
  focus = false;
  error.clear();
}

Element Field(Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker, int role,
              bool in_row, kit::Tokens tokens) {
  const RoleInfo& info = InfoOf(role);
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const runtime::Store store{&state, &actions};
  picker.Owner(info.name);
  // Another picker, or the shell, took the recording.
  if (picker.listening && state.Hold.Recording != picker.owner) {
    // `RecordShortcut` has to set `Hold.Recording` before the next frame, or a picker that was
    // just opened would be reset here.
    picker.listening = false;
    picker.focus = false;
    picker.error.clear();
  }
  const auto close = [&] {
    picker.Close(store);
    frame.RequestFrame();
  };
  const tk::Theme& theme = frame.Theme();
  Element row, edit;
  frame.Key(picker.owner);
  Element column = frame.Column().Gap(6);
  column.Children([&] {
    // Fixed for the whole row, so its text, colours and button agree even when a click below
    // changes `picker.listening`.
    const bool listening = picker.listening;
    const tk::Color ink = listening ? tokens.RecordingInk : theme.text;
    frame.Key("field");
    row = kit::ControlFrame(frame, frame.Row());
    row.Background(listening ? tokens.RecordingSoft : theme.surface).TextColor(ink);
    // Escape can reach the window as a key here or come from the hook as `RecordCancelled`; both
    // paths close the picker.
    bool escape = false;
    if (listening) {
      row.Focusable().AccessibleRole(tk::Role::Button).AccessibleName(c.Text(keys::HoldKeyRecording));
      // The field takes every key while it records; the hook sees the shortcut itself.
      for (tk::Key k : frame.TakeKeys(row)) escape = escape || k == tk::Key::Escape;
      if (picker.focus) {
        // The row can take focus once it was laid out; until then ask for another frame.
        if (frame.Surface().Focus(row.Id()))
          picker.focus = false;
        else
          frame.RequestFrame();
      }
    }
    row.Children([&] {
      frame.Text(listening ? c.Text(keys::HoldKeyRecording) : Name(c, Shown(state, role)))
          .SingleLine()
          .Grow(1)
          .Shrink(1);
      edit = listening ? EditButton(frame, "x", c.Text(keys::HoldKeyCancel), ink)
                       : EditButton(frame, "pencil", c.Text(info.edit), ink);
    });
    if (edit.Clicked()) {
      if (listening)
        close();
      else {
        picker.Open(state, actions, info.name);
        frame.RequestFrame();
      }
    } else if (escape) {
      close();
    }
  });

  // While focus is pending the row is not focused yet, and the check below would close the picker
  // on the frame that opened it. Results wait as well.
  if (picker.listening && !picker.focus) {
    // Focus on the cancel button still counts as inside the picker, so moving there does not end
    // the recording.
    if (!row.Focused() && !edit.Focused()) {
      close();
    } else if (state.Hold.RecordedSeq != picker.sequence) {
      // Marked first, so further frames with the same number do not handle the result again.
      picker.sequence = state.Hold.RecordedSeq;
      const std::string conflict = Conflict(role, state.Hold.RecordedKey, state.Preferences);
      // An empty key with neither flag set matches no branch, and the picker goes on listening.
      if (state.Hold.RecordCancelled) {
        close();
      } else if (state.Hold.RecordInvalid) {
        // This branch starts no new recording; the picker stays open for the next result.
        picker.error = std::string(keys::HoldKeyNeedsModifier);
      } else if (!conflict.empty()) {
        picker.error = conflict;
        // Record afresh: the hook has stopped after its result.
        actions.RecordShortcut("");
        // The empty owner has to go first: a shell may ignore a request from the owner that
        // already holds the recording, as the ones in the tests do.
        actions.RecordShortcut(picker.owner);
      } else if (!state.Hold.RecordedKey.empty()) {
        Save(actions, role, state.Hold.RecordedKey);
        close();
      }
      // Inside the sequence check, so a message is announced once per result while the error stays
      // drawn below.
      if (!picker.error.empty()) frame.Announce(c.Text(picker.error));
      frame.RequestFrame();
    }
  }
  if (!picker.error.empty()) {
    row.Border(1, tokens.Danger);
    kit::FieldError(frame, row, c.Text(picker.error), in_row, tokens);
  }
  return column;
}

void DictationKeys(Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker,
                   PickerState& second, std::string_view label, std::string_view detail, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // Counts a second key that is still being recorded, so its row is there for the first recording
  // and goes again if that is cancelled.
  const bool with_second = Set(state.Preferences.SecondHoldKey) || second.listening;
  // The label takes the free width; the key rows size to their content.
  frame.Row().Gap(16).AlignItems(tk::Align::Start).Children([&] {
    kit::TipTitle(frame, label, detail, tokens).Grow(1).MinHeight(32);
    frame.Column().Gap(8).Shrink(0).Children([&] {
      // Without a button an empty 28 × 28 box takes its place, which keeps the two fields aligned.
      const auto keyRow = [&](PickerState& p, int role, const kit::Content& button) {
        frame.Row().Gap(4).AlignItems(tk::Align::Center).Children([&] {
          Field(frame, state, actions, p, role, true, tokens);
          if (button)
            button();
          else
            frame.Box().Size(28, 28).Shrink(0);
        });
      };
      if (!with_second) {
        keyRow(picker, kDictation, [&] {
          frame.Key(kSecondDictation);
          if (kit::IconButton(frame, "plus", c.Text(keys::SecondHoldKeyAdd), tokens).Clicked()) {
            // The second field is not drawn yet; its pending focus makes the picker wait for the
            // row of a later frame.
            second.Open(state, actions, InfoOf(kSecondDictation).name);
            frame.RequestFrame();
          }
        });
        return;
      }
      keyRow(picker, kDictation, {});
      keyRow(second, kSecondDictation, [&] {
        frame.Key(kSecondDictation);
        if (kit::IconButton(frame, "minus", c.Text(keys::SecondHoldKeyRemove), tokens).Clicked()) {
          // Stops a running recording before the key is turned off. The preference is written just
          // when a key was saved, so dropping an unsaved second key changes nothing there.
          second.Close(state, actions);
          if (Set(state.Preferences.SecondHoldKey)) actions.SetSecondHoldKey(std::string(application::kKeyOff));
          frame.RequestFrame();
        }
      });
    });
  });
}

void PickerFor(Frame& frame, const runtime::State& state, runtime::Actions& actions, PickerState& picker,
               PickerState* second, int role, bool in_row, std::string_view label_key, std::string_view detail_key,
               kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const RoleInfo& info = InfoOf(role);
  // With an override label an empty `detail_key` means no detail; the role's own is not used
  // instead.
  const bool own = label_key.empty();
  const std::string label = c.Text(own ? info.label : label_key);
  const std::string detail =
      own ? (info.detail.empty() ? "" : c.Text(info.detail)) : (detail_key.empty() ? "" : c.Text(detail_key));
  std::vector<PickerState*> pickers{&picker};
  std::vector<application::HoldKey> held{Shown(state, role)};
  // `DictationKeys` draws the two dictation roles whatever `role` says, so `second` belongs with
  // `kDictation`.
  if (second != nullptr) {
    pickers.push_back(second);
    held.push_back(state.Preferences.SecondHoldKey);
  }

  // Keyed, so that a hint coming or going above another block keeps that block's state.
  frame.Key(std::string(info.name));
  frame.Column().Children([&] {
    if (second != nullptr) {
      frame.Column().Padding(in_row ? tk::Edges{10, 16} : tk::Edges{0}).Children([&] {
        DictationKeys(frame, state, actions, picker, *second, label, detail, tokens);
      });
    } else if (in_row) {
      kit::TipRow(frame, label, detail, tokens, [&] { Field(frame, state, actions, picker, role, true, tokens); });
    } else {
      frame.Column().Gap(6).Children([&] { Field(frame, state, actions, picker, role, false, tokens); });
    }

    bool errors = false, listening = false, fn = false;
    for (const PickerState* p : pickers) {
      errors = errors || !p->error.empty();
      listening = listening || p->listening;
    }
    for (const application::HoldKey& k : held) fn = fn || k == "fn";
    // An error on either field suppresses the hint for the whole block.
    if (errors) return;
    const auto hint = [&](const kit::Content& content) {
      Element box = frame.Column();
      if (in_row)
        box.Padding({0, 16, 12, 16});
      else
        box.MaxWidth(80 * kit::Spacing(frame.Theme()));
      box.Children(content);
    };
    const auto muted = [&](std::string_view key) {
      hint([&] { frame.Text(c.Text(key)).FontSize(11.5f).TextColor(tokens.Muted); });
    };
    // One hint at most, by priority: a recording in progress, then a clipboard shortcut that
    // failed, then the fn key, which counts if either held key is fn.
    if (listening)
      muted(keys::HoldKeySystemHint);
    else if (role == kClipboard && state.Clipboard.ShortcutFailed) {
      hint([&] { kit::Notice(frame, c.Text(keys::ClipboardShortcutFailed), tokens.Danger, tokens, {}); });
    } else if (fn)
      muted(keys::HoldKeyFnHint);
  });
}

}  // namespace tovami::ui::holdkey
