/*
 * Mirrors the text service's popups as X11 windows over one xcb connection. open picks the screen
 * and decides between 32-bit blended windows and opaque ones cut to shape; create and draw follow
 * that choice. show and follow both go through update, which compares the bridge's list with
 * windows_, keyed by the service's own window id, and sends only what differs. Frames are fetched
 * again only when their serial changes. drain carries clicks the other way, from the X server to
 * the bridge. Apart from open, the public calls do nothing useful until a connection exists.
 */
#include "popup_windows.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tovami::platform::fcitx5 {

namespace {

// xcb hands out replies and events as malloc'd blocks that the caller must release with free, so
// unique_ptr needs this deleter instead of delete.
template <typename T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Freed<T>>;

}  // namespace

PopupWindows::~PopupWindows() { close(); }

// Windows and colormap are released while the connection still stands. Clearing windows_ matters
// as much: its ids belong to this connection, and after a reconnect every popup must be created
// and drawn anew.
void PopupWindows::close() {
  if (!c_) return;
  for (auto& [id, w] : windows_) xcb_destroy_window(c_, w.id);
  if (colormap_) xcb_free_colormap(c_, colormap_);
  colormap_ = argbVisual_ = 0;
  xcb_flush(c_);
  xcb_disconnect(c_);
  c_ = nullptr;
  windows_.clear();
}

bool PopupWindows::open(const std::string& display, std::string& error) {
  // A connection is kept only for the same display name and while it has no error; otherwise close
  // drops it with all its windows.
  if (c_ && display == display_ && !xcb_connection_has_error(c_)) return true;
  close();
  int number = 0;
  // number receives the screen named in the display string: ":0.1" gives 1.
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and that
  // object still needs disconnecting.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    error = "cannot connect to the X display " + (display.empty() ? std::string("$DISPLAY") : display);
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    error = "the X display " + display + " has no such screen";
    return false;
  }
  // The frames are 32-bit pixels; the screen's own depth must store them as such.
  bool fits = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == it.data->root_depth && f.data->bits_per_pixel == 32) fits = true;
  if (!fits || it.data->root_depth < 24) {
    xcb_disconnect(c);
    error = "the X display " + display + " has no 24-bit colour screen";
    return false;
  }
  // Members are set only after every check has passed; until here a failure leaves c_ null, as
  // close left it.
  c_ = c;
  display_ = display;
  root_ = it.data->root;
  visual_ = it.data->root_visual;
  depth_ = it.data->root_depth;
  // Frames are sent as 32-bit words, so draw reverses their bytes for a server that wants the most
  // significant byte first.
  swap_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c_, &xcb_shape_id);
  shape_ = shape && shape->present;
  argbVisual_ = colormap_ = 0;
  workArea_ = atom("_NET_WORKAREA");
  // A compositing manager owns the selection of its screen, _NET_WM_CM_S0 for screen 0. Without an
  // owner nothing would blend the alpha, so the opaque path is used.
  std::string manager = "_NET_WM_CM_S" + std::to_string(number);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom(manager.c_str())), nullptr));
  bool argbFits = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == 32 && f.data->bits_per_pixel == 32) argbFits = true;
  if (owner && owner->owner != XCB_WINDOW_NONE && argbFits) {
    for (auto d = xcb_screen_allowed_depths_iterator(it.data); d.rem && !argbVisual_; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      // Only a visual with red, green and blue in these places matches the frame's pixel layout,
      // so that draw can send the words without rearranging channels.
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
            v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF) {
          argbVisual_ = v.data->visual_id;
          break;
        }
    }
    if (argbVisual_) {
      // A window whose visual differs from the root's cannot inherit the root's colormap; the
      // server would refuse to create it.
      colormap_ = xcb_generate_id(c_);
      xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, argbVisual_);
    }
  }
  return true;
}

// Waits for the server's answer. The 0 asks it to create the name when it is not known yet, so
// XCB_ATOM_NONE comes back only when there is no reply.
std::uint32_t PopupWindows::atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

bool PopupWindows::workArea(Rect& area) {
  if (!c_) return false;
  Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (!root) return false;
  area = Rect{0, 0, root->width, root->height};
  // The desktop's work area leaves out panels; only one inside the screen is taken.
  Reply<xcb_get_property_reply_t> work(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, workArea_, XCB_ATOM_CARDINAL, 0, 4), nullptr));
  // Four 32-bit values, 16 bytes: x, y, width, height. On a 1920x1080 screen with a 32-pixel top
  // panel they are 0, 32, 1920, 1048, and 32 + 1048 = 1080 still fits.
  if (work && work->format == 32 && xcb_get_property_value_length(work.get()) >= 16) {
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(work.get()));
    if (v[2] > 0 && v[3] > 0 && v[0] + v[2] <= root->width && v[1] + v[3] <= root->height)
      area = Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }
  return true;
}

