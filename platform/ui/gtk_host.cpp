// The GTK host: frames built on idle, and on "draw" only what looks different painted, animation
// frames on the display's frame clock while the window shows, input and the input method fed
// to the surface, the CLIPBOARD selection, and the drawing area's accessible, whose children are
// the elements' objects (gtk_accessible.cpp).
#include "platform/ui/gtk_host.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "platform/portal/appearance.h"
#include "platform/ui/gtk_host_impl.h"
#include "platform/ui/node.h"

namespace tovami::platform::ui {

namespace {

// ---------------------------------------------------------------------------------------------
// The drawing area and its accessible, whose children are the top elements

struct Canvas {
  GtkDrawingArea parent;
  // Set by the GtkHost constructor and set back to null by its destructor. The accessible reaches
  // the host through it, so a widget that someone else still holds after the host is gone must
  // find null here.
  GtkHost::Impl* host;
};
struct CanvasClass {
  GtkDrawingAreaClass parent_class;
};
struct Canvas11y {
  GtkWidgetAccessible parent;
};
struct Canvas11yClass {
  GtkWidgetAccessibleClass parent_class;
};

// Gives null both when the accessible has lost its widget and when the host was destroyed before
// the widget. The callers then answer as for an area without children.
GtkHost::Impl* HostOfCanvas11y(AtkObject* obj) {
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  return w ? reinterpret_cast<Canvas*>(w)->host : nullptr;
}

// The top elements are those filed under parent 0; the announcer, if there is one, counts as one
// more. Three top elements and an announcer give 4.
gint Canvas11yNChildren(AtkObject* obj) {
  GtkHost::Impl* h = HostOfCanvas11y(obj);
  if (!h) return 0;
  auto it = h->children.find(0);
  return (it == h->children.end() ? 0 : static_cast<gint>(it->second.size())) + (h->announcer ? 1 : 0);
}

// The indexes must agree with Canvas11yNChildren: top elements first, the announcer right after
// them. With three elements, 0 to 2 are elements, 3 is the announcer and 4 gives null. ATK expects
// a new reference that the caller drops, hence g_object_ref.
AtkObject* Canvas11yRefChild(AtkObject* obj, gint i) {
  GtkHost::Impl* h = HostOfCanvas11y(obj);
  if (!h || i < 0) return nullptr;
  auto it = h->children.find(0);
  const gint n = it == h->children.end() ? 0 : static_cast<gint>(it->second.size());
  if (i < n) {
    AtkObject* c = h->ObjectOf(it->second[static_cast<std::size_t>(i)]);
    return c ? ATK_OBJECT(g_object_ref(c)) : nullptr;
  }
  if (i == n && h->announcer) return ATK_OBJECT(g_object_ref(h->announcer));
  return nullptr;
}

AtkRole Canvas11yRole(AtkObject*) { return ATK_ROLE_PANEL; }

void Canvas11yClassInit(gpointer klass, gpointer) {
  auto* c = ATK_OBJECT_CLASS(klass);
  c->get_n_children = Canvas11yNChildren;
  c->ref_child = Canvas11yRefChild;
  c->get_role = Canvas11yRole;
}

GType Canvas11yType() {
  static GType t = 0;
  if (!t) {
    GTypeQuery q;
    // Canvas11y adds no fields, so the parent's sizes, asked for at run time, are the right ones
    // for the new type.
    g_type_query(GTK_TYPE_WIDGET_ACCESSIBLE, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.class_init = Canvas11yClassInit;
    info.instance_size = static_cast<guint16>(q.instance_size);
    t = g_type_register_static(GTK_TYPE_WIDGET_ACCESSIBLE, "TovamiCanvasAccessible", &info, GTypeFlags(0));
  }
  return t;
}

void CanvasClassInit(gpointer klass, gpointer) {
  // GTK makes a widget's accessible from the type named in its class, so this is what puts the
  // three overrides above to work for the drawing area.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), Canvas11yType());
}

GType CanvasType() {
  static GType t = 0;
  if (!t) {
    GTypeQuery q;
    g_type_query(GTK_TYPE_DRAWING_AREA, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.class_init = CanvasClassInit;
    // Unlike the accessible, the canvas adds a field, so its own size is registered instead of the
    // parent's. GObject zeroes new instances, which leaves host null until the constructor fills
    // it in.
    info.instance_size = static_cast<guint16>(sizeof(Canvas));
    t = g_type_register_static(GTK_TYPE_DRAWING_AREA, "TovamiCanvas", &info, GTypeFlags(0));
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Input

Key KeyOf(const GdkEventKey* e) {
  const bool ctrl = (e->state & GDK_CONTROL_MASK) != 0;
  if (ctrl) {
    // Lowered so that the shortcuts also work with Caps Lock or Shift held. Other keys with Ctrl
    // fall through to the second switch: Ctrl+Left is still Key::Left, while Ctrl+B ends as
    // Key::None.
    switch (gdk_keyval_to_lower(e->keyval)) {
      case GDK_KEY_a: return Key::SelectAll;
      case GDK_KEY_c: return Key::Copy;
      case GDK_KEY_x: return Key::Cut;
      case GDK_KEY_v: return Key::Paste;
      default: break;
    }
  }
  switch (e->keyval) {
    case GDK_KEY_Tab: return (e->state & GDK_SHIFT_MASK) ? Key::BackTab : Key::Tab;
    // X commonly reports Shift+Tab as this keysym of its own rather than as Tab with the Shift
    // bit, so both forms have to be matched.
    case GDK_KEY_ISO_Left_Tab: return Key::BackTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return Key::Enter;
    case GDK_KEY_space: return Key::Space;
    case GDK_KEY_Escape: return Key::Escape;
    case GDK_KEY_Up: return Key::Up;
    case GDK_KEY_Down: return Key::Down;
    case GDK_KEY_Left: return Key::Left;
    case GDK_KEY_Right: return Key::Right;
    case GDK_KEY_Home: return Key::Home;
    case GDK_KEY_End: return Key::End;
    case GDK_KEY_Page_Up: return Key::PageUp;
    case GDK_KEY_Page_Down: return Key::PageDown;
    case GDK_KEY_BackSpace: return Key::Backspace;
    case GDK_KEY_Delete: return Key::Delete;
    default: return Key::None;
  }
}

// Decides whether keys are text: the input method, pasting and the typing of plain characters
// depend on it. It is false when no element has the focus.
bool FocusedEditable(const GtkHost::Impl& h) {
  const ElementInfo* i = h.surface.Find(h.surface.Focused());
  return i && i->editable;
}

void Paste(GtkHost::Impl* h) {
  // The clipboard's owner may answer after this call has returned, so the text goes in wherever
  // the surface inserts text at that time. A clipboard that holds no text gives null and changes
  // nothing.
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* host = static_cast<GtkHost::Impl*>(data);
        if (text && host->alive) {
          host->surface.InsertText(text);
          host->Redraw();
        }
      },
      h);
}

// Shift with a caret key extends an input's selection.
Key Extending(Key k) {
  switch (k) {
    case Key::Left: return Key::SelectLeft;
    case Key::Right: return Key::SelectRight;
    case Key::Home: return Key::SelectHome;
    case Key::End: return Key::SelectEnd;
    default: return k;
  }
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  Key k = KeyOf(e);
  // Shift+Left in an input turns from Left to SelectLeft; with the focus elsewhere it stays a
  // plain Left.
  if ((e->state & GDK_SHIFT_MASK) && FocusedEditable(*h)) k = Extending(k);
  // Pasting needs the clipboard, which the host reads and the surface does not, so the key never
  // gets to KeyPress. It is swallowed even when no input has the focus.
  if (k == Key::Paste) {
    if (FocusedEditable(*h)) Paste(h);
    return TRUE;
  }
  // In an input the input method sees the key first, otherwise dead keys and composed characters
  // could not work. Tab is kept from it so that it can move the focus. The text it makes arrives
  // through OnCommit, so returning here keeps the same key from being typed a second time below.
  if (FocusedEditable(*h) && k != Key::Tab && k != Key::BackTab && gtk_im_context_filter_keypress(h->im, e)) {
    h->Redraw();
    return TRUE;
  }
  if (k != Key::None) {
    // Also reached in an input, for keys such as Left or Backspace that the input method did not
    // take.
    h->surface.KeyPress(k);
  } else if (FocusedEditable(*h) && !(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) {
    // For characters the input method left alone. Keys held with Ctrl or Alt were kept out above,
    // so an unknown shortcut types nothing, and unprintable characters are dropped here.
    const gunichar c = gdk_keyval_to_unicode(e->keyval);
    if (c && g_unichar_isprint(c)) {
      // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies
      // the one InsertText needs.
      char buf[8] = {};
      g_unichar_to_utf8(c, buf);
      h->surface.InsertText(buf);
    }
  }
  h->Redraw();
  // Claimed even when the key meant nothing, so that the window's own key bindings, such as moving
  // the focus with Tab, do not run as well.
  return TRUE;
}

gboolean OnKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  // Input methods may follow releases as well as presses, so both have to be passed on while an
  // input has the focus.
  return FocusedEditable(*h) && gtk_im_context_filter_keypress(h->im, e);
}

// A point of the drawing area, in pixels, as a point of the surface.
Point SurfacePoint(const GtkHost::Impl* h, double x, double y) {
  // At a scale of 1.5 the pixel (150, 75) is the surface point (100, 50).
  return {static_cast<float>(x) / h->scale, static_cast<float>(y) / h->scale};
}

// Serves both the press and the release signal. GDK sends a double click as ordinary presses plus
// an extra event of another type; that extra event matches neither branch, so a click is not
// counted twice.
gboolean OnButton(GtkWidget* w, GdkEventButton* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  if (e->button != 1) return FALSE;
  const Point p = SurfacePoint(h, e->x, e->y);
  if (e->type == GDK_BUTTON_PRESS) {
    // A frameless window's band: the window manager (or GDK without one) moves the window.
    if (h->surface.MovesWindowAt(p) && h->window && GTK_IS_WINDOW(h->window)) {
      // Moving takes root coordinates, because the window slides under the pointer. The surface is
      // not told of this press, so no element becomes pressed by it.
      gtk_window_begin_move_drag(GTK_WINDOW(h->window), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
      return TRUE;
    }
    // Without the keyboard focus on the area, neither key events nor the input method would reach
    // the surface.
    gtk_widget_grab_focus(w);
    // Kept for OnMotion, which measures from here how far the pointer has gone before a drag
    // starts.
    h->press_at = p;
    h->surface.PointerDown(p);
  } else if (e->type == GDK_BUTTON_RELEASE) {
    h->surface.PointerUp(p);
  }
  h->Redraw();
  return TRUE;
}

gboolean OnMotion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  const Point p = SurfacePoint(h, e->x, e->y);
  // A pressed drag source starts a drag of its URIs once the pointer has moved a little.
  if ((e->state & GDK_BUTTON1_MASK) && h->dragging.empty()) {
    const ElementInfo* pressed = h->surface.Find(h->surface.Pressed());
    if (pressed && !pressed->drag_uris.empty() &&
        gtk_drag_check_threshold(w, static_cast<gint>(h->press_at.x * h->scale), static_cast<gint>(h->press_at.y * h->scale),
                                 static_cast<gint>(e->x), static_cast<gint>(e->y))) {
      // Copied from the element, since frames built during the drag may change or remove it, while
      // OnDragData needs the URIs when the target asks for them.
      h->dragging = pressed->drag_uris;
      GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_uri_targets(targets, 0);
      gtk_drag_begin_with_coordinates(w, targets, GDK_ACTION_COPY, 1, reinterpret_cast<GdkEvent*>(e),
                                      static_cast<gint>(e->x), static_cast<gint>(e->y));
      gtk_target_list_unref(targets);
      // The drag takes over the pointer, so the area cannot count on a release event. The surface
      // is given one here, at a point outside the area instead of over the pressed element.
      h->surface.PointerUp({-1, -1});
    }
  }
  h->surface.PointerMove(p);
  h->Redraw();
  return FALSE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->surface.PointerLeave();
  h->Redraw();
  return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  // One wheel step is 40 surface units. Smooth deltas are counted in steps, so half a step, 0.5,
  // scrolls by 20. Horizontal deltas are read but not used.
  double dy = 0;
  if (e->direction == GDK_SCROLL_UP) dy = -40;
  if (e->direction == GDK_SCROLL_DOWN) dy = 40;
  if (e->direction == GDK_SCROLL_SMOOTH) {
    double dx = 0;
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &dx, &dy);
    dy *= 40;
  }
  h->surface.Scroll(SurfacePoint(h, e->x, e->y), static_cast<float>(dy));
  h->Redraw();
  return TRUE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  gtk_im_context_focus_in(static_cast<GtkHost::Impl*>(data)->im);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  gtk_im_context_focus_out(static_cast<GtkHost::Impl*>(data)->im);
  return FALSE;
}

void OnCommit(GtkIMContext*, const gchar* text, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->surface.InsertText(text);
  h->Redraw();
}

void OnPreedit(GtkIMContext* im, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  gchar* text = nullptr;
  gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
  // An empty string is passed on too: that is how an input method says the composition has ended,
  // and the surface must then drop the text it showed for it.
  h->surface.SetPreedit(text ? text : "");
  g_free(text);
  h->Redraw();
}

void OnDragData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  // GTK wants an array of C strings that ends in null. The entries point into the strings of
  // h->dragging, which must stay unchanged until the call below has copied them.
  std::vector<gchar*> uris;
  for (auto& u : h->dragging) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void OnDragEnd(GtkWidget*, GdkDragContext*, gpointer user) { static_cast<GtkHost::Impl*>(user)->dragging.clear(); }

gboolean OnDragMotion(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  // drop_hover is the element that would take the drop, 0 for none. Comparing it with the previous
  // one limits redraws to moves that change the target, though motion events keep coming.
  const std::uint64_t before = h->drop_hover;
  const bool offered = gtk_drag_dest_find_target(w, context, nullptr) != GDK_NONE;
  h->drop_hover = offered ? h->surface.DragOver(SurfacePoint(h, x, y)) : 0;
  if (!offered) h->surface.DragLeave();
  const bool takes = h->drop_hover != 0;
  // The drop site was set up without GTK's default behaviours, so the source learns only from this
  // call whether a drop would be taken here. An action of 0 refuses it.
  gdk_drag_status(context, takes ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  if (h->drop_hover != before) {
    h->Redraw();
  }
  return TRUE;
}

void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  h->surface.DragLeave();
  if (h->drop_hover) {
    h->drop_hover = 0;
    h->Redraw();
  }
}

gboolean OnDragDrop(GtkWidget* w, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  const GdkAtom target = gtk_drag_dest_find_target(w, context, nullptr);
  // GTK sends drag-leave before drag-drop, so drop_hover is already 0 here and the surface has to
  // be asked again. FALSE tells GTK that the drop is not taken.
  if (target == GDK_NONE || h->surface.DragOver(SurfacePoint(h, x, y)) == 0) return FALSE;
  // The data arrives later, in OnDragReceived, which hands it over at this remembered point.
  h->drop_at = SurfacePoint(h, x, y);
  gtk_drag_get_data(w, context, target, time);
  return TRUE;
}

void OnDragReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                    gpointer user) {
  auto* h = static_cast<GtkHost::Impl*>(user);
  Drop drop;
  // This gives null when the data is no URI list, and only then is it read as text. The vector
  // keeps its own copies, so GTK's array can be freed at once.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) drop.uris.emplace_back(*u);
    g_strfreev(uris);
  } else if (guchar* text = gtk_selection_data_get_text(data)) {
    drop.text = reinterpret_cast<const char*>(text);
    g_free(text);
  }
  // Data that is neither URIs nor text, or is empty, does not get to the surface and is reported
  // to the source as failed.
  const bool ok = (!drop.uris.empty() || !drop.text.empty()) && h->surface.DropAt(h->drop_at, std::move(drop));
  h->drop_hover = 0;
  // The source waits for this call whether or not the drop was taken. The first FALSE after the
  // result says that the source must not delete its data: only copying is offered.
  gtk_drag_finish(context, ok ? TRUE : FALSE, FALSE, time);
  h->Redraw();
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  // A paint can come before the scheduled idle. Building now keeps an outdated frame off the
  // screen, and the idle then finds dirty cleared and does nothing.
  if (h->dirty) h->Build();
  h->last_paint.clear();
  if (cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr)) {
    if (list->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < list->num_rectangles; ++i) {
        const cairo_rectangle_t& r = list->rectangles[i];
        h->last_paint.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                              static_cast<float>(r.height)});
      }
    } else {
      // A clip that cannot be given as a list of rectangles is recorded as its bounding box, which
      // may be larger than what was painted.
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
      h->last_paint.push_back({static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
                            static_cast<float>(y1 - y0)});
    }
    cairo_rectangle_list_destroy(list);
  }
  if (h->shaped) {
    // The frame was painted once already, for its shape: show that painting.
    GtkAllocation a;
    gtk_widget_get_allocation(h->area, &a);
    // The area was resized after the painting was made, so it is made anew at the new size before
    // it is shown. An area at most one pixel wide or high has no painting, and nothing is drawn.
    if (a.width != h->shaped_w || a.height != h->shaped_h) h->Reshape();
    if (h->painted) {
      cairo_set_source_surface(cr, h->painted, 0, 0);
      cairo_paint(cr);
    }
  } else {
    h->surface.Draw(cr, h->scale);
  }
  ++h->draws;
  // Until this is set, Build queues the whole area instead of only the damage, as there is no
  // earlier picture on the screen to build upon.
  h->painted_once = true;
  return TRUE;
}

