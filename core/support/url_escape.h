// Percent-encoding of the parts of a URL: the unreserved ASCII characters (letters, digits,
// '-', '.', '_', '~') kept, every other byte written as %XX in upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace tovami::support {

enum class PercentForm {
  kComponent,  // a path segment or a query value: a space as %20
  kForm,       // application/x-www-form-urlencoded: a space as '+'
  kPath,       // a whole path: '/' kept as well
};

std::string PercentEncode(std::string_view text, PercentForm form = PercentForm::kComponent);

}  // namespace tovami::support
