/*
 * Draws the card for a signed-in account; the switch edits a copy of the stored choice made for
 * the frame, and a flipped copy is sent as an action, not written to the state.
 */
#include "desktop/ui/features/usagesharing/usagesharing.h"

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::usagesharing {

namespace keys = copy::keys;

void Switch(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const auto& a = state.Account;
  if (!runtime::SignedIn(a)) return;
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const std::string label = c.Text(keys::AccUsageShare);
  kit::Card(frame, tokens).Children([&] {
    kit::Row(frame, label, c.Text(keys::AccUsageShareDetail), tokens, [&] {
      // Any other value, an empty or undecided one included, shows as off.
      const bool saved = a.UsageSharing == "shared";
      const bool disabled = a.UsageLoading || a.UsageSaving;
      bool on = saved;
      frame.Key("usage-sharing");
      frame.Switch(on, "").AccessibleName(label).Checked(saved).Disabled(disabled);
      if (on != saved && !disabled) actions.SetUsageSharing(on);
    });
  });
}

}  // namespace tovami::ui::usagesharing
