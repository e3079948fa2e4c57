/*
 * Turns page renderers into window views. A constructor captures the shell's State and Actions by
 * reference in a draw function and hands it to Make, which adds the interface font in front of the
 * drawing and guards the close function against a second run. State and Actions must therefore
 * outlive the views bound to them. Pages that keep something between frames sit in a shared_ptr
 * held by the closures, so drawing and closing work on the same page.
 */
#include "desktop/ui/app/app.h"

#include <utility>

#include "desktop/ui/features/clipboard/history.h"
#include "desktop/ui/pages/feedback/feedback.h"
#include "desktop/ui/pages/menubar/menubar.h"
#include "desktop/ui/pages/onboarding/page.h"
#include "desktop/ui/pages/settings/settings.h"
#include "desktop/ui/pages/small/small.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/shared/typography/typography.h"
#include "desktop/ui/widgets/capsule/capsule.h"

namespace tovami::ui::app {

namespace tk = platform::ui;

platform::ui::View WindowContent::Toolkit() const {
  // Captures copies of both functions, so the toolkit view does not depend on this WindowContent
  // staying alive.
  return [draw = Draw, copy = Copy](Frame& f) {
    if (copy) f.ClipboardWriteHook(copy);
    if (draw) draw(f);
  };
}

std::function<void(Frame&)> InterfaceView(std::function<void(Frame&)> view, const State* state) {
  return [view = std::move(view), state](Frame& f) {
    tk::Theme t = f.Theme();
    t.font_family = typography::kFamily;
    // The face is a Chinese one whose quotes and dashes are full-width by default; "pwid" gives
    // English text the Latin forms.
    const bool chinese = state != nullptr && state->Preferences.UILanguage.starts_with("zh");
    // Read again on each frame, so a changed language shows at the next draw. "zh" and "zh-CN"
    // both match; a null state counts as not Chinese.
    t.font_features = chinese ? std::vector<std::string>{} : std::vector<std::string>{"pwid"};
    f.SetTheme(std::move(t));
    view(f);
  };
}

namespace {

// A close function that does its work the first time only.
std::function<void()> Once(std::function<void()> fn) {
  // The flag is shared because a std::function can be copied: closing through one copy must also
  // count for the others. It is not atomic, so the copies belong on one thread.
  auto done = std::make_shared<bool>(false);
  return [done, fn = std::move(fn)] {
    if (*done) return;
    *done = true;
    // The flag is already set here, so a close function that leads back to itself returns at once.
    // An empty `fn` is accepted, which lets views without clean-up still have a callable Close.
    if (fn) fn();
  };
}

View Make(const State* state, std::function<void(Frame&)> draw, std::function<void()> close = {},
          std::function<bool(const std::string&)> copy = {}) {
  return {{InterfaceView(std::move(draw), state), std::move(copy)}, Once(std::move(close))};
}

std::function<bool(const std::string&)> CopyThrough(Actions& actions) {
  return [&actions](const std::string& text) { return actions.CopyText(text); };
}

}  // namespace

View Clipboard(State& state, Actions& actions) {
  // Made outside the draw function, so the panel's state lasts from frame to frame.
  auto panel = std::make_shared<clipboard::Panel>();
  return Make(&state, [panel, &state, &actions](Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        clipboard::Render(*panel, f, state, actions, t);
      },
      {}, CopyThrough(actions));
}

View ClipboardAccess(State& state, Actions& actions, std::function<void(int)> resize) {
  return Make(&state, [&state, &actions, resize = std::move(resize)](Frame& f) {
    // Reported from inside the draw, on every frame with a positive height and not just when it
    // changes, so `resize` must cope with repeated values.
    const int h = clipboardaccess::Render(f, state, actions);
    if (h > 0 && resize) resize(h);
  });
}

View Overlay(State& state, Actions& actions) {
  auto page = std::make_shared<overlay::Page>();
  return Make(&state, [page, &state, &actions](Frame& f) { overlay::Render(f, runtime::Store{&state, &actions}, *page); });
}

View Guide(State& state, Actions& actions) {
  return Make(&state, [&state, &actions](Frame& f) { guide::Render(f, state, actions); });
}

View TrayHint(State& state, Actions& actions) {
  return Make(&state, [&state, &actions](Frame& f) { trayhint::Render(f, state, actions); });
}

View Panel(State& state, Actions& actions) {
  // A new Panel is built for each frame, so nothing stored in the object itself reaches the next
  // one.
  return Make(&state, [&state, &actions](Frame& f) { menubar::Panel{}.Render(f, state, actions); }, {},
              CopyThrough(actions));
}

View Settings(State& state, Actions& actions) {
  // Shared by draw and close, so closing acts on the page that was shown.
  auto page = std::make_shared<settings::Page>();
  return Make(&state, [page, &state, &actions](Frame& f) { page->Render(f, state, actions); },
              [page, &state, &actions] { page->Close(state, actions); });
}

View Onboarding(State& state, Actions& actions) {
  auto page = std::make_shared<onboarding::Page>();
  page->cloud.Compact = true;
  // Consents start unticked: only the user's own click gives them.
  page->signin = {};
  return Make(&state, [page, &state, &actions](Frame& f) { page->Render(f, state, actions); },
              [page, &state, &actions] { page->Release(state, actions); });
}

View Feedback(State& state, Actions& actions) {
  auto page = std::make_shared<feedback::Page>();
  return Make(&state, [page, &state, &actions](Frame& f) { page->Render(f, state, actions); }, {}, CopyThrough(actions));
}

View UpdateReminder(State& state, Actions& actions) {
  return Make(&state, [&state, &actions](Frame& f) { updatereminder::Render(f, state, actions); });
}

View ClipboardPreview(std::shared_ptr<const runtime::Bitmap> bitmap, const domain::Clip& clip) {
  std::optional<tk::Bitmap> shown;
  // The buffer must hold exactly four bytes per pixel: a 2 by 3 image needs 24. Anything else
  // leaves `shown` empty and the preview gets a null bitmap. The sides are checked as positive
  // before they are converted, and converted before they are multiplied.
  if (bitmap && bitmap->Width > 0 && bitmap->Height > 0 &&
      bitmap->RGBA.size() == std::size_t(bitmap->Width) * std::size_t(bitmap->Height) * 4) {
    shown = tk::Bitmap::FromRgba({bitmap->Width, bitmap->Height, bitmap->RGBA});
  }
  return Make(nullptr, [shown = std::move(shown), clip](Frame& f) {
    const theme::Tokens t = theme::Apply(f);
    clipboard::Preview(f, shown ? &*shown : nullptr, clip, t);
  });
}

SelectionViews Selection(State& state, Actions& actions, Place place) {
  auto menu = std::make_shared<selectionmenu::Menu>();
  // Holds only the two addresses, so copying it into the closures does not copy the state.
  const runtime::Store store{&state, &actions};
  SelectionViews out;
  out.Bar = Make(&state, [menu, store, place](Frame& f) {
    const int width = menu->Render(f, store);
    // Called after Render, so the shell gets the popup and revision as this frame left them.
    if (place) place(width, menu->want, menu->Revision());
  });
  // Each call makes a surface and a `reported` flag of its own, while the menu is the one the bar
  // draws.
  out.Popup = [menu, store, place, &state](const std::string& key, std::function<bool()> above, std::function<void()> finished) {
    auto surface = std::make_shared<selectionmenu::Surface>();
    surface->Key = key;
    auto reported = std::make_shared<bool>(false);
    return Make(&state, [menu, store, place, surface, reported, above = std::move(above), finished = std::move(finished)](Frame& f) {
      // Refreshed before RenderPopup, which receives it through the surface; an empty `above`
      // counts as false.
      surface->Above = above && above();
      // RenderPopup stands first in the condition, so the popup is still drawn on frames after
      // `finished` has been reported.
      if (menu->RenderPopup(f, store, *surface) && !*reported) {
        *reported = true;
        if (finished) finished();
      }
      if (place) place(menu->Width(), menu->want, menu->Revision());
    });
  };
  out.Dismiss = [menu](const std::string& reason) { menu->Dismiss(reason); };
  return out;
}

}  // namespace tovami::ui::app
