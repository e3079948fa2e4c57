/*
 * Draws the selection-menu switch and, inside a disclosure that follows it, one switch for each
 * row of Clients. The switches work on local copies of the saved flags. When a copy differs after
 * drawing, the change goes out as an edit through actions.UpdatePreferences, and the state passed
 * in is only read.
 */
#include "desktop/ui/features/selection/selection.h"

#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::selection {

namespace keys = copy::keys;

// Built once on first use; the order here is the order of the switches on screen.
const std::vector<ClientRow>& Clients() {
  static const std::vector<ClientRow> rows = {
      {"claude", keys::SelectionClaude, keys::SelectionClaudeDetail},
      {"chatgpt", keys::SelectionChatGPT, keys::SelectionChatGPTDetail},
  };
  return rows;
}

void Settings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const auto& prefs = state.Preferences.Selection;
  const std::string label = c.Text(keys::SelectionEnabled);
  kit::Row(frame, label, c.Text(keys::SelectionEnabledDetail), tokens, [&] {
    bool on = prefs.Enabled;
    frame.Key("selection-enabled");
    frame.Switch(on, "").AccessibleName(label).Checked(prefs.Enabled);
    // The new value is captured by copy, so the edit does not refer to the local switch variable.
    if (on != prefs.Enabled) actions.UpdatePreferences([on](application::Preferences& p) { p.Selection.Enabled = on; });
  });
  frame.Key("selection-clients");
  kit::Disclosure(frame, prefs.Enabled, [&] {
    for (const ClientRow& row : Clients()) {
      // A client missing from the preferences shows as off; if an id appears twice, the first
      // entry decides.
      bool saved = false;
      for (const application::SelectionClient& client : prefs.Clients) {
        if (client.ID == row.id) {
          saved = client.Enabled;
          break;
        }
      }
      kit::Divider(frame, tokens);
      const std::string title = c.Text(row.title);
      kit::Row(frame, title, c.Text(row.detail), tokens, [&] {
        bool on = saved;
        frame.Key("selection-client-" + std::string(row.id));
        frame.Switch(on, "").AccessibleName(title).Checked(saved);
        if (on == saved) return;
        // A new list: the preferences the shell holds are not changed in place.
        std::vector<application::SelectionClient> clients = prefs.Clients;
        // Only the flag of the matching id changes; the other fields and the order go back as they
        // were.
        for (application::SelectionClient& client : clients) {
          if (client.ID == row.id) client.Enabled = on;
        }
        actions.UpdatePreferences([clients](application::Preferences& p) { p.Selection.Clients = clients; });
      });
    }
  });
}

}  // namespace tovami::ui::selection
