/*
 * Drives a real GTK window on a virtual X display and checks what it shows. StartDesktop has to
 * succeed before anything else here touches GTK or X; Open calls it itself. GTK handles events
 * only while its main loop is turned, so waits and pointer input both turn it. A picture test
 * typically opens a window, lets it settle, takes a screenshot and hands that to CheckGolden,
 * which compares it with a stored PNG or writes a new one.
 */
#include "platform/ui/testing/test_window.h"

#include <gtk/gtk.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/ui/gtk_host.h"
#include "testsupport/wait.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tovami::platform::ui::testing {

namespace {

// This is GDK's own connection, so a sync on it also covers the requests GTK has queued. It needs
// a default display, which exists only after StartDesktop has succeeded.
Display* Xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}  // namespace

// The static result means the desktop is started once, by the first caller. Later calls return the
// same answer, and a failed start isn't tried again.
bool StartDesktop() {
  static const bool ok = [] {
    // Xlib wants this before any other call to it in the process, so it comes ahead of the desktop
    // and GTK.
    XInitThreads();
    // Lives for the whole process: GTK stays connected to its display and bus once started.
    static std::unique_ptr<desktop::testing::VirtualDesktop> desktop = desktop::testing::VirtualDesktop::Start(false);
    if (!desktop) return false;
    if (!InitGtk()) {
      std::fprintf(stderr, "GTK cannot open the test display\n");
      return false;
    }
    return true;
  }();
  return ok;
}

// The settings belong to the process, not to one window, so they carry over to windows opened
// later until set again. GTK asks whether animations are enabled, hence the inverted
// reduced_motion. Without a default screen there are no settings and the call does nothing.
void SetSystemPreferences(bool dark, bool reduced_motion) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, "gtk-enable-animations",
               reduced_motion ? FALSE : TRUE, nullptr);
}

