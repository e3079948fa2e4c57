// The vocabulary store's entries: decoded strictly and repairing, and what decodes encodes to
// itself again.
#include <cstdlib>

#include "desktop/infrastructure/vocabulary/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v = tovami::vocabulary;
  // The repairing read keeps what decodes, and what it keeps encodes to itself again.
  int dropped = 0;
  tovami::support::Err damage;
  const auto kept = v::DecodeEntriesRepairing(tovami::fuzz::Text(data, size), dropped, damage);
  auto back = v::DecodeEntries(v::EncodeEntries(kept));
  if (!back || *back != kept) std::abort();
  tovami::fuzz::Reach reach("decoded vocabulary entries");
  auto entries = v::DecodeEntries(tovami::fuzz::Text(data, size));
  if (!entries) return 0;
  reach.Hit();
  if (damage || dropped != 0 || kept != *entries) std::abort();
  const std::string text = v::EncodeEntries(*entries);
  auto again = v::DecodeEntries(text);
  if (!again || *again != *entries) std::abort();
  v::Memory(*entries);
  return 0;
}
