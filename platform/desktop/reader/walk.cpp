#include "platform/desktop/reader/walk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace tovami::platform::desktop::reader {
namespace {

void Drop(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

struct WindowFacts {
  std::uint32_t pid = 0;
  std::string title;
};

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

WindowFacts FactsOf(std::uint64_t window) {
  WindowFacts f;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return f;
  XSetErrorHandler(IgnoreErrors);
  auto property = [&](const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, Window(window), XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format,
                           &n, &after, &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      if (format == 32 && n >= 1) out = std::to_string(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return out;
  };
  const std::string pid = property("_NET_WM_PID", XA_CARDINAL);
  if (!pid.empty()) f.pid = std::uint32_t(std::stoul(pid));
  f.title = property("_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  if (f.title.empty()) f.title = property("WM_NAME", XA_STRING);
  XCloseDisplay(d);
  return f;
}

std::string NameOf(AtspiAccessible* a) {
  GError* err = nullptr;
  gchar* name = atspi_accessible_get_name(a, &err);
  Drop(err);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

bool HasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  if (!states) return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

// GTK 4 (at least to 4.8) never sets the showing state below the frame; there the visible
// state is all there is to go by.
bool ShowingIsReported(AtspiAccessible* node) {
  GError* err = nullptr;
  AtspiAccessible* app = atspi_accessible_get_application(node, &err);
  Drop(err);
  if (!app) return true;
  gchar* name = atspi_accessible_get_toolkit_name(app, &err);
  Drop(err);
  gchar* version = atspi_accessible_get_toolkit_version(app, &err);
  Drop(err);
  g_object_unref(app);
  const bool gtk4 = name && version && std::string(name) == "GTK" && std::string(version).rfind("4.", 0) == 0;
  g_free(name);
  g_free(version);
  return !gtk4;
}

struct Walk {
  bool showing_reported = true;
  std::vector<std::string> lines;
  std::size_t units = 0;
  int nodes = 0;
  std::string failure;

  // False ends the whole walk.
  bool Visit(AtspiAccessible* node, int depth) {
    if (depth > kMaxDepth || ++nodes > kMaxNodes) {
      failure = "Traversal limit";
      return false;
    }
    GError* err = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &err);
    Drop(err);
    // A password field's text is never read, whatever the toolkit would hand out.
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return true;
    if (depth > 0 && !HasState(node, showing_reported ? ATSPI_STATE_SHOWING : ATSPI_STATE_VISIBLE)) return true;
    std::string text;
    if (AtspiText* iface = atspi_accessible_get_text_iface(node)) {
      // One unit more than the limit is enough to know the limit was passed; GTK 4 refuses an
      // end past the text, so the end is the count when that is less.
      gint end = atspi_text_get_character_count(iface, &err);
      Drop(err);
      if (end < 0 || end > gint(kMaxUnits + 1)) end = gint(kMaxUnits + 1);
      gchar* t = end > 0 ? atspi_text_get_text(iface, 0, end, &err) : nullptr;
      Drop(err);
      if (t) text = t;
      g_free(t);
      g_object_unref(iface);
    } else if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC) {
      text = NameOf(node);
    }
    if (!text.empty()) {
      units += Utf16Units(text);
      if (units > kMaxUnits) {
        failure = "Text limit";
        return false;
      }
      lines.push_back(std::move(text));
      return true;
    }
    const gint n = atspi_accessible_get_child_count(node, &err);
    Drop(err);
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
      Drop(err);
      if (!child) continue;
      const bool go_on = Visit(child, depth + 1);
      g_object_unref(child);
      if (!go_on) return false;
    }
    return true;
  }
};

}  // namespace

std::size_t Utf16Units(const std::string& utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (c >= 0xF0) ++units;           // outside the basic plane: a surrogate pair
  }
  return units;
}

AtspiAccessible* FrameOf(std::uint64_t window) {
  const WindowFacts facts = FactsOf(window);
  if (facts.pid == 0) return nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  GError* err = nullptr;
  AtspiAccessible* app = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &err);
  Drop(err);
  for (gint i = 0; i < apps && !app; ++i) {
    AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, &err);
    Drop(err);
    if (!a) continue;
    if (atspi_accessible_get_process_id(a, &err) == facts.pid && !err) {
      app = a;
    } else {
      g_object_unref(a);
    }
    Drop(err);
  }
  g_object_unref(desktop);
  if (!app) return nullptr;
  std::vector<AtspiAccessible*> frames;
  const gint n = atspi_accessible_get_child_count(app, &err);
  Drop(err);
  for (gint i = 0; i < n; ++i)
    if (AtspiAccessible* f = atspi_accessible_get_child_at_index(app, i, &err)) frames.push_back(f);
  Drop(err);
  g_object_unref(app);
  AtspiAccessible* chosen = nullptr;
  for (auto* f : frames)
    if (!chosen && !facts.title.empty() && NameOf(f) == facts.title) chosen = f;
  for (auto* f : frames)
    if (!chosen && HasState(f, ATSPI_STATE_ACTIVE)) chosen = f;
  if (!chosen && frames.size() == 1) chosen = frames[0];
  for (auto* f : frames)
    if (f != chosen) g_object_unref(f);
  return chosen;
}

support::Result<std::string> VisibleText(AtspiAccessible* frame) {
  Walk walk;
  walk.showing_reported = ShowingIsReported(frame);
  if (!walk.Visit(frame, 0)) return support::Fail(support::NewError(walk.failure));
  if (walk.lines.empty()) return support::Fail(support::NewError("Visible text unavailable"));
  std::string out;
  for (std::size_t i = 0; i < walk.lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += walk.lines[i];
  }
  return out;
}

}  // namespace tovami::platform::desktop::reader
