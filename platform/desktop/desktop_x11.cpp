// X11 for windows, AT-SPI for elements. libatspi is not thread-safe, so every AT-SPI call runs
// on one thread of its own; X11 calls share one connection under a mutex.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

constexpr int kAccessibilityTimeoutMs = 200;
constexpr int kMaxWalk = 4000;  // elements visited looking for the focus

// Runs posted work on one thread, one item at a time.
class AtspiThread {
 public:
  AtspiThread() : thread_([this] { Loop(); }) {}
  ~AtspiThread() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(mu_);
      work_.push_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return future.get();
  }
  bool ready() const { return ready_; }

 private:
  void Loop() {
    ready_ = atspi_init() >= 0;  // 1 means already initialised, which is fine
    atspi_set_timeout(kAccessibilityTimeoutMs, kAccessibilityTimeoutMs);
    for (;;) {
      std::function<void()> item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !work_.empty(); });
        if (work_.empty()) break;
        item = std::move(work_.front());
        work_.pop_front();
      }
      // Bus signals are handled here, between calls, rather than inside one.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      item();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

AtspiThread& SharedAtspi() {
  static AtspiThread* thread = new AtspiThread();
  return *thread;
}

void Drop(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

ElementRef RefOf(AtspiAccessible* a) {
  auto* o = ATSPI_OBJECT(a);
  if (!o || !o->app || !o->app->bus_name || !o->path) return {};
  return {o->app->bus_name, o->path};
}

Element Describe(AtspiAccessible* a) {
  Element e;
  GError* err = nullptr;
  e.ref = RefOf(a);
  e.pid = atspi_accessible_get_process_id(a, &err);
  Drop(err);
  if (gchar* role = atspi_accessible_get_role_name(a, &err)) {
    e.role = role;
    g_free(role);
  }
  Drop(err);
  if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
    e.editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
  }
  if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
    e.has_text = true;
    gint count = atspi_text_get_character_count(text, &err);
    if (!err) e.char_count = count;
    Drop(err);
    if (atspi_text_get_n_selections(text, &err) > 0 && !err) {
      AtspiRange* r = atspi_text_get_selection(text, 0, &err);
      if (r && !err) {
        e.has_selection = true;
        e.selection_start = r->start_offset;
        e.selection_end = r->end_offset;
      }
      if (r) g_free(r);
    } else if (!err) {
      gint caret = atspi_text_get_caret_offset(text, &err);
      if (!err && caret >= 0) {
        e.has_selection = true;
        e.selection_start = e.selection_end = caret;
      }
    }
    Drop(err);
    g_object_unref(text);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) {
    e.has_editable_text = true;
    g_object_unref(et);
  }
  if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
    e.has_value = true;
    g_object_unref(v);
  }
  if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
    if (r && !err) e.bounds = Rect{r->x, r->y, r->x + r->width, r->y + r->height};
    if (r) g_free(r);
    Drop(err);
    g_object_unref(c);
  }
  return e;
}

// Depth first, focused state; the deepest focused element wins over a focused container.
AtspiAccessible* FindFocused(AtspiAccessible* node, int& budget) {
  if (--budget < 0) return nullptr;
  GError* err = nullptr;
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  bool focused = false, showing = true;
  if (states) {
    focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    // GTK 4 marks its widgets visible but not showing, so either state keeps a branch.
    showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) ||
              atspi_state_set_contains(states, ATSPI_STATE_VISIBLE) ||
              atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_APPLICATION;
    g_object_unref(states);
  }
  if (!showing) return nullptr;
  gint n = atspi_accessible_get_child_count(node, &err);
  Drop(err);
  for (gint i = 0; i < n && budget >= 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
    Drop(err);
    if (!child) continue;
    AtspiAccessible* hit = FindFocused(child, budget);
    if (hit) {
      if (hit != child) g_object_unref(child);
      return hit;
    }
    g_object_unref(child);
  }
  return focused ? node : nullptr;
}

