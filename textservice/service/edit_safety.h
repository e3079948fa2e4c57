// Reads and guarded writes of a context's ranges, shared by the service's edits and its safety
// checks: a read stops at kMaxReadUnits, and a write replaces only the text the service left.
#pragma once

#include <string>

#include "platform/tsf/tsf_api.h"

namespace tovami::textservice {

using namespace platform::tsf;

// Appends the range's text to `out`; false when a read fails or the text is longer than
// kMaxReadUnits.
bool readRange(TfEditCookie ec, ITfRange* range, std::u16string& out);
// The composition's whole text.
bool compositionText(TfEditCookie ec, ITfComposition* composition, std::u16string& out);
// Sets the composition's text to `replacement` only while it still reads `expected`.
bool setRangeText(TfEditCookie ec, ITfComposition* composition, const std::u16string& expected,
                  const std::u16string& replacement);

}  // namespace tovami::textservice
