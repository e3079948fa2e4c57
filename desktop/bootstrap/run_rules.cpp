/*
 * Computes the start-up rules from their arguments alone, with no state kept between calls.
 */
#include "desktop/bootstrap/run_rules.h"

#include <algorithm>

namespace tovami::bootstrap {

int Threads(int requested, unsigned processors) {
  if (requested >= 1) return requested;
  // The division drops the remainder before clamping: 7 processors give 3, 1 gives 0 and so 2, 16
  // give 8 and so 4.
  return std::clamp(static_cast<int>(processors / 2), 2, 4);
}

std::string AppName(bool production) { return production ? "Tovami" : "Tovami Dev"; }

RunNames NamesFor(bool production) {
  const std::string name = AppName(production);
  return {name, name, name};
}

domain::InputMode DictationMode(const ModeInputs& in) {
  if (in.Harness) return *in.Harness;
  bool selected = false;
  // When present, this answer decides alone: the state word is not asked, even after a false.
  if (in.SelectedForSession) {
    selected = in.SelectedForSession();
  } else if (in.InputMethodState) {
    selected = in.InputMethodState() == "selected";
  }
  if (selected && !(in.NoInput && in.NoInput())) return domain::InputMode::kSystemIme;
  return domain::InputMode::kShortcut;
}

}  // namespace tovami::bootstrap
