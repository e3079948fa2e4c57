// A toolkit view in a real GTK window of a private virtual desktop (started once per process,
// no window manager), for tests that need the X server: screenshots, XTest pointer input.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/gtk_host.h"
#include "platform/ui/ui.h"

namespace tovami::platform::ui::testing {

// Starts the desktop and GTK once for this process; false (with a message) when it cannot.
bool StartDesktop();

// Sets GtkSettings the host reads (dark theme, animations) as the system would.
void SetSystemPreferences(bool dark, bool reduced_motion);

// Runs the main loop until `done` holds or `seconds` pass (the machine may be loaded).
bool PumpUntil(const std::function<bool()>& done, double seconds = 30);

class TestWindow {
 public:
  // A shown window of `width` × `height` pixels at (x, y) of the screen.
  static std::unique_ptr<TestWindow> Open(const std::string& title, int x, int y, int width, int height, View view);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  ui::Surface& Surface();
  // The host showing it: its frames, paints and what each paint covered.
  GtkHost& Host();
  // Waits until the window is mapped, no frame is wanted and what it shows stays the same.
  bool Settle();
  // Waits until the window is mapped and the server's first exposure of it painted: the paints
  // after it are the frames' own (also while an animation goes on).
  bool Exposed();
  // The window's pixels as the X server holds them (XGetImage).
  RgbaImage Screenshot();
  // Screen position of a point of the window (points).
  Point ScreenPoint(Point p) const;
  // The window's accessible objects as assistive technologies get them, depth first from the
  // window itself (depth 0).
  struct Accessible {
    int depth = 0;
    std::string role, name;
    int x = 0, y = 0, w = 0, h = 0;  // on the screen; all 0 for an object without extents
  };
  std::vector<Accessible> Accessibles();

 private:
  TestWindow() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XTest pointer: moves in `steps` motions (each waits for the server), presses, releases.
void PointerTo(Point screen, int steps = 1);
void PointerButton(bool down);

// The first of `a` and `b` differing by more than `tolerance` in a channel, counted.
struct Difference {
  int changed = 0;  // pixels with some channel over the tolerance
  int worst = 0;    // largest channel difference
  bool same_size = true;
};
Difference Compare(const RgbaImage& a, const RgbaImage& b, int tolerance);

support::Err WritePng(const RgbaImage& image, const std::string& path);

// Compares `shot` with the PNG at `path`: at most `budget` (a fraction of the pixels) may differ
// by more than `tolerance` a channel. With TOVAMI_WRITE_GOLDENS=1 the golden is written from
// the shot instead (look at it once before committing it). Empty when it matches; otherwise
// what differs, and the shot is left beside the build as `<name>.actual.png`.
std::string CheckGolden(const RgbaImage& shot, const std::string& path, int tolerance, double budget);

}  // namespace tovami::platform::ui::testing