void OnRealize(GtkWidget* w, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  // The input method needs a GDK window to work with, and the area has none before it is realized.
  gtk_im_context_set_client_window(h->im, gtk_widget_get_window(w));
}

void OnSettings(GObject*, GParamSpec*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  h->ApplyPreferences();
  h->Redraw();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The desktop portal's colour scheme and contrast, read without blocking the UI thread

namespace {

// The constructor adds a host and the destructor removes it, so the portal's callback walks live
// hosts only.
std::vector<GtkHost::Impl*>& Hosts() {
  static std::vector<GtkHost::Impl*> hosts;
  return hosts;
}

portal::Appearance& PortalAppearance() {
  // Shared by the hosts and left at its default values until the portal has answered, so a host
  // can be built and shown without waiting for it.
  static portal::Appearance appearance;
  return appearance;
}

// Started with the first host and kept for the program's life: every host follows it.
void WatchPortal() {
  static portal::AppearanceWatch* watch = portal::AppearanceWatch::OnThisLoop([](const portal::Appearance& a) {
    // An answer that changes nothing ends here and costs the hosts no frame.
    if (PortalAppearance() == a) return;
    PortalAppearance() = a;
    for (GtkHost::Impl* h : Hosts()) {
      h->ApplyPreferences();
      h->Redraw();
    }
  }).release();
  (void)watch;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

void GtkHost::Impl::ApplyPreferences() {
  surface.SetPreferences(GtkPreferences());
  GtkSettings* settings = gtk_settings_get_default();
  gint dpi = 0;
  if (settings) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  // GTK gives the dots per inch in units of 1/1024, and 96 is a scale of 1. A value of 147456 is
  // 144 dots per inch, so 1.5. Zero or less means unset and gives 1.
  scale = dpi > 0 ? static_cast<float>(dpi) / 1024.0f / 96.0f : 1.0f;
}

void GtkHost::Impl::Schedule() {
  // A pending idle serves later requests as well, so many changes in one turn of the main loop
  // cost one frame.
  if (idle || !alive) return;
  idle = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Impl*>(data);
        // Cleared before building, because the source ends with this call and a request made
        // during Build must be able to add a new one.
        h->idle = 0;
        if (h->dirty) h->Build();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Frames a window that has not shown yet may ask for to settle its layout.
constexpr int kLayoutFrames = 8;

// Decides whether frames run or wait. An unmapped area, a window that GDK does not call visible,
// one wholly covered by others, and one withdrawn or iconified count as not showing.
bool GtkHost::Impl::Showing() const {
  if (!gtk_widget_get_mapped(area)) return false;
  GtkWidget* top = gtk_widget_get_toplevel(area);
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
  // A window cut to what it draws has an empty shape while it draws nothing yet, and the X
  // server then calls it wholly covered; nothing else hides it, and the frames that make it
  // appear (a pill's entrance from transparent) must run.
  const bool self_hidden = shaped && (!shape || cairo_region_is_empty(shape));
  if (!w || !gdk_window_is_visible(w) || (obscured && !self_hidden)) return false;
  return (gdk_window_get_state(w) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
}

namespace {

// One animation frame a display refresh, for as long as frames are wanted at once.
gboolean OnTick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* h = static_cast<GtkHost::Impl*>(data);
  if (!h->Showing()) {
    // No frame is built while nothing can be seen. The mark records that one is still owed; the
    // map, visibility and window-state handlers call Resume.
    h->parked = true;
  } else {
    // Tells Build that it runs inside this callback and must not remove it. When no more frames
    // are wanted, the return value below ends it instead.
    h->ticking = true;
    h->dirty = true;
    h->Build();
    h->ticking = false;
    if (h->animate && h->alive) return G_SOURCE_CONTINUE;
  }
  // The callback ends with the return, so its id must be forgotten: a stale one would make
  // FramePending answer true and keep Build from adding a new callback.
  h->tick = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkHost::Impl::Build() {
  building = true;
  struct Done {
    // Clears the building flag on leaving Build, by whatever way.
    bool& flag;
    ~Done() { flag = false; }
  } done{building};
  // Cleared before the surface is built, so that a mark set during the build survives for the next
  // frame.
  dirty = false;
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  // The real allocation is kept aside, since the size in a may be replaced by the window's below,
  // while Reshape paints at the allocation and has to be compared with that.
  const GtkAllocation allocated = a;
  // Not shown yet: laid out at the size its window will show with, so that it can be sized
  // to its content before it appears.
  if (GtkWidget* parent = gtk_widget_get_parent(area);
      !gtk_widget_get_mapped(area) && parent && GTK_IS_WINDOW(parent)) {
    gtk_window_get_size(GTK_WINDOW(parent), &a.width, &a.height);
  }
  // Seconds on the monotonic clock, so that setting the system time does not make animations jump.
  const double now = static_cast<double>(g_get_monotonic_time()) / 1e6;
  // The surface is laid out in its own units: 900 pixels at a scale of 1.5 are 600 wide.
  surface.Build(now, {static_cast<float>(a.width) / scale, static_cast<float>(a.height) / scale});
  ++frames;
  if (auto copied = surface.TakeCopied()) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copied->c_str(), static_cast<gint>(copied->size()));
  }
  if (const ElementInfo* f = surface.Find(surface.Focused()); f && f->editable) {
    // Tells the input method where to put its candidate window: at the left edge of the focused
    // input and as tall as it, scaled from surface units to pixels.
    GdkRectangle r{static_cast<int>(f->bounds.x * scale), static_cast<int>(f->bounds.y * scale), 1,
                   static_cast<int>(f->bounds.h * scale)};
    gtk_im_context_set_cursor_location(im, &r);
  }
  SyncAccessibility();
  const Size size{static_cast<float>(a.width), static_cast<float>(a.height)};
  const std::uint64_t look = surface.Appearance(scale);
  // Compares this frame with the one before. If neither its look nor its size differs, no paint is
  // queued, however often frames are built.
  const bool changed = force || !painted_once || look != appearance || size.w != appeared.w || size.h != appeared.h;
  // Has to be read before force is cleared on the next line.
  const bool everything = force || !painted_once;
  force = false;
  appearance = look;
  appeared = size;
  // The allocation is tested on its own because an unmapped window is laid out at the window's
  // size. The area's real size may follow later without any change in look or layout size.
  if (shaped && (changed || allocated.width != shaped_w || allocated.height != shaped_h)) Reshape();
  // Taken on every frame, so that the next frame's damage is what differs from this one.
  const std::vector<Rect> damage = surface.TakeDamage();
  if (changed) {
    // A shaped window is painted from one stored picture that Reshape has made anew, so the whole
    // area is queued for it.
    if (everything || shaped) {
      gtk_widget_queue_draw(area);
    } else {
      cairo_region_t* region = cairo_region_create();
      for (const Rect& r : damage) {
        // Damage is already in pixels, unlike an element's bounds, so it is not scaled here.
        const cairo_rectangle_int_t px{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w),
                                       static_cast<int>(r.h)};
        cairo_region_union_rectangle(region, &px);
      }
      if (!cairo_region_is_empty(region)) gtk_widget_queue_draw_region(area, region);
      cairo_region_destroy(region);
    }
  }

  // The next frame: at once on the frame clock, later on a timer, and neither while the window
  // does not show (it resumes when the window maps again).
  const std::optional<double> wanted = surface.FrameWanted();
  animate = wanted && *wanted <= 0;
  // A timer left from an earlier frame would bring a needless frame when none is wanted or the
  // frame clock takes over. One that is still wanted is replaced further down, with the new delay.
  if (timer && (!wanted || animate)) {
    g_source_remove(timer);
    timer = 0;
  }
  if (tick && !animate && !ticking) {
    gtk_widget_remove_tick_callback(area, tick);
    tick = 0;
  }
  const bool showing = Showing();
  if (showing) {
    unshown_frames = 0;
    shown_once = true;
  }
  // Once shown, a hidden window parks straight away. Before that, frames that want another are
  // counted: the first eight may go on and the ninth parks, so an endless animation cannot keep an
  // unshown window busy.
  if (wanted && !showing && (shown_once || ++unshown_frames > kLayoutFrames)) {
    parked = true;
  } else if (animate && !showing) {
    // A window being laid out before it first shows has no frame clock yet.
    if (timer) g_source_remove(timer);
    timer = g_timeout_add(1, [](gpointer data) -> gboolean {
      auto* h = static_cast<Impl*>(data);
      h->timer = 0;
      h->Redraw();
      return G_SOURCE_REMOVE;
    }, this);
  } else if (animate) {
    if (!tick) tick = gtk_widget_add_tick_callback(area, OnTick, this, nullptr);
  } else if (wanted) {
    if (timer) g_source_remove(timer);
    // A delay of 0.25 becomes 250 ms. The lower bound keeps tiny delays from turning into 0, the
    // upper one, nearly three hours, keeps the conversion to guint in range. After a cut delay the
    // frame is built early and asks again.
    const guint ms = static_cast<guint>(std::max(1.0, std::min(*wanted * 1000, 1e7)));
    timer = g_timeout_add(ms, [](gpointer data) -> gboolean {
      auto* h = static_cast<Impl*>(data);
      h->timer = 0;
      // The window may have been hidden while the timer ran, so this is asked again when it fires.
      if (h->Showing()) {
        h->Redraw();
      } else {
        h->parked = true;
      }
      return G_SOURCE_REMOVE;
    }, this);
  }
  return changed;
}

namespace {

// A shaped window that draws nothing stays mapped (its next frame then shows at once), but to
// assistive technologies it is neither visible nor showing: GTK's window object reads those
// from the mapping alone, so its state set is narrowed for windows marked so.
constexpr const char* kDrawsNothing = "tovami-draws-nothing";
// The state function GTK's window accessible had before MarkDrawsNothing put WindowStates in its
// place. It is stored before the replacement, since WindowStates calls it first.
AtkStateSet* (*window_states)(AtkObject*) = nullptr;

AtkStateSet* WindowStates(AtkObject* object) {
  AtkStateSet* set = window_states(object);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  // The replaced function serves windows that have nothing to do with a host too. Only those
  // carrying the mark lose the two states.
  if (set && widget && g_object_get_data(G_OBJECT(widget), kDrawsNothing)) {
    atk_state_set_remove_state(set, ATK_STATE_SHOWING);
    atk_state_set_remove_state(set, ATK_STATE_VISIBLE);
  }
  return set;
}

void MarkDrawsNothing(GtkWidget* top, bool nothing) {
  // For an area that is not in a window yet, GTK gives the topmost widget instead, and that is not
  // marked.
  if (!GTK_IS_WINDOW(top)) return;
  // The class is changed once in the program's life, on first use. Doing it again would store
  // WindowStates as its own predecessor and make it call itself without end.
  static const bool narrowed = [] {
    auto* type = ATK_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_WINDOW_ACCESSIBLE));
    window_states = type->ref_state_set;
    type->ref_state_set = WindowStates;
    return true;
  }();
  (void)narrowed;
  // Stops when the mark already fits, so assistive technologies hear of real changes only and not
  // of each new shape.
  if ((g_object_get_data(G_OBJECT(top), kDrawsNothing) != nullptr) == nothing) return;
  g_object_set_data(G_OBJECT(top), kDrawsNothing, nothing ? GINT_TO_POINTER(1) : nullptr);
  AtkObject* object = gtk_widget_get_accessible(top);
  // Listeners may have kept the earlier states, so the change is announced. The mark is set
  // before, so that asking back gives the new answer.
  atk_object_notify_state_change(object, ATK_STATE_VISIBLE, !nothing);
  atk_object_notify_state_change(object, ATK_STATE_SHOWING, !nothing);
}

}  // namespace

// Without a compositor the window cannot be translucent: it keeps only the pixels that this
// frame draws at least half opaque, a hard-edged X SHAPE of the content.
void GtkHost::Impl::Reshape() {
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  // The size this painting and shape are made for. Build, OnDraw and the size-allocate handler
  // compare with it to see whether they still fit.
  shaped_w = a.width;
  shaped_h = a.height;
  // On a display with a scale factor of 2, an area of 200 by 100 gets an image of 400 by 200
  // pixels. The device scale set on it lets the surface draw in the same coordinates as before.
  const int factor = std::max(1, gtk_widget_get_scale_factor(area));
  if (painted) cairo_surface_destroy(painted);
  painted = nullptr;
  cairo_region_t* region = nullptr;
  // GTK gives a widget a size of 1 by 1 before it is laid out. That counts as drawing nothing: no
  // picture and an empty shape.
  if (a.width > 1 && a.height > 1) {
    painted = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, a.width * factor, a.height * factor);
    cairo_surface_set_device_scale(painted, factor, factor);
    cairo_t* cr = cairo_create(painted);
    surface.Draw(cr, scale);
    cairo_destroy(cr);
    cairo_surface_flush(painted);
    region = gdk_cairo_region_create_from_surface(painted);
    // The shape is set on the toplevel, so the region moves from the area's own origin to the
    // area's place in the window.
    cairo_region_translate(region, a.x, a.y);
  } else {
    region = cairo_region_create();
  }
  MarkDrawsNothing(gtk_widget_get_toplevel(area), cairo_region_is_empty(region));
  // The picture has been renewed by now, but an equal shape need not be sent again. The new region
  // is freed, since nothing else owns it.
  if (shape && cairo_region_equal(shape, region)) {
    cairo_region_destroy(region);
    return;
  }
  // Drawing where it drew nothing, the window is no longer hidden by its own empty shape; until
  // the X server says whether other windows cover it, its frames go on.
  if ((!shape || cairo_region_is_empty(shape)) && !cairo_region_is_empty(region)) obscured = false;
  if (shape) cairo_region_destroy(shape);
  // The host owns the region from here on; it is kept for the next comparison and freed in the
  // destructor or when another replaces it.
  shape = region;
  gtk_widget_shape_combine_region(gtk_widget_get_toplevel(area), shape);
  // A new shape reaches the screen with a paint, also when it was cut during one.
  gtk_widget_queue_draw(area);
}


