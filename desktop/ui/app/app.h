// The window views: one constructor per kind of window. Each makes a fresh page bound to the
// shell's State and Actions and gives the window's content with the function to run when the
// window closes. The shell decides the window's kind, size, place and life.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/domain/clipboard.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/widgets/selectionmenu/menu.h"
#include "platform/ui/ui.h"

namespace tovami::ui::app {

using runtime::Actions;
using runtime::State;
using Frame = platform::ui::Frame;

// What a window shows: drawn once per frame on the UI thread; the toolkit's text widgets copy
// through `Copy` when it is set.
struct WindowContent {
  std::function<void(Frame&)> Draw;
  std::function<bool(const std::string&)> Copy;

  // The toolkit view of this content, ready to mount on a window.
  platform::ui::View Toolkit() const;
};

struct View {
  WindowContent Content;
  std::function<void()> Close;  // run once when the window closes; never empty
};

// Sets the interface font on a copy of the frame's theme before `view` draws, every frame. The
// face's forms follow the interface language of `state` (when given): English text takes the
// proportional Latin forms of punctuation such as curly quotes, Chinese text keeps the full-width ones.
std::function<void(Frame&)> InterfaceView(std::function<void(Frame&)> view, const State* state = nullptr);

View Clipboard(State& state, Actions& actions);
// `resize` is called after each frame whose content needs a positive height.
View ClipboardAccess(State& state, Actions& actions, std::function<void(int)> resize);
View Overlay(State& state, Actions& actions);
View Guide(State& state, Actions& actions);
View TrayHint(State& state, Actions& actions);
View Panel(State& state, Actions& actions);
View Settings(State& state, Actions& actions);
View Onboarding(State& state, Actions& actions);
View Feedback(State& state, Actions& actions);
View UpdateReminder(State& state, Actions& actions);
// The hover preview of one clip; the clip is copied now.
View ClipboardPreview(std::shared_ptr<const runtime::Bitmap> bitmap, const domain::Clip& clip);

// The shell's placement of the selection menu: the bar's width, the popup it wants and the
// menu's revision.
using Place = std::function<void(int width, const selectionmenu::Popup& popup, int revision)>;

struct SelectionViews {
  View Bar;
  // One popup window's view; `above` tells whether the window sits above the bar, `finished`
  // runs once, on the first frame after the popup has finished leaving.
  std::function<View(const std::string& key, std::function<bool()> above, std::function<void()> finished)> Popup;
  std::function<void(const std::string& reason)> Dismiss;
};

// One selection page shared by the bar and every popup; `place` may be empty.
SelectionViews Selection(State& state, Actions& actions, Place place);

}  // namespace tovami::ui::app
