// The feedback window: the user copies a one-sentence prompt into a coding agent, which
// fetches the feedback guide and reports the problem.
#pragma once

#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::feedback {

// The guide's address and the new-issue page, both build settings.
std::string GuideAddress();
std::string IssueAddress();

// The prompt in the interface language: the guide's address, the version and the platform.
std::string Prompt(const runtime::State& state, runtime::Actions& actions);

struct Page {
  double copied = 0;  // frame time of the last successful copy; 0 when never

  void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
  void Prompt(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
              const copy::Catalog& catalog, const std::string& text, const theme::Tokens& tokens);
};

// How long the button says "Copied".
inline constexpr double kCopiedFor = 1.8;

}  // namespace tovami::ui::feedback
