// What an administrator-owned install looks like here: entries only root may change, and the
// files a process has mapped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::ipc {

// Null when the entry is owned by root, writable by nobody else (no group or other write
// bit), not a symbolic link, and (a file) has exactly one hard link. Errors:
// "linked protected payload", "payload owner is not privileged",
// "payload allows unprivileged replacement", or the system's error when it cannot be read.
support::Err ProtectedEntry(const std::string& path);
// The same rules for an install of one user's own: the owner may also be `owner`.
support::Err ProtectedEntry(const std::string& path, std::uint32_t owner);
// The user this process runs as.
std::uint32_t CurrentUser();
// Whether the entry itself is a symbolic link; an error when it cannot be read.
support::Result<bool> IsLink(const std::string& path);
// The full paths of the files mapped into a process (its module list), in map order, once each.
support::Result<std::vector<std::string>> MappedFiles(std::uint32_t pid);

}  // namespace tovami::platform::ipc
