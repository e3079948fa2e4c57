// Tests of the blocks in real windows: waiting on a condition, reading and driving this
// process's accessible tree through the AT-SPI probe child, and running the app loop while a
// driver thread performs the test's steps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app/app.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

namespace tovami::ui::features::testing {

using tovami::testsupport::Eventually;

// One line of the probe's tree listing; the size and text are left empty when the line lacks them.
struct Accessible {
  std::string role, name, text;
  int w = 0, h = 0;
};

// The probe child, run on the virtual desktop against this process; its output goes through a
// file in `dir` because the desktop's runner does not capture it.
class Probe {
 public:
  Probe(platform::desktop::testing::VirtualDesktop& vd, std::string dir, std::string probe)
      : vd_(vd), dir_(std::move(dir)), probe_(std::move(probe)) {}

  // The probe's output for a verb and its arguments after the process id.
  std::string Output(const std::string& verb, const std::vector<std::string>& args = {});
  std::vector<Accessible> Dump();
  // The probe's exit status for a verb on an element, such as "click" on a button's name.
  int Run(const std::string& verb, const std::vector<std::string>& args);
  int Click(const std::string& name) { return Run("click", {name}); }

 private:
  platform::desktop::testing::VirtualDesktop& vd_;
  std::string dir_, probe_;
};

std::vector<Accessible> ParseDump(std::string_view listing);
bool Has(const std::vector<Accessible>& tree, std::string_view role, std::string_view name);
bool Named(const std::vector<Accessible>& tree, std::string_view name);
const Accessible* Find(const std::vector<Accessible>& tree, std::string_view role, std::string_view name);

// Runs the app loop while `steps` runs on a driver thread; then `teardown` runs on the main
// thread and the app quits.
void RunDriven(platform::app::Application& a, const std::function<void()>& steps,
               const std::function<void()>& teardown);

}  // namespace tovami::ui::features::testing
