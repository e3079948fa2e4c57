// A test that runs the toolkit in this process, run with and without a window manager, whose
// XDG data and config folders lie in a temporary folder of the test. The display and bus are
// the process's shared ones (GTK cannot leave the first it opened); the window manager and all
// the test started are ended with the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"

namespace tovami::platform::desktop::testing {

class DesktopTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Shared(GetParam());
    ASSERT_TRUE(vd_);
    setenv("XDG_DATA_HOME", (dir_.Path() + "/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.Path() + "/config").c_str(), 1);
  }
  std::unique_ptr<VirtualDesktop> vd_;
  platform::testing::TempDir dir_;
};

}  // namespace tovami::platform::desktop::testing
