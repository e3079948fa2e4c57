/*
 * Turns observed input-method flags into a state word and gives the fixed platform its empty input
 * method.
 */
#include "desktop/bootstrap/platform.h"

#include "desktop/infrastructure/tsf/registration.h"

namespace tovami::bootstrap {

// Checks the furthest stage first, so Registered and Enabled together give "installed", not
// "pending".
std::string InputMethodStateWord(const tsf::State& observed) {
  if (observed.Selected) return "selected";
  if (observed.Enabled) return "installed";
  if (observed.Registered) return "pending";
  return "absent";
}

std::unique_ptr<tsf::IME> FixedPlatform::NewInputMethod(std::function<support::Result<std::string>()>,
                                                        std::function<void()>, std::function<void()>,
                                                        const std::string&) {
  return nullptr;
}

}  // namespace tovami::bootstrap
