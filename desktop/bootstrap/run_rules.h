// Small start-up and dictation rules of the shell: the local engines' thread count, the names a
// run goes by, and which way a dictation delivers its text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/domain/session.h"

namespace tovami::bootstrap {

// Threads for the local engines: the given count when above 0, else half the logical
// processors, at least 2 and at most 4.
int Threads(int requested, unsigned processors);

// "Tovami" in a production run, "Tovami Dev" otherwise: it names the data folder, the
// credential service and the folder of the key files, so a development run never touches the
// user's own data.
std::string AppName(bool production);

struct RunNames {
  std::string DataFolder;         // the data folder's name under the user's data folder
  std::string CredentialService;  // the service of the stored credentials
  std::string KeyFolder;          // the folder of the protected key files
};
RunNames NamesFor(bool production);

// What the dictation mode depends on; an absent answer counts as not offered.
struct ModeInputs {
  std::optional<domain::InputMode> Harness;        // the harness's "set-mode" choice, when stored
  std::function<bool()> SelectedForSession;        // the input method's, when it offers it
  std::function<std::string()> InputMethodState;   // else its state word
  std::function<bool()> NoInput;                   // the targets' "no text input here", when offered
};

// The harness's choice first; then "system_ime" when the input method is selected for this
// session and the focused window does not lack text input; else "shortcut".
domain::InputMode DictationMode(const ModeInputs& in);

}  // namespace tovami::bootstrap
