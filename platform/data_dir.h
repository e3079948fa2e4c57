// Where the desktop program keeps its files.
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::platform {

// The user's home folder: "$HOME", else the account's entry.
support::Result<std::string> HomeDir();

// The user's roaming application-data folder: "$XDG_DATA_HOME", else "~/.local/share".
support::Result<std::string> RoamingAppDataDir();

// The data folder: "$TOVAMI_DATA_DIR" when set and not empty, else the folder `app_name`
// ("Tovami" or "Tovami Dev") inside RoamingAppDataDir().
support::Result<std::string> DataDir(const std::string& app_name);

}  // namespace tovami::platform
