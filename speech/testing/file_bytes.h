// A byte string's SHA-256, for tests that serve, fetch or compare files (whole files are read
// and written by testsupport/files.h).
#pragma once

#include <string>

#include "core/support/sha256.h"

namespace speech::fixtures {

// Lower-case hex.
inline std::string sha256(const std::string& bytes) {
  tovami::support::Sha256 d;
  d.Update(bytes);
  return d.HexDigest();
}

}  // namespace speech::fixtures