bool PumpUntil(const std::function<bool()>& done, double seconds) {
  return testsupport::PumpUntil(
      done,
      [] {
        // A short timer keeps the wait from blocking when nothing else happens.
        g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        // TRUE lets the iteration sleep until some source is ready. The one-shot timer bounds that
        // sleep to about 5 ms, after which done can be asked again.
        g_main_context_iteration(nullptr, TRUE);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
}

struct TestWindow::Impl {
  std::unique_ptr<GtkHost> host;
};

// Returns nullptr if the desktop can't start. The window needn't be on screen when this returns:
// mapping and drawing happen as the main loop turns, so call Settle or Exposed before reading
// pixels or aiming the pointer.
std::unique_ptr<TestWindow> TestWindow::Open(const std::string& title, int x, int y, int width, int height, View view) {
  if (!StartDesktop()) return nullptr;
  std::unique_ptr<TestWindow> w(new TestWindow);
  w->impl_ = std::make_unique<Impl>();
  w->impl_->host = GtkHost::Window(title, width, height, std::move(view));
  auto* win = static_cast<GtkWindow*>(w->impl_->host->Window());
  gtk_window_set_resizable(win, FALSE);
  gtk_window_move(win, x, y);
  return w;
}

// Defined here because destroying impl_ needs the complete Impl, which only this file has.
TestWindow::~TestWindow() = default;

Surface& TestWindow::Surface() { return impl_->host->Surface(); }
GtkHost& TestWindow::Host() { return *impl_->host; }

// Waits in two stages, each with its own time limit: first for a mapped window that has drawn,
// then for a picture at rest. A view that keeps wanting frames, such as one with a running loop,
// never settles.
bool TestWindow::Settle() {
  GtkHost& host = *impl_->host;
  auto* win = static_cast<GtkWidget*>(host.Window());
  if (!PumpUntil([&] { return gtk_widget_get_mapped(win) && host.Frames() > 0 && host.Draws() > 0; })) return false;
  // The same picture twice in a row, with no frame wanted, is what the window shows.
  RgbaImage last;
  return PumpUntil([&] {
    if (host.Surface().FrameWanted()) return false;
    RgbaImage now = Screenshot();
    // The width test keeps a failed, empty screenshot from matching the empty last. The first look
    // therefore can't succeed, and at least two real pictures are needed.
    const bool same = now.width > 0 && now.width == last.width && now.height == last.height && now.pixels == last.pixels;
    last = std::move(now);
    if (!same) {
      // Let whatever is pending reach the server before the next look.
      for (int i = 0; i < 4; ++i) g_main_context_iteration(nullptr, FALSE);
    }
    return same;
  });
}

// Unlike Settle this doesn't ask for the picture to be at rest, so it also works for a window that
// animates without end.
bool TestWindow::Exposed() {
  GtkHost& host = *impl_->host;
  auto* win = static_cast<GtkWidget*>(host.Window());
  if (!PumpUntil([&] { return gtk_widget_get_mapped(win) && host.Draws() > 0; })) return false;
  // The exposure is queued by now; its events go before the paint asked for here, which covers
  // the whole window and so takes the exposure in.
  XSync(Xdisplay(), False);
  // Read before Redraw, so that only a draw made after the sync can end the wait.
  const std::uint64_t drawn = host.Draws();
  host.Redraw();
  return PumpUntil([&] { return host.Draws() > drawn; });
}

// Lists each object before its children, with its depth, so the flat list still shows the tree:
// entries that follow with a greater depth are its descendants. The window itself is at depth 0.
std::vector<TestWindow::Accessible> TestWindow::Accessibles() {
  std::vector<Accessible> out;
  const std::function<void(AtkObject*, int)> walk = [&](AtkObject* object, int depth) {
    // The depth limit ends the walk even if the accessibility tree should lead back into itself.
    if (!object || depth > 64) return;
    const char* name = atk_object_get_name(object);
    Accessible a{depth, atk_role_get_name(atk_object_get_role(object)), name ? name : ""};
    if (ATK_IS_COMPONENT(object))
      atk_component_get_extents(ATK_COMPONENT(object), &a.x, &a.y, &a.w, &a.h, ATK_XY_SCREEN);
    out.push_back(std::move(a));
    const gint n = atk_object_get_n_accessible_children(object);
    for (gint i = 0; i < n; ++i) {
      // The call hands over a reference, which must be released after the walk. The child can be
      // null, which both walk and the release allow for.
      AtkObject* child = atk_object_ref_accessible_child(object, i);
      walk(child, depth + 1);
      if (child) g_object_unref(child);
    }
  };
  walk(gtk_widget_get_accessible(static_cast<GtkWidget*>(impl_->host->Window())), 0);
  return out;
}

// Reads the drawing area's pixels back from the X server, so the result is what was displayed and
// not what was meant to be drawn. An unmapped window or an empty area gives an image of width 0.
// The rectangle must lie within the screen, or the X request fails with an error.
RgbaImage TestWindow::Screenshot() {
  GtkHost& host = *impl_->host;
  auto* area = static_cast<GtkWidget*>(host.Widget());
  auto* win = static_cast<GtkWidget*>(host.Window());
  RgbaImage out;
  GdkWindow* gw = gtk_widget_get_window(win);
  if (!gw || !gtk_widget_get_mapped(win)) return out;
  gdk_display_flush(gdk_display_get_default());
  Display* dpy = Xdisplay();
  // Waits until the server has carried out the drawing sent so far; a flush alone only sends it.
  XSync(dpy, False);
  int ax = 0, ay = 0;
  gtk_widget_translate_coordinates(area, win, 0, 0, &ax, &ay);
  const int w = gtk_widget_get_allocated_width(area), h = gtk_widget_get_allocated_height(area);
  if (w <= 0 || h <= 0) return out;
  XImage* img = XGetImage(dpy, GDK_WINDOW_XID(gw), ax, ay, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return out;
  // Scales a channel of any depth to 0..255. With the mask 0xF800 the shift is 11 and max is 31,
  // so a field of 16 becomes 16 * 255 / 31 = 131. An 8-bit field comes out unchanged. A zero mask
  // must return early, as the search for its lowest bit would never end.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* d = &out.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
      d[0] = channel(p, img->red_mask);
      d[1] = channel(p, img->green_mask);
      d[2] = channel(p, img->blue_mask);
      // The screen's picture has no alpha to keep, so each pixel is opaque, and goldens made from
      // screenshots are too.
      d[3] = 255;
    }
  }
  XDestroyImage(img);
  return out;
}

// Turns a point of the surface into root window pixels, the form PointerTo takes. With the area's
// corner at (100, 50) and a scale of 2, the point (10, 20) becomes (120, 90). Until the area has a
// GdkWindow the origin counts as (0, 0), so call this only on a window that is up.
Point TestWindow::ScreenPoint(Point p) const {
  GtkHost& host = *impl_->host;
  auto* area = static_cast<GtkWidget*>(host.Widget());
  GdkWindow* gw = gtk_widget_get_window(area);
  int ox = 0, oy = 0;
  if (gw) gdk_window_get_origin(gw, &ox, &oy);
  int ax = 0, ay = 0;
  // A widget without a window of its own sits at its allocation inside its parent's.
  if (!gtk_widget_get_has_window(area)) {
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    ax = a.x;
    ay = a.y;
  }
  const float s = host.Scale();
  return {static_cast<float>(ox + ax) + p.x * s, static_cast<float>(oy + ay) + p.y * s};
}

// Moves in a straight line from where the server says the pointer is. From x = 100 to 160 in 3
// steps it visits 120, 140 and 160. Fewer than one step counts as one, and fractions of a pixel
// are cut off.
void PointerTo(Point screen, int steps) {
  Display* dpy = Xdisplay();
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    const int x = rx + static_cast<int>((screen.x - static_cast<float>(rx)) * static_cast<float>(i) / static_cast<float>(steps));
    const int y = ry + static_cast<int>((screen.y - static_cast<float>(ry)) * static_cast<float>(i) / static_cast<float>(steps));
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    // Each motion is handled before the next, so a drag sees every step.
    for (int k = 0; k < 3; ++k) g_main_context_iteration(nullptr, FALSE);
  }
}

