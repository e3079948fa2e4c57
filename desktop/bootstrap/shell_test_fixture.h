// For the shell's real-window tests: the shell in this process on a desktop of its own, its
// steps run on a driver thread while the UI thread runs the shell.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "desktop/bootstrap/app.h"
#include "platform/desktop/testing/desktop_test.h"

namespace tovami::bootstrap::testing {

class ShellOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  void Drive(const std::function<void(Shell&)>& steps, bool skipOnboarding = false) {
    Options o;
    o.SkipOnboarding = skipOnboarding;
    Drive(steps, std::move(o), {});
  }
  // The same with the shell's options (the data folder is the test's) and sources.
  void Drive(const std::function<void(Shell&)>& steps, Options o, Sources sources) {
    o.DataDir = DataDir();
    auto shell = Shell::New(o, std::move(sources));
    ASSERT_TRUE(shell) << support::MessageOf(shell.error());
    Shell& s = **shell;
    std::thread driver([&] {
      steps(s);
      s.Framework().RunOnMain([&] { s.Framework().Quit(); });
    });
    EXPECT_EQ(s.Run(), nullptr);
    driver.join();
  }
  std::string DataDir() const { return dir_.Path() + "/data"; }
  // Runs on the UI thread and gives the value.
  template <typename T>
  static T On(Shell& s, const std::function<T()>& fn) {
    T out{};
    s.Framework().RunOnMain([&] { out = fn(); });
    return out;
  }
};

}  // namespace tovami::bootstrap::testing
