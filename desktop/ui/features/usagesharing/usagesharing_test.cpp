/*
 * Draws the switch offscreen and takes one account through signed out, undecided, busy and shared,
 * checking the switch and the recorded calls at each stage.
 */
#include "desktop/ui/features/usagesharing/usagesharing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"

namespace tovami::ui::usagesharing {
namespace {

namespace tk = platform::ui;

TEST(UsageSharingSwitch, ShowsTheStoredChoiceAndSendsChanges) {
  runtime::State state;
  testing::RecordingActions actions(&state);
  // Captures by reference, so changes made to the account below show at the next Step.
  tk::Offscreen ui(640, 300, [&](kit::Frame& f) {
    const kit::Tokens tokens = theme::Apply(f);
    f.Root().Children([&] { Switch(f, state, actions, tokens); });
  });
  auto& a = state.Account;
  ui.Step();
  EXPECT_EQ(ui.Find("usage-sharing"), nullptr);  // signed out
  a.Phase = "signed_in";
  a.Subject = "sub";
  for (std::string choice : {"", "undecided", "not_shared"}) {
    a.UsageSharing = choice;
    ui.Step();
    EXPECT_FALSE(ui.Get("usage-sharing").checked) << choice;
  }
  ui.Click("usage-sharing");
  EXPECT_EQ(actions.Take(), std::vector<std::string>{"SetUsageSharing(true)"});
  ui.Step();
  EXPECT_FALSE(ui.Get("usage-sharing").checked);  // the stored choice until the shell answers
  // Each pass sets just one of the two flags, so either alone must disable the switch and keep a
  // click from sending anything.
  for (bool loading : {true, false}) {
    a.UsageLoading = loading;
    a.UsageSaving = !loading;
    ui.Step();
    EXPECT_FALSE(ui.Get("usage-sharing").enabled);
    ui.Click("usage-sharing");
    EXPECT_TRUE(actions.Take().empty());
  }
  // The last pass left only the saving flag set, so clearing it is enough to enable the switch
  // again.
  a.UsageSaving = false;
  a.UsageSharing = "shared";
  ui.Step();
  EXPECT_TRUE(ui.Get("usage-sharing").checked);
  EXPECT_TRUE(ui.Get("usage-sharing").enabled);
}

}  // namespace
}  // namespace tovami::ui::usagesharing
