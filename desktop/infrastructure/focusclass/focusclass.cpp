/*
 * Sorts a focused element by one ordered chain of early returns and lists the control types that
 * may host a caret.
 */
#include "desktop/infrastructure/focusclass/focusclass.h"

namespace tovami::focusclass {

Decision DecideWindows(const FieldFacts& f) {
  if (f.Password) return {false, true, true};
  if (f.HasValue) return {!f.ValueReadOnly, false, true};
  if (f.HasTextEdit) return {true, false, true};
  // The read-only flag counts only when known; text not known to be writable goes on to the caret
  // probe.
  if (f.HasText && f.TextReadOnlyKnown && !f.TextReadOnly) return {true, false, true};
  if (f.CaretEditable) return {true, false, true};
  if (f.HasText && f.TextReadOnlyKnown) return {false, false, true};
  if (f.CaretFailed || f.HasText) return {false, false, false};
  // A bare edit or document gives no proof either way, so it stays undecided.
  if (f.ControlType == kControlEdit || f.ControlType == kControlDocument) return {false, false, false};
  return {false, false, true};
}

bool WindowsCaretHost(std::int32_t t) {
  switch (t) {
    case kControlComboBox: case kControlEdit: case kControlListItem: case kControlText:
    case kControlCustom: case kControlGroup: case kControlDataItem: case kControlDocument:
    case kControlPane: case kControlTable:
      return true;
    default:
      return false;
  }
}

}  // namespace tovami::focusclass
