// The base of the blocks' real-window tests: a desktop of their own (with and without a window
// manager), the application on it with the blocks' resources loaded, and this process's
// accessible tree read and driven through the AT-SPI probe child. The test program names the
// probe in TOVAMI_ATSPI_PROBE.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"

#ifndef TOVAMI_ATSPI_PROBE
#error "a real-window block test names the AT-SPI probe in TOVAMI_ATSPI_PROBE"
#endif

namespace tovami::ui::features::testing {

class BlockOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    platform::app::AppOptions o;
    o.DataDir = dir_.path();
    o.Executable = "/opt/tovami/tovami";
    o.RegisterScheme = false;
    auto created = platform::app::Application::Create(o);
    ASSERT_TRUE(created) << support::MessageOf(created.error());
    app_ = std::move(*created);
    LoadResources();
  }

  platform::app::Application& App() { return *app_; }
  // Runs `f` on the UI thread and gives its answer.
  bool OnMain(const std::function<bool()>& f) {
    bool out = false;
    app_->RunOnMain([&] { out = f(); });
    return out;
  }

  Probe Atspi() { return {*vd_, dir_.path(), TOVAMI_ATSPI_PROBE}; }
  std::vector<Accessible> Dump() { return Atspi().Dump(); }
  int Click(const std::string& name) { return Atspi().Click(name); }

  std::unique_ptr<platform::app::Application> app_;
};

}  // namespace tovami::ui::features::testing
