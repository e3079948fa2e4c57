/*
 * Forwards both calls to the platform layer; the launch result is dropped, so callers cannot learn
 * of a failure.
 */
#include "desktop/infrastructure/windows/overlay.h"

#include "platform/desktop/overlay.h"
#include "platform/url_launch.h"

namespace tovami::windows {

void ConfigureOverlay(std::uint64_t window) { platform::desktop::ConfigureOverlay(window); }

void OpenSettings(const std::string& address) { (void)platform::StartDetached(platform::kOpenProgram, {address}); }

}  // namespace tovami::windows
