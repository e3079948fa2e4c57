// What the desktop lets this program do: whether the accessibility bus is enabled (asked of the
// session bus's accessibility launcher, which also enables it) and whether the display offers
// XInput 2.2 (the raw key events of the hold-key hook).
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::platform::desktop {

// org.a11y.Status IsEnabled of org.a11y.Bus; a failure when the session bus or the launcher
// does not answer.
support::Result<bool> AccessibilityEnabled();
// Sets IsEnabled, so that toolkits of programs started from now on expose their elements.
support::Err EnableAccessibility();

// Whether the display (empty: $DISPLAY) offers XInput 2.2 or later.
support::Result<bool> InputExtension22(const std::string& display = "");

}  // namespace tovami::platform::desktop
