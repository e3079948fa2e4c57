// For the platform's own drawing host only: the toolkit window behind a framework window,
// to which it adds its drawing area. Code above platform/ never includes this header.
#pragma once

#include <gtk/gtk.h>

#include "platform/app/app.h"

namespace tovami::platform::app {

// Null once the window is closed.
GtkWindow* NativeWindow(Window& window);

}  // namespace tovami::platform::app
