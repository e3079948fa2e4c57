// The text service's own windows (candidate window, mode badge) as override-redirect X11
// popups: placed where the service placed them, showing the frames it drew.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fcitx5/bridge.h"

struct xcb_connection_t;

namespace tovami::platform::fcitx5 {

class PopupWindows {
 public:
  PopupWindows() = default;
  ~PopupWindows();
  PopupWindows(const PopupWindows&) = delete;
  PopupWindows& operator=(const PopupWindows&) = delete;

  // Connects to the display of that name ("" for $DISPLAY), or keeps the connection to it; false
  // when it cannot, with the reason.
  bool open(const std::string& display, std::string& error);
  bool connected() const { return c_ != nullptr; }
  // The work area of the screen: the desktop's, else the whole screen.
  bool workArea(Rect& area);
  // Shows exactly the service's windows now shown, drawing those with a new frame.
  void show(Bridge& bridge);
  // Moves and redraws the windows already on screen to where the service has them now and hides
  // those it hid, mapping none: a window the service did not show yet waits for the next show.
  void follow(Bridge& bridge);
  void hideAll();
  // Reads what the server sent: a left-button release in a window clicks it.
  void drain(Bridge& bridge);
  void close();

 private:
  struct Window {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    Rect rect;
    bool mapped = false;
    bool argb = false;
    std::string kind;
  };
  void update(Bridge& bridge, bool mapNew);
  std::uint32_t create(const std::string& kind, bool& argb);
  void draw(Window& w, const std::vector<std::uint32_t>& pixels, int width, int height);
  std::uint32_t atom(const char* name);

  xcb_connection_t* c_ = nullptr;
  std::string display_;
  std::uint32_t root_ = 0, visual_ = 0, workArea_ = 0;
  std::uint8_t depth_ = 0;
  bool swap_ = false, shape_ = false;
  // With a compositing manager the popups are 32-bit windows and their corners blend.
  std::uint32_t argbVisual_ = 0, colormap_ = 0;
  std::map<std::uintptr_t, Window> windows_;
};

}  // namespace tovami::platform::fcitx5
