/*
 * Checks the readiness of single steps and the moves of a flow. Each test starts from a state that
 * satisfies every step and then changes the fields it is about.
 */
#include "desktop/ui/entities/onboarding/onboarding.h"

#include <gtest/gtest.h>

namespace tovami::ui::onboarding {
namespace {

// The hold key and the reader are set so that no step is skipped either.
runtime::State ReadyState() {
  runtime::State s;
  s.Model.State = "ready";
  s.Hold.Active = true;
  s.Permissions.Microphone = "granted";
  s.Permissions.Accessibility = "granted";
  s.Preferences.HoldKey = "right_alt";
  s.SelectionReader = true;
  return s;
}

TEST(OnboardingFlow, Readiness) {
  runtime::State s = ReadyState();
  for (Step step = 0; step < kSteps; ++step) EXPECT_TRUE(Ready(step, s)) << step;
  s.Account.Phase = "signing_in";
  EXPECT_FALSE(Ready(0, s));
  s.Model.State = "failed";
  EXPECT_FALSE(Ready(1, s));
  s.Model.State = "loading";
  EXPECT_TRUE(Ready(1, s));
  // A loading model is enough to leave step 1 but not for practice, which needs it ready.
  EXPECT_FALSE(Ready(4, s));
  s.Preferences.Polish = true;
  s.Polish.State = "failed";
  EXPECT_FALSE(Ready(2, s));
  // The local polish state is still "failed"; the cloud engine makes it irrelevant.
  s.Preferences.PolishEngine = "cloud";
  EXPECT_TRUE(Ready(2, s));
  s = ReadyState();
  s.Dictation.State = domain::SessionState::kCapturing;
  EXPECT_FALSE(Ready(5, s));
  s = ReadyState();
  s.Permissions.Accessibility = "denied";
  EXPECT_FALSE(Ready(3, s));
  // A step outside the flow is ready even though the permissions are still denied.
  EXPECT_TRUE(Ready(99, s));
}

TEST(OnboardingFlow, MovesPastSkippedSteps) {
  runtime::State s = ReadyState();
  s.Preferences.HoldKey = "";
  s.SelectionReader = false;
  Flow flow{4, 1};
  EXPECT_FALSE(flow.Move(1, s));  // steps 5 and 6 are both skipped
  EXPECT_EQ(flow.Index, 4);

  s.Preferences.HoldKey = "right_alt";
  EXPECT_TRUE(flow.Move(1, s));
  EXPECT_EQ(flow.Index, 5);
  EXPECT_EQ(flow.Direction, 1);

  s = ReadyState();
  s.Preferences.HoldKey = "";
  flow = {4, 1};
  EXPECT_TRUE(flow.Move(1, s));  // over 5 to 6
  EXPECT_EQ(flow.Index, 6);
  // A delta of 0 counts as a step back, since anything below 1 does.
  EXPECT_TRUE(flow.Move(0, s));  // back over 5 to 4
  EXPECT_EQ(flow.Index, 4);
  EXPECT_EQ(flow.Direction, -1);

  Flow first{0, 1};
  EXPECT_FALSE(first.Move(-1, s));
  EXPECT_EQ(first.Index, 0);

  // Step 1 is not ready, so the move is refused and both fields keep their values.
  s.Model.State = "failed";
  Flow model{1, 1};
  EXPECT_FALSE(model.Move(1, s));
  EXPECT_EQ(model.Index, 1);
  EXPECT_EQ(model.Direction, 1);

  // From the last shown step there is nowhere to go.
  s = ReadyState();
  Flow last{6, 1};
  EXPECT_FALSE(last.Move(1, s));
}

}  // namespace
}  // namespace tovami::ui::onboarding