// Acts wherever the pointer is, so move it first. The button stays held in the server until a call
// with false, and that state outlasts the window.
void PointerButton(bool down) {
  Display* dpy = Xdisplay();
  XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime);
  XSync(dpy, False);
  for (int k = 0; k < 3; ++k) g_main_context_iteration(nullptr, FALSE);
}

// Pictures of different size aren't compared pixel by pixel: changed becomes the larger area, so
// 10 by 10 against 20 by 10 gives 200. Otherwise a pixel counts once, by its worst channel, and
// only above the tolerance: with a tolerance of 2 a difference of 2 passes. The worst field also
// records differences within the tolerance.
Difference Compare(const RgbaImage& a, const RgbaImage& b, int tolerance) {
  Difference d;
  if (a.width != b.width || a.height != b.height) {
    d.same_size = false;
    d.changed = std::max(a.width * a.height, b.width * b.height);
    return d;
  }
  for (std::size_t i = 0; i + 3 < a.pixels.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])));
    d.worst = std::max(d.worst, worst);
    if (worst > tolerance) ++d.changed;
  }
  return d;
}

// Returns nullptr on success. The file is truncated on opening, so a failure later on leaves it
// incomplete. An image without width or height is refused by libpng and ends as an encoding error.
support::Err WritePng(const RgbaImage& image, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::NewError("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // An error in any libpng call below jumps back here with a nonzero value, so this one branch
  // cleans up for all of them. f, png and info must not be reassigned after this point, or their
  // values would be unreliable after the jump.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return support::NewError("cannot encode " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, &image.pixels[std::size_t(y) * std::size_t(image.width) * 4]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes the last buffered bytes, so a full disk may show up only here.
  return std::fclose(f) == 0 ? nullptr : support::NewError("cannot write " + path);
}

// An empty string means a match; anything else is the message to report. With the variable set to
// exactly 1 the shot replaces the golden and passes without any comparison.
std::string CheckGolden(const RgbaImage& shot, const std::string& path, int tolerance, double budget) {
  const char* write = std::getenv("TOVAMI_WRITE_GOLDENS");
  if (write && std::string(write) == "1") {
    if (auto err = WritePng(shot, path)) return err->Message();
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto golden = DecodeImage(bytes);
  // Keeps only the file's stem, so the picture goes to the working directory and not beside the
  // golden: a/menu.png gives menu.actual.png. Goldens with the same stem in different directories
  // share that name, and the later failure overwrites the earlier.
  const std::string actual = std::filesystem::path(path).stem().string() + ".actual.png";
  if (!golden) {
    (void)WritePng(shot, actual);
    return "no golden at " + path + " (TOVAMI_WRITE_GOLDENS=1 writes it)";
  }
  const Difference d = Compare(shot, *golden, tolerance);
  // The budget is a share of the shot's pixels: 0.001 of 200 by 100 allows 20 changed pixels, and
  // 21 fail. A difference in size fails whatever the budget.
  const double allowed = budget * double(shot.width) * double(shot.height);
  if (d.same_size && double(d.changed) <= allowed) return "";
  (void)WritePng(shot, actual);
  std::ostringstream msg;
  msg << path << ": " << d.changed << " pixels differ by more than " << tolerance << " (budget " << allowed
      << ", worst " << d.worst << ")" << (d.same_size ? "" : ", sizes differ") << "; this build's picture is "
      << std::filesystem::absolute(actual).string();
  return msg.str();
}

}  // namespace tovami::platform::ui::testing