// ---------------------------------------------------------------------------------------------
// Host

bool InitGtk() {
  static const bool ok = [] {
    // GDK picks its backend when the display is opened, so this has to come before gtk_init_check.
    // The X shapes and visibility events used here need X11.
    setenv("GDK_BACKEND", "x11", 1);
    // Unlike gtk_init, this returns FALSE without a display instead of ending the program, and
    // Attach and Window then give null. The result is kept, so later calls do not try again.
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

SystemPreferences GtkPreferences() {
  SystemPreferences p;
  GtkSettings* s = gtk_settings_get_default();
  // Without settings the defaults of SystemPreferences stand, and the portal's values are not
  // looked at.
  if (!s) return p;
  gboolean dark = FALSE, animations = TRUE;
  gchar* theme = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-enable-animations", &animations,
               "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  // One sign is enough: the setting, the theme's name or the portal. A theme called Adwaita-dark
  // counts as dark even when the setting is off.
  p.dark = dark || name.find("-dark") != std::string::npos || name.find("Dark") != std::string::npos ||
           PortalAppearance().dark;
  p.high_contrast = name.find("HighContrast") != std::string::npos || PortalAppearance().highContrast;
  p.reduced_motion = !animations;
  return p;
}

GtkHost::GtkHost(View view) : impl_(std::make_unique<Impl>(std::move(view))) {
  Impl& h = *impl_;
  h.area = GTK_WIDGET(g_object_new(CanvasType(), nullptr));
  // The host holds a reference of its own, so the area stays valid when its container lets go of
  // it, until the destructor drops it.
  g_object_ref_sink(h.area);
  reinterpret_cast<Canvas*>(h.area)->host = &h;
  gtk_widget_set_can_focus(h.area, TRUE);
  gtk_widget_add_events(h.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                    GDK_VISIBILITY_NOTIFY_MASK);
  h.im = gtk_im_multicontext_new();
  g_signal_connect(h.im, "commit", G_CALLBACK(OnCommit), &h);
  g_signal_connect(h.im, "preedit-changed", G_CALLBACK(OnPreedit), &h);
  g_signal_connect(h.area, "draw", G_CALLBACK(OnDraw), &h);
  g_signal_connect(h.area, "realize", G_CALLBACK(OnRealize), &h);
  g_signal_connect(h.area, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->Resume(); }), &h);
  g_signal_connect(h.area, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->Park(); }), &h);
  // Without a compositor the X server tells when other windows cover this one wholly: its
  // animation frames wait until part of it shows again. (With one it always says "shown".)
  g_signal_connect(h.area, "visibility-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer data) -> gboolean {
    auto* host = static_cast<Impl*>(data);
    host->obscured = e->visibility.state == GDK_VISIBILITY_FULLY_OBSCURED;
    host->Resume();
    return FALSE;
  }), &h);
  g_signal_connect(h.area, "key-press-event", G_CALLBACK(OnKeyPress), &h);
  g_signal_connect(h.area, "key-release-event", G_CALLBACK(OnKeyRelease), &h);
  g_signal_connect(h.area, "button-press-event", G_CALLBACK(OnButton), &h);
  g_signal_connect(h.area, "button-release-event", G_CALLBACK(OnButton), &h);
  g_signal_connect(h.area, "motion-notify-event", G_CALLBACK(OnMotion), &h);
  g_signal_connect(h.area, "leave-notify-event", G_CALLBACK(OnLeave), &h);
  g_signal_connect(h.area, "scroll-event", G_CALLBACK(OnScroll), &h);
  g_signal_connect(h.area, "focus-in-event", G_CALLBACK(OnFocusIn), &h);
  g_signal_connect(h.area, "focus-out-event", G_CALLBACK(OnFocusOut), &h);
  g_signal_connect(h.area, "drag-data-get", G_CALLBACK(OnDragData), &h);
  g_signal_connect(h.area, "drag-end", G_CALLBACK(OnDragEnd), &h);
  // Drops: URIs first, then text; the element under the pointer decides (drag-motion).
  GtkTargetList* drops = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(drops, 0);
  gtk_target_list_add_text_targets(drops, 0);
  // No default behaviours are asked for: the handlers below answer motion, fetch the data and
  // finish the drop themselves, because whether a drop is taken depends on the element under the
  // pointer.
  gtk_drag_dest_set(h.area, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_set_target_list(h.area, drops);
  gtk_target_list_unref(drops);
  g_signal_connect(h.area, "drag-motion", G_CALLBACK(OnDragMotion), &h);
  g_signal_connect(h.area, "drag-leave", G_CALLBACK(OnDragLeave), &h);
  g_signal_connect(h.area, "drag-drop", G_CALLBACK(OnDragDrop), &h);
  g_signal_connect(h.area, "drag-data-received", G_CALLBACK(OnDragReceived), &h);
  if (GtkSettings* s = gtk_settings_get_default()) {
    for (const char* prop : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name",
                             "notify::gtk-enable-animations", "notify::gtk-xft-dpi"}) {
      g_signal_connect(s, prop, G_CALLBACK(OnSettings), &h);
    }
  }
  // Sets the scale as well, which Window needs for its default size before the first frame is
  // built.
  h.ApplyPreferences();
  // Entered before the watch is started, so that an answer from the portal finds this host in the
  // list.
  Hosts().push_back(&h);
  WatchPortal();
}

