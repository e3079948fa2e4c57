// The pages that connect cloud polishing to the user's own model provider. The page that shows
// them owns a `Nav`; everything else comes from `State.Cloud` in every frame.
#pragma once

#include <string>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::cloud {

using kit::Frame;
using kit::Tokens;
using runtime::Actions;
using runtime::State;

// Navigation and form state of the pages; the zero value is the provider list.
struct Nav {
  std::string Provider;
  std::string Key;  // bound to a password input; never shown, logged or copied
  std::string BaseURL;
  bool Compact = false;
  std::string connecting;
  std::string submittedBase;
  std::string announced;
  std::string changing;

  // One step back: provider page to list, or out of "change" in compact mode; false at the list.
  bool Back();
};

void Pages(Frame& frame, const State& state, Actions& actions, Nav& nav, Tokens tokens);
std::string Title(const State& state, Actions& actions, const Nav& nav);
bool Summary(Frame& frame, const State& state, Actions& actions, Tokens tokens);
void Check(const State& state, Actions& actions);
void Mark(Frame& frame, std::string_view id, float size, Tokens tokens);

// Whether the failure in `cloud` belongs on the pages as `nav` shows them.
bool ShowFailure(const Nav& nav, const runtime::Cloud& cloud);

}  // namespace tovami::ui::cloud
