// Codex and Grok token files (the first byte picks which) read as credentials.
#include "fuzz_support.h"
#include "telvano/token_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = tovami::telvano;
  tovami::fuzz::Reach reach("credentials read from the file");
  if (size == 0) return 0;
  const std::string path = tovami::fuzz::WriteInput(data + 1, size - 1, "auth.json");
  auto auth = t::TokenAuthFromFile((data[0] & 1) ? "grok" : "codex", path);
  if (auth) {
    reach.Hit();
    (void)(*auth)->Token();
    (void)(*auth)->AccountID();
  }
  return 0;
}
