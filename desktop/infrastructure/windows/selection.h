// The selection menu's needs: the selected text of the focused element (never a password's),
// where the selection is, and a signal after every release of the left mouse button.
#pragma once

#include <functional>
#include <string>

#include "core/support/error.h"
#include "desktop/infrastructure/windows/inspection.h"

namespace tovami::windows {

struct SelectedText {
  std::string text;
  bool secure = false;  // the focused element or an ancestor walked is a password field
};

// The first selection of the focused element of the window in front, or of the nearest of its
// five ancestors that offers text. Offer the text only without a failure, not secure and not
// blank.
support::Result<SelectedText> ReadSelectedText(desktop::Desktop& d);

// The first line of that selection, in device-independent pixels; not ok when there is none
// or it is a password field's.
DipRect SelectedTextAnchor(desktop::Desktop& d);

// One watch for the whole process: a running one ends first. The callback runs on the watch's
// thread and must only hand the work elsewhere; it must not stop the watch.
support::Err StartSelectionWatch(std::function<void()> callback, const std::string& display = "");
// Returns once the watch thread has ended; at once when none runs.
void StopSelectionWatch();

}  // namespace tovami::windows
