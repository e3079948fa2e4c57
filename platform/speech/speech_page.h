// What the speech server's page needs of the system: opening an address in the user's
// browser, and a recording's temporary file that no one else can read or have made first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::platform {

// Starts xdg-open, as found on PATH, for the address and returns; `done` gets the opener's
// exit status (0 when it opened the address) on a thread of its own, or 127 at once when no
// opener can be started.
void open_in_browser(const std::string& address, std::function<void(int status)> done);

// Creates the file, which must not exist yet (a link there is not followed), readable and
// writable by the owner alone, with the bytes. `created` tells whether a file was made, so
// that the caller removes what it made and never a file that was there before.
support::Err write_new_private_file(const std::string& path, std::string_view bytes, bool* created);

}  // namespace tovami::platform
