// The GTK host's state, shared by its two files: the host (gtk_host.cpp) and the accessible
// objects of its elements (gtk_accessible.cpp). Not for the toolkit's users.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/gtk_host.h"
#include "platform/ui/ui.h"

namespace tovami::platform::ui {

// The accessible object of one element: the host it belongs to (null once the host is gone or
// the element left the tree) and the element's id.
struct Element11y {
  AtkObject parent;
  GtkHost::Impl* host;
  std::uint64_t id;
};

struct GtkHost::Impl {
  explicit Impl(View view) : surface(std::move(view)) {}
  ui::Surface surface;
  GtkWidget* area = nullptr;
  GtkWidget* window = nullptr;
  bool own_window = false;
  GtkIMContext* im = nullptr;
  float scale = 1;
  std::uint64_t frames = 0, draws = 0;
  guint idle = 0, timer = 0, tick = 0;
  bool dirty = true;
  bool force = false;     // the next frame is painted even if it looks the same
  bool ticking = false;   // the frame clock's callback is running
  bool animate = false;   // the last frame wants the next one at once
  bool parked = false;    // a wanted frame waits for the window to show again
  bool painted_once = false;
  bool shown_once = false;  // the window has shown: before that, frames lay it out
  int unshown_frames = 0;   // frames wanted before the window first showed
  std::uint64_t appearance = 0;  // digest of the frame painted last
  Size appeared;                 // and its size
  std::vector<Rect> last_paint;  // what the last paint covered, in pixels of the drawing area
  bool obscured = false;         // the X server says no part of the window shows
  bool alive = true;
  bool building = false;
  bool shaped = false;              // the window's shape follows the drawn alpha
  cairo_region_t* shape = nullptr;  // the shape set last
  int shaped_w = 0, shaped_h = 0;   // the size it was made for
  cairo_surface_t* painted = nullptr;  // the frame the shape was cut from, shown as it is
  Point press_at;
  std::vector<std::string> dragging;  // URIs of the drag under way
  std::uint64_t drop_hover = 0;       // drop target under a drag into this window
  Point drop_at;                      // where the drop whose data is coming happened

  // Accessibility: objects of the elements that have a key or a role, their parents (0: the
  // drawing area) and children in tree order, and what they reported last.
  std::unordered_map<std::uint64_t, AtkObject*> objects;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
  std::unordered_map<std::uint64_t, std::uint64_t> parent_of;
  std::unordered_map<std::uint64_t, ElementInfo> reported;
  AtkObject* announcer = nullptr;

  AtkObject* Canvas() const { return gtk_widget_get_accessible(area); }
  AtkObject* ObjectOf(std::uint64_t id) const {
    if (id == 0) return Canvas();
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
  }
  const ElementInfo* Info(std::uint64_t id) const { return surface.Find(id); }

  // Builds a frame and asks for the paint of what looks different from the frame before:
  // whether anything does.
  bool Build();
  void Schedule();
  void Reshape();
  // The tree is built again for the next frame; `paint` paints it even if it looks the same.
  void Redraw(bool paint = false) {
    dirty = true;
    force = force || paint;
    Schedule();
  }
  // Mapped, its window neither withdrawn nor iconified, and not wholly covered by other windows
  // (as far as the X server can tell): animation frames run only then.
  bool Showing() const;
  // The window showed or hid: hidden, the frames it waits for are kept until it shows again.
  void Resume() {
    if (!Showing()) {
      Park();
      return;
    }
    shown_once = true;
    if (!parked) return;
    parked = false;
    Redraw();
  }
  void Park() {
    if (!tick && !timer) return;
    parked = true;
    if (tick && !ticking) {
      gtk_widget_remove_tick_callback(area, tick);
      tick = 0;
    }
    if (timer) g_source_remove(timer);
    timer = 0;
  }
  // The top-level window whose map and iconify changes resume parked frames.
  GtkWidget* watched = nullptr;
  void Watch(GtkWidget* top);
  void SyncAccessibility();
  void ApplyPreferences();
};

}  // namespace tovami::platform::ui
