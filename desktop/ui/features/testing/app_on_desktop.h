// The base of the blocks' real-window tests: a desktop of their own (with and without a window
// manager), the application on it with the blocks' resources loaded, and one window whose host
// draws the block under test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::features::testing {

class AppOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    platform::app::AppOptions o;
    o.DataDir = dir_.Path();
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

  // On the UI thread: a window of this title and size, its host drawing `view`, shown.
  void OpenWindow(const std::string& title, int width, int height, platform::ui::View view) {
    platform::app::WindowOptions w;
    w.Title = title;
    w.Width = width;
    w.Height = height;
    window_ = app_->NewWindow(w);
    host_ = platform::ui::GtkHost::Attach(window_->Native(), std::move(view));
    window_->Show();
  }

  // Runs the app loop while `steps` drive it from another thread; then, on the UI thread,
  // `before_close` and the window closed.
  void Drive(const std::function<void()>& steps, const std::function<void()>& before_close = {}) {
    RunDriven(*app_, steps, [&] {
      if (before_close) before_close();
      host_.reset();
      if (window_) window_->Close();
    });
  }

  std::unique_ptr<platform::app::Application> app_;
  std::shared_ptr<platform::app::Window> window_;
  std::unique_ptr<platform::ui::GtkHost> host_;
};

}  // namespace tovami::ui::features::testing
