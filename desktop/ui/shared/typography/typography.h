// The interface font: two faces registered once under one family name.
#pragma once

#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::ui::typography {

inline constexpr const char* kFamily = "Source Han Sans SC";

// Registers the Regular and the Medium face once per process; every call returns the result
// of the first ("register interface font: ..." on a failure). Safe from several threads.
support::Err Register();

// One face: its file, the SHA-256 it must have, and the family its face has inside the file.
struct FontFile {
  std::string path;
  std::string sha256;
  std::string face_family;
};
// The steps of `Register` over given files, stopping at the first failure (for tests).
support::Err RegisterFiles(const std::vector<FontFile>& files);

}  // namespace tovami::ui::typography