void GtkHost::Impl::Watch(GtkWidget* top) {
  // The test for the same window keeps the handlers from being connected twice.
  if (!top || !GTK_IS_WINDOW(top) || watched == top) return;
  watched = top;
  // GTK sets watched to null when the window is destroyed, which may happen before the host goes.
  // The destructor then knows that there is nothing left to disconnect.
  g_object_add_weak_pointer(G_OBJECT(watched), reinterpret_cast<gpointer*>(&watched));
  auto resume = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
    static_cast<Impl*>(data)->Resume();
    return FALSE;
  };
  // Connected to run after GTK's own handling, so that Resume sees the window's state as already
  // updated.
  g_signal_connect_after(top, "map-event", G_CALLBACK(resume), this);
  g_signal_connect_after(top, "window-state-event", G_CALLBACK(resume), this);
}

std::unique_ptr<GtkHost> GtkHost::Attach(void* container, View view) {
  if (!InitGtk() || !container) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(view)));
  GtkWidget* parent = GTK_WIDGET(container);
  gtk_container_add(GTK_CONTAINER(parent), host->impl_->area);
  // If the container is not in a window yet, this is its topmost widget. Watch ignores that, and
  // OnButton tests the type before it moves the window.
  host->impl_->window = gtk_widget_get_toplevel(parent);
  host->impl_->Watch(host->impl_->window);
  gtk_widget_show(host->impl_->area);
  host->Redraw();
  return host;
}

