// keyboard.json: the keyboard part of the preferences with the resolved highlight colours,
// written whole and atomically for the text service, which cannot read the preferences.
#pragma once

#include <string>

#include "core/application/keyboard_preferences.h"
#include "core/support/error.h"

namespace tovami::imebridge {

// The compact JSON of the file.
std::string KeyboardSettingsJson(const std::string& dictation_key, const application::KeyboardPreferences& prefs);

// Replaces the file at `path` (its folders made owner-only when missing); the old file stays
// intact on any failure, and no temporary file is left behind.
support::Err WriteKeyboardSettings(const std::string& path, const std::string& dictation_key,
                                   const application::KeyboardPreferences& prefs);

}  // namespace tovami::imebridge
