// The popup windows' content: an assistant's prompts and question field, the ways to turn the
// menu off, the failure notice; and the life cycle that lets a popup play its exit.
#include <algorithm>

#include "core/support/text.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/widgets/selectionmenu/menu.h"
#include "desktop/ui/widgets/selectionmenu/parts.h"

namespace tovami::ui::selectionmenu {

namespace tk = platform::ui;
namespace keys = copy::keys;
using application::SelectionAction;
using tk::Element;

namespace {

// Poses scale about the centre; the shift keeps the popup's start (or end) edge and the edge
// next to the bar in place, so it grows out of the bar.
tk::Transition Grow(float w, float h, bool end, bool above) {
  // At scale s each edge moves inwards by (1 - s) times half the size, and the shift takes that
  // back on one side. A popup 224 wide and 88 high, start-aligned below the bar, enters at 0.96
  // with dx = -0.04 × 112 = -4.48 and dy = -0.04 × 44 = -1.76.
  auto pose = [&](float s) {
    return tk::Pose{(end ? 1 : -1) * (1 - s) * w / 2, (above ? 1 : -1) * (1 - s) * h / 2, s, 0};
  };
  static const tk::Easing easeIn = tk::CubicBezier(0.42f, 0, 1, 1);
  // The exit lasts exactly `kLeaving`, after which `RenderPopup` reports the window finished; a
  // longer tween would be cut off.
  return {pose(0.96f), pose(0.98f), tk::Motion::Tween(0.2f, {}), true, tk::Motion::Tween(float(kLeaving), easeIn)};
}

// Built anew for each frame and holding references to that frame's objects, so it must not be kept
// beyond it.
struct Popups {
  Menu& menu;
  // Written with its namespace because the member function `Frame` below takes that name inside
  // the struct.
  selectionmenu::Frame& f;
  const runtime::Store& store;
  theme::Tokens t;
  copy::Catalog copy;
  Keys& keys;
  bool above;

  // `want` may still describe another popup, or none. Its height would give a wrong shift, so 0 is
  // used and the popup then moves sideways only.
  float WantedHeight() const { return menu.want.Key == menu.Key() ? float(menu.want.Height) : 0; }

  // Padding, gap and the row height of 26 have to agree with the height asked of the shell: three
  // rows need 78 + 2 + 8 = 88.
  Element Frame(std::string key, bool end) {
    return f.Key(std::move(key))
        .Column()
        .Width(kPopupWidth)
        .Padding(4)
        .Gap(1)
        .Radius(10)
        .Background(t.PillSurface)
        .Border(1, t.PillBorder)
        .EnterExit(Grow(kPopupWidth, WantedHeight(), end, above));
  }

  // Draws one action and tells whether it was clicked; running it is left to the caller. The key
  // contains the open popup, as in "action-client-claude-explain", so the same prompt under two
  // assistants makes two elements.
  bool Row(const SelectionAction& a, bool selected) {
    const std::string label = Label(copy, a.ID);
    Element e = f.Key("action-" + menu.open + "-" + a.ID).Button().Height(26).Padding({0, 8}).Gap(8).Radius(6);
    e.AlignItems(tk::Align::Center).JustifyContent(tk::Justify::Start).AccessibleName(label).Selected(selected);
    const tk::Color text = selected ? t.AccentText : t.PillText;
    Feel(e, selected ? t.Accent : e.Hovered() ? tk::AlphaScale(t.PillText, 0.08f) : tk::kTransparent);
    e.TextColor(text);
    // Focus is taken only on request or when nothing has it, so the selected row does not pull it
    // out of the question field while someone types.
    if (selected && (menu.refocus || f.Surface().Focused() == 0)) {
      // Focus moves only to a row laid out before; a new row takes it on its next frame.
      if (f.Surface().Focus(e.Id())) menu.refocus = false;
    }
    e.Children([&] {
      f.Text(label).FontSize(11.5f).SingleLine().Grow(1).Shrink(1);
      if (selected) {
        f.Icon(icons::Get("corner-down-left"), 12).TextColor(text).AccessibleName(copy.Text(keys::SelectionReturn));
      }
    });
    keys.From(f, e, true);
    return e.Clicked();
  }

  // The field edits `menu.Question` in place. Its keys are not gathered into `keys`, so arrows
  // typed here do not move the highlight. Enter arrives as a click, and a blank question is
  // ignored.
  void AskField(const SelectionAction& ask) {
    const std::string label = Label(copy, ask.ID);
    f.Key("action-" + menu.open + "-ask");
    Element input = f.TextInput(menu.Question, {false, false, label});
    input.Height(26).FontSize(11.5f).TextColor(t.PillText).Background(tk::AlphaScale(t.PillText, 0.06f));
    input.Border(0, tk::kTransparent).AccessibleName(label);
    if (input.Clicked() && !support::TrimSpace(menu.Question).empty()) menu.Run(store, ask);
  }

