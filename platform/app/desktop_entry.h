// The program's desktop entries: the URL scheme handler in $XDG_DATA_HOME/applications and
// the start-at-login entry in $XDG_CONFIG_HOME/autostart. The Exec line holds the program's
// path unquoted (xdg-open fails on a quoted one), so a path that would need quoting is
// refused rather than written.
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::platform::app {

// Whether the path may stand unquoted in an Exec line.
bool ExecSafe(const std::string& path);

std::string DataHome();
std::string ConfigHome();

// Writes "<name>.desktop" for x-scheme-handler/<scheme> and makes it the default handler;
// `written`, when given, says whether the entry is new or changed (the user is told once), and
// `handler` whether the default is recorded in $XDG_CONFIG_HOME/mimeapps.list (checked after
// xdg-mime, which exits 0 when it could write nothing; a failure says why). Without xdg-mime
// the entry alone is written and no handler is made.
support::Err RegisterScheme(const std::string& executable, const std::string& name, const std::string& scheme,
                            bool* written = nullptr, bool* handler = nullptr);

// The path of the scheme handler's entry "<name>.desktop".
std::string SchemeEntryPath(const std::string& name);

std::string AutostartPath(const std::string& name);
// Writes or removes the autostart entry, whose Exec line adds the launched-at-login switch.
support::Err SetAutostart(const std::string& executable, const std::string& name, bool on);
bool AutostartEnabled(const std::string& name);

}  // namespace tovami::platform::app
