// usage.json through the store: loaded, saved and loaded again to the same log.
#include <cstdlib>

#include "desktop/infrastructure/usage/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tovami::usage::Store store(tovami::fuzz::WriteInput(data, size, "usage.json"));
  tovami::fuzz::Reach reach("a loaded usage log");
  auto log = store.Load();
  if (!log) return 0;
  reach.Hit();
  const tovami::usage::Store copy((tovami::fuzz::Folder() / "copy.json").string());
  if (copy.Save(*log)) std::abort();
  auto again = copy.Load();
  if (!again || *again != *log) std::abort();
  return 0;
}
