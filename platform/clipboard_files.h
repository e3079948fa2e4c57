// Reading one file named by a clipboard item, safely against a swap between the check and the
// read: no link is followed at the last element, and the open handle must be the same regular
// file that was looked at.
#pragma once

#include <cstdint>
#include <string>

#include "core/support/error.h"

namespace tovami::platform {

const support::Err& ErrNotRegularFile();  // "not a regular file"
const support::Err& ErrFileTooLarge();    // "file exceeds limit"

// The bytes of a regular file of at most `limit` bytes; reads at most limit + 1 bytes.
support::Result<std::string> ReadRegularCapped(const std::string& path, std::int64_t limit);

// Whether the chain holds a file failure for a missing access right.
bool IsPermissionDenied(const support::Err& err);

}  // namespace tovami::platform
