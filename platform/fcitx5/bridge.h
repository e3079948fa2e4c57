// The text service hosted for an input-method framework: the service module loaded and
// activated in the harness, one harness field per client input context. The field mirrors
// only what the service wrote since the last hand-over: text that left the composition is
// handed out as a commit and removed, the composition is handed out as the preedit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/outcome/outcome.h"

namespace tovami::platform::fcitx5 {

struct Modifiers {
  bool shift = false, control = false, alt = false;
};

// What the client should show after an event.
struct Output {
  std::string commit;   // UTF-8 text to commit, before the preedit below
  std::string preedit;  // the composition, empty when none
  int caret = 0;        // the caret inside the preedit, in bytes
  bool changed = false; // the preedit differs from the one handed out last
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window the service shows, where it placed it; its frame is read by its id.
struct Popup {
  std::uintptr_t id = 0;
  Rect rect;
  std::uint64_t serial = 0;  // higher for every new frame
  std::string kind;          // the window's class name
};

// What the desktop says about its theme. The service's colours follow it where the keyboard
// settings do not choose; unknown reads as light without high contrast.
struct Theme {
  bool known = false;
  bool dark = false;
  bool highContrast = false;
};

class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loads the service module and activates it; says why when it cannot.
  Outcome<> start(const std::string& modulePath);
  void stop();
  bool started() const;

  // A client's input context took focus; sensitive fields (passwords) get the password scope.
  void focus(const std::string& field, bool sensitive);
  // The focused context lost focus: a standing composition is ended by the application.
  void blur();
  // Whether the focused field holds composed text or the client was handed a preedit: what a
  // client's reset would drop.
  bool composes() const;
  void close(const std::string& field);

  // A key by its X11 name; whether the service ate it.
  bool key(const std::string& name, bool release, Modifiers held);
  // Real time passed: the service's timers and posted messages run.
  void advance(std::uint64_t ms);
  // Whether the service's menu says Chinese is on.
  bool chinese() const;

  Output take();

  // The desktop's theme; the service picks it up on its next timer tick.
  void setTheme(const Theme& theme);
  // The screen's work area the service keeps its windows in.
  void setWorkArea(const Rect& work);
  // The focused client's caret on the screen, where the service places its windows.
  void setCursor(const Rect& cursor);
  // The service's windows now shown, and one's drawn frame (top-down premultiplied 0xAARRGGBB).
  std::vector<Popup> popups() const;
  bool frame(std::uintptr_t id, std::vector<std::uint32_t>& pixels, int& width, int& height) const;
  bool exists(std::uintptr_t id) const;
  // A left-button release at a point of one of those windows.
  void click(std::uintptr_t id, int x, int y);

  // The service's language-bar button: its text and tooltip, and a left click on it.
  std::string modeText() const;
  std::string modeTooltip() const;
  bool clickMode();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tovami::platform::fcitx5
