#include "testsupport/files.h"

#include <fstream>
#include <sstream>

namespace tovami::testsupport {

std::string ReadFile(const std::filesystem::path& path) {
  // Streamed whole through the buffer: a read error (a folder, say) ends the copy instead of
  // throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace tovami::testsupport