// The application root of a process on the accessibility bus, caching off so states are fresh.
AtspiAccessible* AppOf(std::uint32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  GError* err = nullptr;
  AtspiAccessible* found = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, &err);
  Drop(err);
  for (gint i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    Drop(err);
    if (!app) continue;
    guint p = atspi_accessible_get_process_id(app, &err);
    Drop(err);
    if (p == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  if (found) {
    atspi_accessible_clear_cache(found);
  }
  return found;
}

// Finds an element by its bus and path under the application of that bus.
AtspiAccessible* Resolve(const ElementRef& ref, int& budget, AtspiAccessible* node) {
  if (--budget < 0) return nullptr;
  if (RefOf(node) == ref) return static_cast<AtspiAccessible*>(g_object_ref(node));
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(node, &err);
  Drop(err);
  for (gint i = 0; i < n && budget >= 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
    Drop(err);
    if (!child) continue;
    if (RefOf(child) == ref) return child;
    AtspiAccessible* hit = Resolve(ref, budget, child);
    g_object_unref(child);
    if (hit) return hit;
  }
  return nullptr;
}

class X11Desktop final : public Desktop {
 public:
  X11Desktop(Display* d) : d_(d) {
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    wm_state_ = XInternAtom(d_, "WM_STATE", False);
  }
  ~X11Desktop() override { XCloseDisplay(d_); }

  WindowId Foreground() override {
    std::lock_guard lock(mu_);
    const Window root = DefaultRootWindow(d_);
    if (auto active = WindowProperty(root, active_); active && *active != 0) return *active;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    // Up to the child of the root, then down to the client window inside a frame.
    Window w = focus;
    for (;;) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &r, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (parent == r || parent == 0) break;
      w = parent;
    }
    if (Window client = ClientOf(w, 3)) return client;
    return w;
  }

  std::uint32_t ProcessOf(WindowId window) override {
    std::lock_guard lock(mu_);
    if (window == 0) return 0;
    auto v = CardinalProperty(Window(window), pid_);
    return v ? std::uint32_t(*v) : 0;
  }

  std::vector<std::string> ClassOf(WindowId window) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    XClassHint hint{};
    if (window != 0 && XGetClassHint(d_, Window(window), &hint)) {
      if (hint.res_name) out.emplace_back(hint.res_name);
      if (hint.res_class) out.emplace_back(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }

  int Dpi() override {
    std::lock_guard lock(mu_);
    const char* resources = XResourceManagerString(d_);
    if (!resources) return 96;
    XrmDatabase db = XrmGetStringDatabase(resources);
    int dpi = 96;
    char* type = nullptr;
    XrmValue value{};
    if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
      double v = std::atof(value.addr);
      if (v > 0 && v < 10000) dpi = int(v);
    }
    if (db) XrmDestroyDatabase(db);
    return dpi;
  }

  std::optional<Element> FocusedElement(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    return atspi_.Run([pid]() -> std::optional<Element> {
      AtspiAccessible* app = AppOf(pid);
      if (!app) return std::nullopt;
      int budget = kMaxWalk;
      AtspiAccessible* hit = FindFocused(app, budget);
      std::optional<Element> out;
      if (hit && hit != app) {
        out = Describe(hit);
        g_object_unref(hit);
      }
      g_object_unref(app);
      return out;
    });
  }

  std::vector<Element> Ancestors(const ElementRef& ref, int count) override {
    return atspi_.Run([ref, count]() {
      std::vector<Element> out;
      AtspiAccessible* node = Find(ref);
      GError* err = nullptr;
      while (node && int(out.size()) < count) {
        AtspiAccessible* parent = atspi_accessible_get_parent(node, &err);
        Drop(err);
        g_object_unref(node);
        node = parent;
        if (!node || atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_APPLICATION) break;
        out.push_back(Describe(node));
      }
      if (node) g_object_unref(node);
      return out;
    });
  }

  support::Result<std::string> SelectedText(const ElementRef& ref) override {
    return atspi_.Run([ref]() -> support::Result<std::string> {
      AtspiAccessible* node = Find(ref);
      if (!node) return support::Fail(support::NewError("the element is gone"));
      AtspiText* text = atspi_accessible_get_text_iface(node);
      g_object_unref(node);
      if (!text) return support::Fail(support::NewError("the element offers no text"));
      GError* err = nullptr;
      support::Result<std::string> out = std::string();
      const gint n = atspi_text_get_n_selections(text, &err);
      if (err) {
        out = support::Fail(support::NewError(std::string("selection: ") + err->message));
      } else if (n > 0) {
        AtspiRange* r = atspi_text_get_selection(text, 0, &err);
        if (err || !r) {
          out = support::Fail(support::NewError("selection unreadable"));
        } else if (r->end_offset > r->start_offset) {
          gchar* t = atspi_text_get_text(text, r->start_offset, r->end_offset, &err);
          if (err || !t) {
            out = support::Fail(support::NewError("selected text unreadable"));
          } else {
            gchar* valid = g_utf8_make_valid(t, -1);
            out = std::string(valid);
            g_free(valid);
          }
          g_free(t);
        }
        if (r) g_free(r);
      }
      Drop(err);
      g_object_unref(text);
      return out;
    });
  }

  std::optional<Rect> SelectionBounds(const ElementRef& ref) override {
    return atspi_.Run([ref]() -> std::optional<Rect> {
      AtspiText* text = TextOf(ref);
      if (!text) return std::nullopt;
      GError* err = nullptr;
      std::optional<Rect> out;
      if (atspi_text_get_n_selections(text, &err) > 0 && !err) {
        AtspiRange* r = atspi_text_get_selection(text, 0, &err);
        if (r && !err && r->end_offset > r->start_offset) {
          // Only the first line: a selection over several lines is placed by where it starts.
          gint end = r->end_offset;
          AtspiTextRange* line = atspi_text_get_string_at_offset(text, r->start_offset, ATSPI_TEXT_GRANULARITY_LINE, &err);
          if (line && !err && line->end_offset > r->start_offset && line->end_offset < end) end = line->end_offset;
          if (line) {
            g_free(line->content);
            g_free(line);
          }
          Drop(err);
          AtspiRect* box = atspi_text_get_range_extents(text, r->start_offset, end, ATSPI_COORD_TYPE_SCREEN, &err);
          if (box && !err) out = Rect{box->x, box->y, box->x + box->width, box->y + box->height};
          if (box) g_free(box);
        }
        if (r) g_free(r);
      }
      Drop(err);
      g_object_unref(text);
      return out;
    });
  }

  std::optional<Rect> CaretBounds(const ElementRef& ref) override {
    return atspi_.Run([ref]() -> std::optional<Rect> {
      AtspiText* text = TextOf(ref);
      if (!text) return std::nullopt;
      GError* err = nullptr;
      std::optional<Rect> out;
      const gint caret = atspi_text_get_caret_offset(text, &err);
      const gint count = err ? 0 : atspi_text_get_character_count(text, &err);
      if (!err && caret >= 0) {
        auto extents = [&](gint offset) -> std::optional<Rect> {
          AtspiRect* box = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &err);
          std::optional<Rect> r;
          if (box && !err && box->height > 0) r = Rect{box->x, box->y, box->x + box->width, box->y + box->height};
          if (box) g_free(box);
          Drop(err);
          return r;
        };
        // The caret is a line before the character at its offset, or after the last one.
        if (caret < count) {
          if (auto r = extents(caret)) out = Rect{r->left, r->top, r->left, r->bottom};
        } else if (caret > 0) {
          if (auto r = extents(caret - 1)) out = Rect{r->right, r->top, r->right, r->bottom};
        }
      }
      Drop(err);
      g_object_unref(text);
      return out;
    });
  }

  WindowId FocusWindow() override {
    std::lock_guard lock(mu_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    return focus == None || focus == PointerRoot ? 0 : focus;
  }

  bool Activate(WindowId window) override {
    std::lock_guard lock(mu_);
    if (window == 0) return false;
    const Window root = DefaultRootWindow(d_);
    ScopedErrorTrap trap(d_);
    if (WindowProperty(root, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False))) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = Window(window);
      ev.xclient.message_type = active_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // from a pager-like tool: window managers honour it
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      XRaiseWindow(d_, Window(window));
      XSetInputFocus(d_, Window(window), RevertToParent, CurrentTime);
    }
    return !trap.Failed();
  }

  std::optional<Element> Refresh(const ElementRef& ref) override {
    return atspi_.Run([ref]() -> std::optional<Element> {
      AtspiAccessible* node = Find(ref);
      if (!node) return std::nullopt;
      Element e = Describe(node);
      g_object_unref(node);
      return e;
    });
  }

 private:
  static AtspiAccessible* Find(const ElementRef& ref) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* err = nullptr;
    AtspiAccessible* found = nullptr;
    gint n = atspi_accessible_get_child_count(desktop, &err);
    Drop(err);
    for (gint i = 0; i < n && !found; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
      Drop(err);
      if (!app) continue;
      if (RefOf(app).bus == ref.bus) {
        atspi_accessible_clear_cache(app);
        int budget = kMaxWalk;
        found = RefOf(app) == ref ? AtspiAccessibleRef(app) : Resolve(ref, budget, app);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
  }
  static AtspiText* TextOf(const ElementRef& ref) {
    AtspiAccessible* node = Find(ref);
    if (!node) return nullptr;
    AtspiText* text = atspi_accessible_get_text_iface(node);
    g_object_unref(node);
    return text;
  }
  static AtspiAccessible* AtspiAccessibleRef(AtspiAccessible* a) {
    return static_cast<AtspiAccessible*>(g_object_ref(a));
  }

  std::optional<unsigned long> WindowProperty(Window w, Atom prop) {
    return Property(w, prop, XA_WINDOW);
  }
  std::optional<unsigned long> CardinalProperty(Window w, Atom prop) {
    return Property(w, prop, XA_CARDINAL);
  }
  std::optional<unsigned long> Property(Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ScopedErrorTrap trap(d_);
    if (XGetWindowProperty(d_, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success ||
        trap.Failed()) {
      return std::nullopt;
    }
    std::optional<unsigned long> out;
    if (data && n == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  }
  // The window inside `w` that carries WM_STATE (the client of a window-manager frame).
  Window ClientOf(Window w, int depth) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, wm_state_, 0, 0, False, AnyPropertyType, &actual, &format, &n, &after,
                           &data) == Success) {
      if (data) XFree(data);
      if (actual != None) return w;
    }
    if (depth == 0) return 0;
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d_, w, &r, &parent, &kids, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = ClientOf(kids[i], depth - 1);
    if (kids) XFree(kids);
    return found;
  }

  std::mutex mu_;
  Display* d_;
  Atom active_, pid_, wm_state_;
  // libatspi keeps one connection per process, so its thread is the process's too.
  AtspiThread& atspi_ = SharedAtspi();
};

}  // namespace

support::Result<std::shared_ptr<Desktop>> OpenDesktop(const std::string& display) {
  InstallX11ErrorHandler();
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  return std::shared_ptr<Desktop>(std::make_shared<X11Desktop>(d));
}

std::uint32_t CurrentProcessId() { return std::uint32_t(getpid()); }

std::string ExecutableName(std::uint32_t pid) {
  if (pid == 0) return {};
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, std::size_t(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tovami::platform::desktop
