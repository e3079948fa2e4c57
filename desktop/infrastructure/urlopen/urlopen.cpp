/*
 * Passes an address that meets the selection URL rules to an external program, started detached.
 */
#include "desktop/infrastructure/urlopen/urlopen.h"

#include "core/application/selection_policy.h"
#include "platform/url_launch.h"

namespace tovami::urlopen {

support::Err OpenWith(const std::string& program, const std::string& address) {
  auto checked = application::ValidateSelectionUrl(address);
  if (!checked) return checked.error();
  // A NUL would cut the argument short for the started program, so it is tested first and nothing
  // is launched.
  if (address.find('\0') != std::string::npos || platform::StartDetached(program, {address}))
    return support::NewError("selection url open failed");
  return nullptr;
}

support::Err Open(const std::string& address) { return OpenWith(platform::kOpenProgram, address); }

}  // namespace tovami::urlopen
