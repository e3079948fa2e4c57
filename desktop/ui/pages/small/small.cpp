/*
 * Draws four small windows, each through one helper that applies the theme, makes the root
 * transparent and hands the resulting tokens to a block. State is read-only here, and what the
 * user does goes back through runtime::Actions. Three pages delegate to feature blocks, while the
 * tray hint is put together here from the kit's callout.
 */
#include "desktop/ui/pages/small/small.h"

#include "desktop/ui/features/clipboard/card.h"
#include "desktop/ui/features/keyboard/setup.h"
#include "desktop/ui/features/permissions/permissions.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/theme/theme.h"

namespace tovami::ui {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

void Transparent(tk::Frame& frame, const std::function<void(const theme::Tokens&)>& block) {
  const theme::Tokens tokens = theme::Apply(frame);
  frame.Root().Background(tk::kTransparent).Children([&] { block(tokens); });
}

}  // namespace

void guide::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  Transparent(frame, [&](const theme::Tokens& tokens) {
    if (state.Guide.Pane == "keyboard") {
      keyboard::Guide(frame, state, actions, tokens);
    } else {
      permissions::Guide(frame, state, actions, tokens);
    }
  });
}

void trayhint::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  Transparent(frame, [&](const theme::Tokens& tokens) {
    // An arrow only where the icon is known to be: a guessed corner may hold no panel at all.
    const bool known = state.TrayHint.Known;
    // Below counts only while Known is true: Known=false with Below=true still gives "info" and
    // the TrayHintSomewhere text, never "arrow-down".
    kit::Callout(frame, 0, !known ? "info" : state.TrayHint.Below ? "arrow-down" : "arrow-up",
                 c.Text(known ? keys::TrayHintHere : keys::TrayHintSomewhere), c.Text(keys::GuideClose),
                 [&] { actions.CloseTrayHint(); }, {}, tokens);
  });
}

void updatereminder::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  Transparent(frame, [&](const theme::Tokens& tokens) { update::Reminder(frame, state, actions, tokens); });
}

int clipboardaccess::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  // The block writes this local by reference, so the returned height is right only because the
  // block runs before Transparent returns. It stays 0 if the block never runs.
  int height = 0;
  Transparent(frame, [&](const theme::Tokens& tokens) { height = clipboard::Access(frame, state, actions, tokens); });
  return height;
}

}  // namespace tovami::ui