// Makes the window 1x1 and unmapped; update gives it its place, size and picture before mapping
// it.
std::uint32_t PopupWindows::create(const std::string& kind, bool& argb) {
  std::uint32_t id = xcb_generate_id(c_);
  // Override-redirect: no window manager frames, moves or focuses it, as a popup at the caret.
  const std::uint32_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
  argb = argbVisual_ != 0;
  if (argb) {
    // X reads the values in the order of the mask bits, lowest first, not in the order the flags
    // are written. The border pixel must be given here, because the default border is copied from
    // a parent of another depth.
    const std::uint32_t values[] = {0, 0, 1, 1, events, colormap_};
    xcb_create_window(c_, 32, id, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, argbVisual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER |
                          XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                      values);
  } else {
    const std::uint32_t values[] = {0, 1, 1, events};
    xcb_create_window(c_, depth_, id, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK, values);
  }
  std::string name = "Tovami";
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(name.size()), name.data());
  // The service's window class names the instance, so a compositor or a test can tell them apart.
  std::string wmClass = kind + '\0' + "Tovami" + '\0';
  // WM_CLASS holds two strings, each with its own ending zero, and the length counts both zeros:
  // "Tovami.NativeCandidates" gives 23 + 1 + 6 + 1 = 31.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
  std::uint32_t type = atom(kind == "Tovami.NativeCandidates" ? "_NET_WM_WINDOW_TYPE_POPUP_MENU"
                                                              : "_NET_WM_WINDOW_TYPE_TOOLTIP");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
  // Never the input focus: keys stay with the application whose caret the popup follows.
  const std::uint32_t hints[9] = {1 /* InputHint */, 0 /* input */};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  return id;
}

void PopupWindows::draw(Window& w, const std::vector<std::uint32_t>& pixels, int width, int height) {
  // A 32-bit window takes the premultiplied frame as it is; an opaque one shows each pixel the
  // shape keeps in its own colour at full strength.
  std::vector<std::uint32_t> rows(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    std::uint32_t p = pixels[i];
    std::uint32_t a = p >> 24;
    // Undoes the premultiplication: 0x80400000 has alpha 128 and red 64, and 64 * 255 / 128 gives
    // 127. The cap stops a channel larger than its alpha from spilling into the next one; alpha 0
    // is kept out, as it would divide by zero.
    if (!w.argb && a && a < 0xFF) {
      auto channel = [&](int shift) { return std::min<std::uint32_t>(0xFF, ((p >> shift) & 0xFF) * 0xFF / a) << shift; };
      p = channel(16) | channel(8) | channel(0);
    } else if (!w.argb) {
      p &= 0xFFFFFF;
    }
    rows[i] = swap_ ? __builtin_bswap32(p) : p;
  }
  std::uint8_t depth = w.argb ? 32 : depth_;
  xcb_pixmap_t pixmap = xcb_generate_id(c_);
  xcb_create_pixmap(c_, depth, pixmap, w.id, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, pixmap, 0, nullptr);
  // One request holds at most the server's maximum length: the rows go in strips.
  std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
  std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  int strip = static_cast<int>(std::max<std::size_t>(1, (limit > 64 ? limit - 64 : 0) / rowBytes));
  for (int y = 0; y < height; y += strip) {
    int n = std::min(strip, height - y);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0, depth,
                  static_cast<std::uint32_t>(rowBytes * static_cast<std::size_t>(n)),
                  reinterpret_cast<const std::uint8_t*>(rows.data() + static_cast<std::size_t>(y) * width));
  }
  xcb_free_gc(c_, gc);
  // The server keeps the background and repaints it itself on every exposure.
  xcb_change_window_attributes(c_, w.id, XCB_CW_BACK_PIXMAP, &pixmap);
  // Only the id is given up; the server keeps the picture for as long as the window uses it as
  // background.
  xcb_free_pixmap(c_, pixmap);
  // Zero width and height reach to the window's edges. This paints the new background now instead
  // of at the next exposure.
  xcb_clear_area(c_, 0, w.id, 0, 0, 0, 0);
  if (!shape_ || w.argb) return;
  // The rounded corners: only pixels at least half covered belong to the window.
  std::vector<xcb_rectangle_t> shape;
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * width;
    // Collects runs of kept pixels: alphas 00 90 FF 40 give one rectangle at x 1, 2 wide and 1
    // high. A row with none adds nothing.
    for (int x = 0; x < width;) {
      while (x < width && (row[x] >> 24) < 0x80) ++x;
      int start = x;
      while (x < width && (row[x] >> 24) >= 0x80) ++x;
      if (x > start)
        shape.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(x - start), 1});
    }
  }
  // Replaces the earlier shape. The banded order promised to the server holds because the loops go
  // row by row and left to right without overlap.
  xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, w.id, 0, 0,
                       static_cast<std::uint32_t>(shape.size()), shape.data());
}