std::unique_ptr<GtkHost> GtkHost::Window(const std::string& title, int width, int height, View view) {
  if (!InitGtk()) return nullptr;
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(view)));
  Impl& h = *host->impl_;
  h.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Makes the destructor destroy the window. An attached host only takes its area out of the
  // container, which belongs to the caller.
  h.own_window = true;
  gtk_window_set_title(GTK_WINDOW(h.window), title.c_str());
  // Width and height are given in surface units: 400 at a scale of 1.5 opens 600 pixels wide.
  gtk_window_set_default_size(GTK_WINDOW(h.window), static_cast<int>(width * h.scale), static_cast<int>(height * h.scale));
  gtk_container_add(GTK_CONTAINER(h.window), h.area);
  h.Watch(h.window);
  gtk_widget_show_all(h.window);
  gtk_widget_grab_focus(h.area);
  host->Redraw();
  return host;
}

GtkHost::~GtkHost() {
  Impl& h = *impl_;
  // Set first, so that nothing in the teardown below can schedule another idle through Schedule.
  h.alive = false;
  Hosts().erase(std::remove(Hosts().begin(), Hosts().end(), &h), Hosts().end());
  // The idle, the timer and the tick hold a bare pointer to the Impl, so they must be gone before
  // it is freed.
  if (h.idle) g_source_remove(h.idle);
  if (h.timer) g_source_remove(h.timer);
  if (h.tick) gtk_widget_remove_tick_callback(h.area, h.tick);
  if (h.watched) {
    g_signal_handlers_disconnect_by_data(h.watched, &h);
    g_object_remove_weak_pointer(G_OBJECT(h.watched), reinterpret_cast<gpointer*>(&h.watched));
  }
  // The settings object outlives the host, so its handlers have to be taken off by hand.
  if (GtkSettings* s = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(s, &h);
  for (auto& [id, obj] : h.objects) {
    // Assistive technologies may still hold these objects after the host's reference is dropped.
    // With a null host they no longer point at freed memory.
    reinterpret_cast<Element11y*>(obj)->host = nullptr;
    g_object_unref(obj);
  }
  if (h.announcer) g_object_unref(h.announcer);
  if (h.shape) cairo_region_destroy(h.shape);
  if (h.painted) cairo_surface_destroy(h.painted);
  // Done before the area is taken out of its window, since the unmap this causes would otherwise
  // call Park on a host being torn down.
  g_signal_handlers_disconnect_by_data(h.area, &h);
  reinterpret_cast<Canvas*>(h.area)->host = nullptr;
  gtk_im_context_set_client_window(h.im, nullptr);
  g_object_unref(h.im);
  if (h.own_window) {
    // This destroys the area along with the window, yet its memory stays until the host's own
    // reference is dropped on the last line.
    gtk_widget_destroy(h.window);
  } else if (GtkWidget* parent = gtk_widget_get_parent(h.area)) {
    gtk_container_remove(GTK_CONTAINER(parent), h.area);
  }
  g_object_unref(h.area);
}

Surface& GtkHost::Surface() { return impl_->surface; }
void* GtkHost::Widget() const { return impl_->area; }
void* GtkHost::Window() const { return impl_->window; }
float GtkHost::Scale() const { return impl_->scale; }
std::uint64_t GtkHost::Frames() const { return impl_->frames; }
bool GtkHost::Building() const { return impl_->building; }
std::uint64_t GtkHost::Draws() const { return impl_->draws; }
void GtkHost::Redraw() { impl_->Redraw(true); }
void GtkHost::Refresh() { impl_->Redraw(); }
const std::vector<Rect>& GtkHost::LastPaint() const { return impl_->last_paint; }
// A parked host can answer false although its surface still wants a frame: it waits for the window
// to show, not for a source.
bool GtkHost::FramePending() const { return impl_->idle || impl_->timer || impl_->tick; }
void* GtkHost::Accessible(std::uint64_t id) const { return impl_->ObjectOf(id); }
void GtkHost::ShapeByAlpha() {
  Impl& h = *impl_;
  // Shaping is never switched off again, and a second call must not connect the size handler
  // twice.
  if (h.shaped) return;
  h.shaped = true;
  h.surface.SetCutToShape(true);
  // A shape made for another size would hide what the new size shows: build again.
  g_signal_connect(h.area, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, gpointer data) {
                     auto* host = static_cast<Impl*>(data);
                     // Allocations come also without a change in size; those that fit the present
                     // shape cost no frame.
                     if (a->width == host->shaped_w && a->height == host->shaped_h) return;
                     host->Redraw();
                   }),
                   &h);
  Redraw();
}

}  // namespace tovami::platform::ui
