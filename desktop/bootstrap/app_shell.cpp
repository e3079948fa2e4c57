// The shell's own steps: the update machinery and the what's-new slides.
#include "desktop/bootstrap/app.h"

namespace tovami::bootstrap {

// The update machinery with or without its source, and the pending notification action.
void App::startUpdates(bool) {}

// The what's-new slides between the last seen version and this one.
void App::showWhatsNew() {}

}  // namespace tovami::bootstrap
