// The selection menu: the floating bar shown next to selected text, its popups (an assistant's
// prompts, the ways to turn the menu off, a failure notice) and the one state they all share.
// The bar and each popup are windows of their own; all draw from one `Menu` on the UI thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application/selection_policy.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::selectionmenu {

using Frame = platform::ui::Frame;
using runtime::Rect;
struct Keys;

// The popup window the menu asks the shell for; an empty key means none.
struct Popup {
  std::string Key;
  Rect Anchor;  // bar coordinates
  bool End = false;  // aligned with the anchor's end
  int Width = 0, Height = 0;
  bool Focusable = false;
  friend bool operator==(const Popup& a, const Popup& b) {
    return a.Key == b.Key && a.Anchor.X == b.Anchor.X && a.Anchor.Y == b.Anchor.Y && a.Anchor.W == b.Anchor.W &&
           a.Anchor.H == b.Anchor.H && a.End == b.End && a.Width == b.Width && a.Height == b.Height &&
           a.Focusable == b.Focusable;
  }
};

struct DisableScope {
  std::string scope;
  std::string label;
};

// One popup window's life: first frame (empty), current, leaving (160 ms), finished.
struct Surface {
  std::string Key;
  bool Above = false;  // placed above the bar; refreshed by the shell before every frame
  bool built = false;
  double leaving = 0;  // frame time it stopped being current; 0 while current
};

inline constexpr float kBarHeight = 37;
inline constexpr int kPopupWidth = 224;
inline constexpr double kHoverIntent = 0.12;
inline constexpr double kLeaving = 0.16;

struct Menu {
  std::string Question;
  std::string open;
  int highlight = 0;
  bool refocus = false;
  std::string offer;
  runtime::Key failure;
  int barWidth = 0;
  std::map<std::string, Rect> anchors;
  std::string resting;
  double restingSince = 0;
  std::string spent;
  selectionmenu::Popup want;
  int revision = 0;

  // The bar view; returns the bar's width.
  int Render(Frame& frame, const runtime::Store& store);
  // A popup window's frame; true once it has finished leaving.
  bool RenderPopup(Frame& frame, const runtime::Store& store, Surface& surface);
  // A popup window closed by the system.
  void Dismiss(std::string_view key);
  int Revision() const { return revision; }
  int Width() const { return barWidth; }

  std::string Client() const;
  std::string Key() const;
  void Set(std::string_view key);
  void Shut();

  // The offer of this frame split by kind.
  struct Split {
    std::vector<application::SelectionAction> prompts;
    std::optional<application::SelectionAction> ask, copy, vocabulary;
    std::vector<application::SelectionAction> assistant;  // kind "client"
    std::vector<std::string> clients;                     // the assistants shown
    std::vector<DisableScope> disableScopes;
  };
  const Split& Prepared() const { return split_; }

  void Prepare(const runtime::Store& store);
  void Run(const runtime::Store& store, const application::SelectionAction& action);
  void Disable(const runtime::Store& store, const std::string& scope);
  selectionmenu::Popup Popup(Frame& frame, const copy::Catalog& copy) const;
  // The arrow keys, Enter and Escape of a bar (`bar`) or popup frame.
  void KeysOf(const runtime::Store& store, const Keys& keys, bool bar);

 private:
  Split split_;
};

// The label key of an action id; empty for an unknown id.
std::string_view LabelKey(std::string_view id);

}  // namespace tovami::ui::selectionmenu
