// The GTK 3 host of a surface: a drawing area that builds and draws frames, feeds pointer,
// keyboard and input-method events to the surface, copies and pastes through the CLIPBOARD
// selection, and exports one ATK object per keyed element. For the platform's window code
// (platform/app) and tests; windows are passed as `void*` so callers need no GTK header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {

// GTK on its X11 backend, initialised once (false when no display can be opened).
bool InitGtk();

// Reads dark mode, high contrast and reduced motion from GtkSettings.
SystemPreferences GtkPreferences();

class GtkHost {
 public:
  // Adds a drawing area showing `view` to an existing GtkWindow or GtkContainer.
  static std::unique_ptr<GtkHost> Attach(void* container, View view);
  // A plain GtkWindow of its own with the drawing area (tests, simple windows); shown.
  static std::unique_ptr<GtkHost> Window(const std::string& title, int width, int height, View view);
  ~GtkHost();
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  ui::Surface& Surface();
  void* Widget() const;  // GtkWidget* of the drawing area
  void* Window() const;  // GtkWindow* it sits in
  // Points to pixels (Xft.dpi / 96).
  float Scale() const;
  // Asks for a new frame, painted.
  void Redraw();
  // Asks for a new frame, painted only when it looks different from the last one (the state
  // behind it may have changed): an idle window builds but paints nothing.
  void Refresh();
  // Whether a frame is due: asked for, or wanted by an animation while the window shows.
  // Animation frames come at the display's rate and wait while the window does not show.
  bool FramePending() const;
  // Frames built so far.
  std::uint64_t Frames() const;
  // True while a frame is being built: the view runs, and the host must outlive it.
  bool Building() const;
  // Times the drawing area was painted.
  std::uint64_t Draws() const;
  // The rectangles the last paint covered, in pixels of the drawing area: a frame paints only
  // what looks different from the one before it (and what the window system asks for).
  const std::vector<Rect>& LastPaint() const;
  // The accessible object of an element of the last frame (AtkObject*), or null.
  void* Accessible(std::uint64_t id) const;
  // From now on the window keeps only what each frame draws at least half opaque (an X SHAPE
  // bounding mask): transparent without a compositor, with hard edges.
  void ShapeByAlpha();

  struct Impl;

 private:
  explicit GtkHost(View view);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovami::platform::ui
