// The clipboard history's preview-image check.
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "fuzz_support.h"

// Feeds arbitrary bytes to the check, whose result converts to false on acceptance; only accepted
// input counts as reached.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("an accepted preview image");
  if (!tovami::clipboardhistory::ValidatePreviewImage(tovami::fuzz::Text(data, size))) reach.Hit();
  return 0;
}
