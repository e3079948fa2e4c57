// The clipboard settings card (history on or off, its shortcut, size and file recording) and
// the content of the file-access confirmation window.
#pragma once

#include <functional>
#include <vector>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::clipboard {

// The history sizes offered.
inline const std::vector<int> kRetentionChoices = {100, 200, 500, 1000};

// The list, with `current` added in order when it is not one of them.
std::vector<int> RetentionOptions(int current, const std::vector<int>& list);

// The card and, under it, the error notice. `shortcut` draws the history-shortcut picker row.
void Settings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
              const std::function<void()>& shortcut, kit::Tokens tokens);
// The divider and the file recording row.
void AccessSettings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
// The confirmation's content; its height in whole pixels, or 0 when nothing was drawn (no
// confirmation asked for, dismissed by Escape, or not laid out yet).
int Access(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

}  // namespace tovami::ui::clipboard
