// The first-run window: welcome and account, speech model, polish, permissions, the dictation
// and translation keys with practice, and the selection menu.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/ui/entities/onboarding/onboarding.h"
#include "desktop/ui/features/cloud/cloud.h"
#include "desktop/ui/features/holdkey/picker.h"
#include "desktop/ui/features/signin/signin.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/ui/ui.h"

namespace tovami::ui::onboarding {

// Where the account stands, for the account step and the footer.
enum class Stage { None, SigningIn, SignedIn, Busy, Leaving };
Stage StageOf(const runtime::Account& account);

// Whether the first step offers an account: accounts are on and this build has a service to
// sign in with.
bool Offered(const runtime::Account& account);

// The practice field's side of the step that shows it.
struct Practice {
  Step step = -1;
  std::string before;  // the dictation last shown when the step appeared
  std::string copied;  // a dictation of this step that reached only the clipboard
  bool focused = false;
};

// The window's view state. The shell's `Actions` must outlive it (the pickers end their
// recordings on destruction).
struct Page {
  holdkey::PickerState holdPicker;
  holdkey::PickerState translatePicker;
  Flow flow{0, 0};
  std::string dictatePractice;
  std::string translatePractice;
  application::HoldKey chosen;
  std::int64_t switched = 0;  // ns since 1970 when the shown key last changed; 0 when it has not
  cloud::Nav cloud;
  signin::Choice signin;
  bool cloudOpen = false;
  onboarding::Practice practice;

  void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
  // Ends a recording either picker holds.
  void Release(const runtime::State& state, runtime::Actions& actions);
  void Sync(platform::ui::Frame& frame, Step s, const runtime::State& state, runtime::Actions& actions);
};

// The top bar's height for a title bar of `h` with or without a reserved caption area.
float TopBar(float h, bool reserved);

}  // namespace tovami::ui::onboarding
