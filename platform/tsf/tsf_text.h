// UTF-16 and UTF-8, the text service's two encodings: its strings are UTF-16 like the text
// framework's, files and the pipe carry UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tovami::platform::tsf {

// UTF-8 of UTF-16; an unpaired surrogate becomes U+FFFD, or with `exact` empties the result.
std::string Utf8Of(std::u16string_view text, bool exact = false);
// UTF-16 of strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF); empty when
// the text is not.
std::u16string Utf16Of(std::string_view text);

}  // namespace tovami::platform::tsf
