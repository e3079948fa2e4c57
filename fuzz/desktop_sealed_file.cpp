// Sealed files: a file of the input's bytes read under a fixed key (first byte even), or the
// input sealed and read back whole (first byte odd).
#include <cstdlib>

#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace e = tovami::encryptedfile;
  tovami::fuzz::Reach reach("a sealed file read back");
  if (size == 0) return 0;
  const std::string key(32, 'k');
  const std::string path = tovami::fuzz::WriteInput(data + 1, size - 1, "sealed.bin");
  auto file = e::File::New(path, key, "fuzz", 1 << 20);
  if (!file) std::abort();
  if ((data[0] & 1) == 0) {
    if (file->Read()) reach.Hit();
    return 0;
  }
  const std::string plain(tovami::fuzz::Text(data + 1, size - 1));
  if (file->Write(plain)) return 0;
  auto back = file->Read();
  if (!back || *back != plain) std::abort();
  reach.Hit();
  return 0;
}