  void Assistant() {
    const Menu::Split& s = menu.Prepared();
    // Copied before the rows are drawn, because a failing `Run` closes the popup and the menu
    // would then no longer name this assistant.
    const std::string c = menu.Client();
    Frame("menu-" + menu.open, false).Children([&] {
      for (std::size_t i = 0; i < s.prompts.size(); ++i) {
        if (Row(s.prompts[i], int(i) == menu.highlight)) {
          // A successful run leaves the popup open, so the highlight moves to the row that was
          // clicked.
          menu.highlight = int(i);
          menu.Run(store, s.prompts[i]);
        }
      }
      if (s.ask) AskField(*s.ask);
      for (const SelectionAction& a : s.assistant) {
        // The assistant is compared first, so another one's action is not even drawn:
        // "ask-chatgpt" has no row under claude.
        if (a.ClientID == c && Row(a, false)) menu.Run(store, a);
      }
    });
  }

  void DisableMenu() {
    Frame("menu-disable", true).Children([&] {
      for (const DisableScope& d : menu.Prepared().disableScopes) {
        Element e = f.Key("disable-" + d.scope).Button().Height(26).Padding({0, 8}).Radius(6);
        e.AlignItems(tk::Align::Center).JustifyContent(tk::Justify::Start).AccessibleName(d.label);
        Feel(e, e.Hovered() ? tk::AlphaScale(t.PillText, 0.08f) : tk::kTransparent);
        e.Children([&] { f.Text(d.label).FontSize(11.5f).TextColor(t.PillText).SingleLine().Grow(1).Shrink(1); });
        keys.From(f, e, true);
        if (e.Clicked()) menu.Disable(store, d.scope);
      }
    });
  }

  void Notice() {
    // The notice is as wide as its text, so the width comes from `want`; 0 means no sideways
    // shift.
    const float w = menu.want.Key == menu.Key() ? float(menu.want.Width) : 0;
    f.Key("failure").Row().EnterExit(Grow(w, 24, false, above)).Children([&] {
      f.Text(copy.Text(menu.failure))
          .FontSize(11.5f)
          .TextColor(t.PillMuted)
          .Height(24)
          .Padding({4, 10})
          .Radius(6)
          .Background(t.PillSurface)
          .SingleLine()
          .Shrink(0);
    });
  }
};

}  // namespace

bool Menu::RenderPopup(Frame& frame, const runtime::Store& store, Surface& surface) {
  // Taken before `Prepare`, which can itself change the menu when the selection is new.
  const int seen = revision;
  Prepare(store);
  // Decided once, before clicks and keys are handled. A popup closed by Escape in this frame is
  // still drawn as current and starts to leave in the next.
  const bool current = surface.Key == Key();
  const bool first = !surface.built;
  if (first) {
    surface.built = true;
    // The first frame stays empty, so the content would not appear without asking for another.
    frame.RequestFrame();
  }
  bool finished = false;
  {
    Scope scope(frame);
    frame.Root().Background(tk::kTransparent);
    Keys keys;
    Popups p{*this, frame, store, scope.tokens, runtime::Copy(store), keys, surface.Above};
    Element holder = frame.Key("popup").Column().Fill().TextColor(scope.tokens.PillText).Focusable();
    keys.From(frame, holder, false);
    holder.Children([&] {
      // Leaving the content out is what starts its exit; the window has to go on drawing until
      // that is over.
      if (!current || first) return;
      if (surface.Key == "disable") {
        p.DisableMenu();
      } else if (surface.Key.starts_with("notice:")) {
        p.Notice();
      } else {
        p.Assistant();
      }
    });
    if (current) {
      // A popup that is wanted again before it finished leaving gets the full 160 ms the next
      // time.
      surface.leaving = 0;
      // Runs after the rows have added their keys, and only for the current popup, so one that is
      // leaving cannot act on the menu.
      KeysOf(store, keys, false);
    } else {
      if (surface.leaving == 0) surface.leaving = frame.Time();
      const double gone = frame.Time() - surface.leaving;
      // The tolerance accepts a frame that lands a rounding error before the end; without it one
      // more tiny wait would follow.
      if (gone + 1e-6 >= kLeaving) {
        finished = true;
      } else {
        frame.RequestFrame(kLeaving - gone);
      }
    }
    // Worked out after clicks and keys, so the shell is told of a popup closed or replaced in this
    // same frame.
    want = Popup(frame, runtime::Copy(store));
  }
  // A change made in this frame (a key, a click) shows in the next one.
  if (revision != seen) frame.RequestFrame();
  return finished;
}

}  // namespace tovami::ui::selectionmenu
