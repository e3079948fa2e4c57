// usage.json through the store: loaded strictly and repairing, saved and loaded again to the
// same log.
#include <cstdlib>
#include <filesystem>

#include "desktop/infrastructure/usage/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tovami::usage::Store store(tovami::fuzz::WriteInput(data, size, "usage.json"));
  // The repairing read sets a damaged file aside and keeps days that save and load again.
  const tovami::usage::Store repaired(tovami::fuzz::WriteInput(data, size, "repaired.json"));
  const tovami::usage::Loaded kept = repaired.LoadRepairing();
  const tovami::usage::Store saved((tovami::fuzz::Folder() / "saved.json").string());
  if (saved.Save(kept.Log)) std::abort();
  auto reread = saved.Load();
  if (!reread || *reread != kept.Log) std::abort();
  if (!kept.SetAside.empty()) std::filesystem::remove(kept.SetAside);
  tovami::fuzz::Reach reach("a loaded usage log");
  auto log = store.Load();
  if (!log) return 0;
  reach.Hit();
  if (kept.Damage || *log != kept.Log) std::abort();
  const tovami::usage::Store copy((tovami::fuzz::Folder() / "copy.json").string());
  if (copy.Save(*log)) std::abort();
  auto again = copy.Load();
  if (!again || *again != *log) std::abort();
  return 0;
}
