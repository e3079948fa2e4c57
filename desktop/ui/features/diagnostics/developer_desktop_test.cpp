// Developer mode unlocked by ten taps on the version line of a real toolkit window, pressed over
// AT-SPI: the preferences are saved through the settings store, and preferences.json never
// holds `DeveloperMode`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/clock.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/ui/features/diagnostics/diagnostics.h"
#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"
#include "testsupport/files.h"

namespace tovami::ui::diagnostics {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;

// The shell's side of a preferences edit: the edit applied, then saved through the store.
class SavingShell : public runtime::testing::RecordingActions {
 public:
  SavingShell(runtime::State& s, settings::Store& store) : RecordingActions(&s), state_(s), store_(store) {}
  void UpdatePreferences(const runtime::PreferencesMutation& mutate) override {
    RecordingActions::UpdatePreferences(mutate);
    saved = store_.Save(state_.Preferences);
    ++saves;
  }
  support::Err saved;
  int saves = 0;

 private:
  runtime::State& state_;
  settings::Store& store_;
};

using features::testing::Eventually;

class DeveloperOnDesktop : public features::testing::BlockOnDesktop {};

TEST_P(DeveloperOnDesktop, UnlockIsNeverSaved) {
  app::Application& a = App();

  settings::Store store(dir_.Path() + "/" + settings::kFileName);
  runtime::State state;
  state.Version = "1.4.2";
  SavingShell shell(state, store);
  // The clock stands still, so ten taps are one window however slowly they arrive.
  support::FakeClock clock;
  DeveloperEntry entry;
  entry.clock = &clock;
  const std::string version = copy::For("en").Version("1.4.2");

  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Settings", 480, 300, [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Gap(12).Children([&] {
          entry.Version(f, state, shell, t);
          entry.Card(f, state, shell, t);
        });
      });
    });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > 0 && host_->Surface().FindKey("developer-entry"); }); }));
    // Clicked once the accessibility client finds it, not only once it is drawn.
    ASSERT_TRUE(Eventually([&] { return features::testing::Named(Dump(), version); }));
    for (int i = 1; i <= 10; ++i) {
      ASSERT_EQ(Click(version), 0) << "tap " << i;
      ASSERT_TRUE(Eventually([&] { return OnMain([&] { return i < 10 ? entry.taps == i : entry.unlocked; }); })) << "tap " << i;
    }
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        host_->Redraw();
        return host_->Surface().FindKey("developer-mode") != nullptr;
      });
    }));
    EXPECT_TRUE(OnMain([&] { return state.Preferences.DeveloperMode && shell.saves == 1 && shell.saved == nullptr; }));

    ASSERT_TRUE(std::filesystem::is_regular_file(store.Path()));
    const std::string text = testsupport::ReadFile(store.Path());
    const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(file.is_object()) << text;
    EXPECT_FALSE(file.contains("DeveloperMode")) << text;
    EXPECT_EQ(text.find("DeveloperMode"), std::string::npos);
    auto loaded = store.Load();
    ASSERT_TRUE(loaded) << support::MessageOf(loaded.error());
    EXPECT_FALSE(loaded->Preferences.DeveloperMode);
  };
  Drive(steps);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DeveloperOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::diagnostics