void PopupWindows::show(Bridge& bridge) { update(bridge, true); }

void PopupWindows::follow(Bridge& bridge) { update(bridge, false); }

// First hides or destroys what is no longer shown, then brings each shown popup up to date. A
// window that is hidden but still exists in the service keeps its X window, picture and serial, so
// it can return without being redrawn.
void PopupWindows::update(Bridge& bridge, bool mapNew) {
  if (!c_) return;
  std::vector<Popup> shown = bridge.popups();
  for (auto it = windows_.begin(); it != windows_.end();) {
    bool still = std::any_of(shown.begin(), shown.end(), [&](const Popup& p) { return p.id == it->first; });
    if (!still && it->second.mapped) {
      xcb_unmap_window(c_, it->second.id);
      it->second.mapped = false;
    }
    // A window the service destroyed is gone for good.
    if (!still && !bridge.exists(it->first)) {
      xcb_destroy_window(c_, it->second.id);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::uint32_t> pixels;
  for (const Popup& p : shown) {
    // X refuses windows without width or height.
    if (p.rect.width <= 0 || p.rect.height <= 0) continue;
    // Following the caret only moves what is on screen; a window comes up on the tick or an event.
    if (!mapNew) {
      auto known = windows_.find(p.id);
      if (known == windows_.end() || !known->second.mapped || known->second.kind != p.kind) continue;
    }
    Window& w = windows_[p.id];
    // Another of the service's windows where one was destroyed gets a window of its own kind.
    if (w.id && w.kind != p.kind) {
      xcb_destroy_window(c_, w.id);
      // The reset also clears serial and mapped, so the new window is drawn and mapped like a
      // first one.
      w = Window{};
    }
    if (!w.id) {
      w.kind = p.kind;
      w.id = create(p.kind, w.argb);
    }
    int width = 0, height = 0;
    if (w.serial != p.serial) {
      // The frame is checked before anything is sent, so a window is not resized without its
      // picture. Skipping leaves w.serial as it was, and the next update asks again.
      if (!bridge.frame(p.id, pixels, width, height)) continue;
      // The frame is drawn at the size the service placed it; one of another size waits for its own.
      if (width != p.rect.width || height != p.rect.height) continue;
    }
    bool moved = w.rect.x != p.rect.x || w.rect.y != p.rect.y || w.rect.width != p.rect.width ||
                 w.rect.height != p.rect.height;
    if (moved || !w.mapped) {
      // Negative positions survive the cast: -5 becomes 0xFFFFFFFB, which the server reads back as
      // -5.
      const std::uint32_t geometry[] = {static_cast<std::uint32_t>(p.rect.x), static_cast<std::uint32_t>(p.rect.y),
                                        static_cast<std::uint32_t>(p.rect.width),
                                        static_cast<std::uint32_t>(p.rect.height), XCB_STACK_MODE_ABOVE};
      xcb_configure_window(c_, w.id,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                           geometry);
      w.rect = p.rect;
    }
    if (w.serial != p.serial) {
      // Drawn after the resize, so the clear covers the new size, and before mapping, so a new
      // window first appears with its picture.
      draw(w, pixels, width, height);
      w.serial = p.serial;
    }
    if (!w.mapped) {
      xcb_map_window(c_, w.id);
      w.mapped = true;
    }
  }
  // Requests wait in xcb's buffer until they are flushed.
  xcb_flush(c_);
}

// Only unmaps: the windows stay in windows_ with their pictures for the next show.
void PopupWindows::hideAll() {
  if (!c_) return;
  for (auto& [id, w] : windows_)
    if (w.mapped) {
      xcb_unmap_window(c_, w.id);
      w.mapped = false;
    }
  xcb_flush(c_);
}

void PopupWindows::drain(Bridge& bridge) {
  if (!c_) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
    // Frees the event however this round of the loop ends, the continues included.
    Reply<xcb_generic_event_t> owned(event);
    // The top bit marks events sent by another client and is masked off to leave the type.
    if ((event->response_type & 0x7F) != XCB_BUTTON_RELEASE) continue;
    auto* release = reinterpret_cast<xcb_button_release_event_t*>(event);
    if (release->detail != 1) continue;
    // The event carries the X id while the map is keyed by the service's id, hence the search. The
    // coordinates passed on are relative to the window.
    for (auto& [id, w] : windows_)
      if (w.id == release->event && w.mapped) {
        bridge.click(id, release->event_x, release->event_y);
        break;
      }
  }
  // A server that went away leaves nothing to show on; the next show connects again.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    // The X windows ended with the connection, so only the records are dropped here.
    windows_.clear();
  }
}

}  // namespace tovami::platform::fcitx5
