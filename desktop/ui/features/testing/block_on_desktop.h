// The blocks' real-window tests that read and drive this process's accessible tree through the
// AT-SPI probe child. The test program names the probe in TOVAMI_ATSPI_PROBE.
#pragma once

#include <string>
#include <vector>

#include "desktop/ui/features/testing/app_on_desktop.h"
#include "desktop/ui/features/testing/desktop.h"

#ifndef TOVAMI_ATSPI_PROBE
#error "a real-window block test names the AT-SPI probe in TOVAMI_ATSPI_PROBE"
#endif

namespace tovami::ui::features::testing {

class BlockOnDesktop : public AppOnDesktop {
 protected:
  Probe Atspi() { return {*vd_, dir_.Path(), TOVAMI_ATSPI_PROBE}; }
  std::vector<Accessible> Dump() { return Atspi().Dump(); }
  int Click(const std::string& name) { return Atspi().Click(name); }
};

}  // namespace tovami::ui::features::testing
