#include "platform/desktop/testing/focus.h"

#include <optional>

#include "testsupport/wait.h"

namespace tovami::platform::desktop::testing {

bool FocusReaches(Desktop& desktop, std::uint32_t pid, const std::string& role, WindowId window,
                  std::chrono::milliseconds bound) {
  return testsupport::Eventually(
      [&] {
        const std::optional<Element> e = desktop.FocusedElement(pid);
        return e && e->role == role && (window == 0 || desktop.Foreground() == window);
      },
      bound, std::chrono::milliseconds(25));
}

}  // namespace tovami::platform::desktop::testing
