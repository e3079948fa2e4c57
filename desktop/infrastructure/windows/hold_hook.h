// The hold-key hook: raw key events of the whole desktop through the hold-key matcher, on a
// thread of their own. Only observes; our own injected keys pass unseen.
#pragma once

#include <functional>
#include <vector>

#include "core/support/error.h"
#include "desktop/infrastructure/holdkey/holdkey.h"

namespace tovami::windows {

using HoldCallback = std::function<void(const holdkey::HoldKey&, holdkey::Event)>;

// Replaces any running hook. The callback runs on the hook thread.
support::Err StartHoldKeys(const std::vector<holdkey::HoldKey>& keys, HoldCallback callback);
// Removes the hook and waits for its thread; harmless when none runs.
void StopHold();

// The virtual key the matcher sees for a keysym; keys outside the table still count as
// "another key" through a code of their own.
std::uint32_t HookKeyOf(std::uint32_t keysym);

}  // namespace tovami::windows
