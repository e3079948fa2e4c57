// Whole files as byte strings and their SHA-256, for tests that serve, fetch or compare files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/support/sha256.h"

namespace speech::fixtures {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes as the whole file.
inline void spill(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lower-case hex.
inline std::string sha256(const std::string& bytes) {
  tovami::support::Sha256 d;
  d.Update(bytes);
  return d.HexDigest();
}

}  // namespace speech::fixtures
