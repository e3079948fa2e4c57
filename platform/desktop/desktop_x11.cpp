// X11 for windows; the focused element over the accessibility bus, spoken to directly with
// GDBus on a connection of our own, so that it can be made again when the bus changes (a
// restarted bus, another session's). X11 calls share one connection under a mutex.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

// A loaded machine can keep a live application's answer past a fraction of a second, and a
// missed answer reads as a changed focus, so a call waits this long; once an application has
// let one call time out, the rest of the operation's calls to it give up at once, so a hung
// application still costs one bound per operation.
constexpr int kAccessibilityTimeoutMs = 2000;
constexpr int kMaxWalk = 4000;  // elements visited looking for the focus
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kComponent = "org.a11y.atspi.Component";

// Owns a GVariant reply.
struct Reply {
  GVariant* v = nullptr;
  Reply() = default;
  explicit Reply(GVariant* value) : v(value) {}
  Reply(Reply&& o) noexcept : v(o.v) { o.v = nullptr; }
  Reply& operator=(Reply&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Reply() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

// One connection to the accessibility bus; every call goes through it under its mutex.
class A11yBus {
 public:
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::lock_guard lock(mu_);
    Connect();
    stalled_.clear();
    return fn();
  }

  // A method call; no reply on any failure, a timeout included.
  Reply Call(const ElementRef& at, const char* iface, const char* method, GVariant* params, const char* type) {
    if (!bus_ || stalled_.count(at.bus)) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return {};
    }
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, at.bus.c_str(), at.path.c_str(), iface, method, params,
                                              G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              kAccessibilityTimeoutMs, nullptr, &err);
    if (err) {
      if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) stalled_.insert(at.bus);
      g_error_free(err);
    }
    return Reply(r);
  }
  Reply Property(const ElementRef& at, const char* iface, const char* name) {
    Reply r = Call(at, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return {};
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    return Reply(inner);
  }
  std::uint32_t ProcessOfBus(const std::string& name) {
    Reply r = Call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    guint32 pid = 0;
    if (r) g_variant_get(r.v, "(u)", &pid);
    return pid;
  }

 private:
  // The environment that names the buses.
  struct BusNames {
    std::string accessibility, session;
    friend bool operator==(const BusNames&, const BusNames&) = default;
  };
  static BusNames CurrentBusNames() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    return {get("AT_SPI_BUS_ADDRESS"), get("DBUS_SESSION_BUS_ADDRESS")};
  }
  static GDBusConnection* Open(const std::string& address) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }
  // The accessibility bus: named in the environment, else asked of the session bus (which
  // starts the bus's launcher when none runs).
  static std::string AccessibilityAddress(const BusNames& names) {
    if (!names.accessibility.empty()) return names.accessibility;
    if (names.session.empty()) return {};
    GDBusConnection* session = Open(names.session);
    if (!session) return {};
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                              &err);
    if (err) g_error_free(err);
    std::string address;
    if (r) {
      const gchar* a = nullptr;
      g_variant_get(r, "(&s)", &a);
      address = a ? a : "";
      g_variant_unref(r);
    }
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    return address;
  }
  // Made again when the bus went away or the environment names another one.
  void Connect() {
    BusNames names = CurrentBusNames();
    if (bus_ && !g_dbus_connection_is_closed(bus_) && names == names_) return;
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    names_ = names;
    const std::string address = AccessibilityAddress(names);
    if (!address.empty()) bus_ = Open(address);
  }

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  BusNames names_;
  std::set<std::string> stalled_;  // bus names that let a call of this operation time out
};

A11yBus& SharedBus() {
  static A11yBus* bus = new A11yBus();
  return *bus;
}

// An object reference (so) in a reply.
ElementRef RefIn(GVariant* v) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(v, "(&s&o)", &name, &path);
  if (!name || !path || std::string(path) == "/org/a11y/atspi/null") return {};
  return {name, path};
}

// Reads one element through the bus, one call at a time; the bus's mutex is held.
class Reader {
 public:
  explicit Reader(A11yBus& bus) : bus_(bus) {}

  std::optional<std::uint64_t> States(const ElementRef& e) {
    Reply r = bus_.Call(e, kAccessible, "GetState", nullptr, "(au)");
    if (!r) return std::nullopt;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(au)", &it);
    std::uint64_t bits = 0;
    guint32 word = 0;
    for (int i = 0; i < 2 && g_variant_iter_next(it, "u", &word); ++i) bits |= std::uint64_t(word) << (32 * i);
    g_variant_iter_free(it);
    return bits;
  }
  static bool Has(std::uint64_t states, AtspiStateType s) { return (states >> unsigned(s)) & 1; }
  std::uint32_t Role(const ElementRef& e) {
    Reply r = bus_.Call(e, kAccessible, "GetRole", nullptr, "(u)");
    guint32 role = 0;
    if (r) g_variant_get(r.v, "(u)", &role);
    return role;
  }
  // The name of the element's role as the role table gives it; the element's own name for a
  // role outside the table.
  std::optional<std::string> RoleName(const ElementRef& e) {
    Reply role = bus_.Call(e, kAccessible, "GetRole", nullptr, "(u)");
    if (!role) return std::nullopt;
    guint32 number = 0;
    g_variant_get(role.v, "(u)", &number);
    if (number < ATSPI_ROLE_COUNT && number != ATSPI_ROLE_EXTENDED) {
      if (gchar* name = atspi_role_get_name(AtspiRole(number))) {
        std::string out(name);
        g_free(name);
        return out;
      }
    }
    Reply r = bus_.Call(e, kAccessible, "GetRoleName", nullptr, "(s)");
    if (!r) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }
  std::vector<std::string> Interfaces(const ElementRef& e) {
    std::vector<std::string> out;
    Reply r = bus_.Call(e, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(as)", &it);
    const gchar* s = nullptr;
    while (g_variant_iter_next(it, "&s", &s)) out.emplace_back(s);
    g_variant_iter_free(it);
    return out;
  }
  int ChildCount(const ElementRef& e) {
    Reply r = bus_.Property(e, kAccessible, "ChildCount");
    return r && g_variant_is_of_type(r.v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(r.v) : 0;
  }
  ElementRef Child(const ElementRef& e, int i) {
    Reply r = bus_.Call(e, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
    if (!r) return {};
    GVariant* inner = g_variant_get_child_value(r.v, 0);
    ElementRef out = RefIn(inner);
    g_variant_unref(inner);
    return out;
  }
  ElementRef Parent(const ElementRef& e) {
    Reply r = bus_.Property(e, kAccessible, "Parent");
    return r && g_variant_is_of_type(r.v, G_VARIANT_TYPE("(so)")) ? RefIn(r.v) : ElementRef{};
  }
  std::optional<std::int32_t> IntProperty(const ElementRef& e, const char* iface, const char* name) {
    Reply r = bus_.Property(e, iface, name);
    if (!r || !g_variant_is_of_type(r.v, G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(r.v);
  }
  std::optional<std::int32_t> Int(const ElementRef& e, const char* iface, const char* method, GVariant* params) {
    Reply r = bus_.Call(e, iface, method, params, "(i)");
    if (!r) return std::nullopt;
    gint32 v = 0;
    g_variant_get(r.v, "(i)", &v);
    return v;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> Selection(const ElementRef& e) {
    Reply r = bus_.Call(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!r) return std::nullopt;
    gint32 a = 0, b = 0;
    g_variant_get(r.v, "(ii)", &a, &b);
    return std::pair{a, b};
  }
  std::optional<Rect> Box(Reply r) {
    if (!r) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(r.v, "(iiii)", &x, &y, &w, &h);
    return Rect{x, y, x + w, y + h};
  }
  std::optional<Rect> Extents(const ElementRef& e) {
    Reply r = bus_.Call(e, kComponent, "GetExtents", g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
    if (!r) return std::nullopt;
    return Box(Reply(g_variant_get_child_value(r.v, 0)));
  }
  std::optional<Rect> RangeExtents(const ElementRef& e, std::int32_t start, std::int32_t end) {
    return Box(bus_.Call(e, kText, "GetRangeExtents",
                         g_variant_new("(iiu)", start, end, guint32(ATSPI_COORD_TYPE_SCREEN)), "(iiii)"));
  }
  std::optional<Rect> CharacterExtents(const ElementRef& e, std::int32_t offset) {
    return Box(bus_.Call(e, kText, "GetCharacterExtents",
                         g_variant_new("(iu)", offset, guint32(ATSPI_COORD_TYPE_SCREEN)), "(iiii)"));
  }
  std::optional<std::string> Text(const ElementRef& e, std::int32_t start, std::int32_t end) {
    Reply r = bus_.Call(e, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!r) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }
  // The end of the line that holds `offset`.
  std::optional<std::int32_t> LineEnd(const ElementRef& e, std::int32_t offset) {
    Reply r = bus_.Call(e, kText, "GetStringAtOffset",
                        g_variant_new("(iu)", offset, guint32(ATSPI_TEXT_GRANULARITY_LINE)), "(sii)");
    if (!r) return std::nullopt;
    const gchar* s = nullptr;
    gint32 a = 0, b = 0;
    g_variant_get(r.v, "(&sii)", &s, &a, &b);
    return b;
  }
  std::uint32_t Pid(const ElementRef& e) { return bus_.ProcessOfBus(e.bus); }
  // A method of the editable text interface that answers with a boolean; false on no reply.
  bool Edit(const ElementRef& e, const char* method, GVariant* params) {
    Reply r = bus_.Call(e, "org.a11y.atspi.EditableText", method, params, "(b)");
    if (!r) return false;
    gboolean ok = FALSE;
    g_variant_get(r.v, "(b)", &ok);
    return ok;
  }
  // The toolkit of the element's application ("GTK", "Qt", ...); empty when unknown.
  std::string Toolkit(const ElementRef& e) {
    Reply r = bus_.Property({e.bus, kRootPath}, "org.a11y.atspi.Application", "ToolkitName");
    if (!r || !g_variant_is_of_type(r.v, G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string(r.v, nullptr);
  }
  bool SetCaret(const ElementRef& e, std::int32_t offset) {
    Reply r = bus_.Call(e, kText, "SetCaretOffset", g_variant_new("(i)", offset), "(b)");
    return bool(r);
  }

 private:
  A11yBus& bus_;
};

bool Contains(const std::vector<std::string>& v, const char* s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

Element Describe(Reader& r, const ElementRef& ref) {
  Element e;
  e.ref = ref;
  e.pid = r.Pid(ref);
  // A field whose kind cannot be read is taken for a password field: it is never read nor
  // written to as if it were plain.
  e.role = r.RoleName(ref).value_or("password text");
  if (auto states = r.States(ref)) {
    e.editable = Reader::Has(*states, ATSPI_STATE_EDITABLE);
    e.focused = Reader::Has(*states, ATSPI_STATE_FOCUSED);
  }
  const auto interfaces = r.Interfaces(ref);
  if (Contains(interfaces, kText)) {
    e.has_text = true;
    if (auto count = r.IntProperty(ref, kText, "CharacterCount")) e.char_count = *count;
    auto n = r.Int(ref, kText, "GetNSelections", nullptr);
    if (n && *n > 0) {
      if (auto sel = r.Selection(ref)) {
        e.has_selection = true;
        e.selection_start = sel->first;
        e.selection_end = sel->second;
      }
    } else if (n) {
      auto caret = r.IntProperty(ref, kText, "CaretOffset");
      if (caret && *caret >= 0) {
        e.has_selection = true;
        e.selection_start = e.selection_end = *caret;
      }
    }
  }
  e.has_editable_text = Contains(interfaces, "org.a11y.atspi.EditableText");
  e.has_value = Contains(interfaces, "org.a11y.atspi.Value");
  if (Contains(interfaces, kComponent)) e.bounds = r.Extents(ref);
  return e;
}

// Depth first, focused state; the deepest focused element wins over a focused container.
ElementRef FindFocused(Reader& r, const ElementRef& node, int& budget) {
  if (--budget < 0) return {};
  bool focused = false, showing = true;
  if (auto states = r.States(node)) {
    focused = Reader::Has(*states, ATSPI_STATE_FOCUSED);
    // GTK 4 marks its widgets visible but not showing, so either state keeps a branch.
    showing = Reader::Has(*states, ATSPI_STATE_SHOWING) || Reader::Has(*states, ATSPI_STATE_VISIBLE) ||
              r.Role(node) == ATSPI_ROLE_APPLICATION;
  }
  if (!showing) return {};
  const int n = r.ChildCount(node);
  for (int i = 0; i < n && budget >= 0; ++i) {
    ElementRef child = r.Child(node, i);
    if (child.empty()) continue;
    ElementRef hit = FindFocused(r, child, budget);
    if (!hit.empty()) return hit;
  }
  return focused ? node : ElementRef{};
}

// The application roots on the accessibility bus.
std::vector<ElementRef> Applications(Reader& r) {
  std::vector<ElementRef> out;
  const ElementRef root{kRegistry, kRootPath};
  const int n = r.ChildCount(root);
  for (int i = 0; i < n; ++i) {
    ElementRef app = r.Child(root, i);
    if (!app.empty()) out.push_back(app);
  }
  return out;
}

ElementRef AppOf(Reader& r, std::uint32_t pid) {
  for (const auto& app : Applications(r))
    if (r.Pid(app) == pid) return app;
  return {};
}

// Finds an element by its bus and path under the application of that bus.
bool Reachable(Reader& r, const ElementRef& ref, int& budget, const ElementRef& node) {
  if (--budget < 0) return false;
  if (node == ref) return true;
  const int n = r.ChildCount(node);
  for (int i = 0; i < n && budget >= 0; ++i) {
    ElementRef child = r.Child(node, i);
    if (child.empty()) continue;
    if (Reachable(r, ref, budget, child)) return true;
  }
  return false;
}

// The element when it is still in its application's tree.
bool Exists(Reader& r, const ElementRef& ref) {
  for (const auto& app : Applications(r)) {
    if (app.bus != ref.bus) continue;
    int budget = kMaxWalk;
    if (Reachable(r, ref, budget, app)) return true;
  }
  return false;
}

class X11Desktop final : public Desktop {
 public:
  X11Desktop(Display* d) : d_(d) {
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    wm_state_ = XInternAtom(d_, "WM_STATE", False);
  }
  ~X11Desktop() override { CloseX11Display(d_); }

  WindowId Foreground() override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return 0;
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
    if (DisplayLost(d_)) return 0;
    if (window == 0) return 0;
    auto v = CardinalProperty(Window(window), pid_);
    return v ? std::uint32_t(*v) : 0;
  }

  std::vector<std::string> ClassOf(WindowId window) override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return {};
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
    return bus_.Run([&]() -> std::optional<Element> {
      Reader r(bus_);
      ElementRef app = AppOf(r, pid);
      if (app.empty()) return std::nullopt;
      int budget = kMaxWalk;
      ElementRef hit = FindFocused(r, app, budget);
      if (hit.empty() || hit == app) return std::nullopt;
      return Describe(r, hit);
    });
  }

  std::vector<Element> Ancestors(const ElementRef& ref, int count) override {
    return bus_.Run([&]() {
      std::vector<Element> out;
      Reader r(bus_);
      if (!Exists(r, ref)) return out;
      ElementRef node = ref;
      while (int(out.size()) < count) {
        node = r.Parent(node);
        if (node.empty() || r.Role(node) == ATSPI_ROLE_APPLICATION) break;
        out.push_back(Describe(r, node));
      }
      return out;
    });
  }

  support::Result<std::string> SelectedText(const ElementRef& ref) override {
    return bus_.Run([&]() -> support::Result<std::string> {
      Reader r(bus_);
      if (!Exists(r, ref)) return support::Fail(support::NewError("the element is gone"));
      if (!Contains(r.Interfaces(ref), kText)) return support::Fail(support::NewError("the element offers no text"));
      auto n = r.Int(ref, kText, "GetNSelections", nullptr);
      if (!n) return support::Fail(support::NewError("selection unreadable"));
      if (*n <= 0) return std::string();
      auto sel = r.Selection(ref);
      if (!sel) return support::Fail(support::NewError("selection unreadable"));
      if (sel->second <= sel->first) return std::string();
      auto text = r.Text(ref, sel->first, sel->second);
      if (!text) return support::Fail(support::NewError("selected text unreadable"));
      gchar* valid = g_utf8_make_valid(text->c_str(), gssize(text->size()));
      std::string out(valid);
      g_free(valid);
      return out;
    });
  }

  InsertOutcome InsertText(const ElementRef& ref, const std::string& text) override {
    return bus_.Run([&]() -> InsertOutcome {
      Reader r(bus_);
      if (text.empty() || !g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return InsertOutcome::kNotTaken;
      if (!Exists(r, ref)) return InsertOutcome::kNotTaken;
      const auto interfaces = r.Interfaces(ref);
      if (!Contains(interfaces, kText) || !Contains(interfaces, "org.a11y.atspi.EditableText")) {
        return InsertOutcome::kNotTaken;
      }
      const auto before = r.IntProperty(ref, kText, "CharacterCount");
      auto caret = r.IntProperty(ref, kText, "CaretOffset");
      if (!before || !caret || *caret < 0 || *caret > *before) return InsertOutcome::kNotTaken;
      // The selection is replaced, as typing would.
      std::int32_t at = *caret, removed = 0;
      if (auto n = r.Int(ref, kText, "GetNSelections", nullptr); n && *n > 0) {
        if (auto sel = r.Selection(ref); sel && sel->second > sel->first && sel->first >= 0 && sel->second <= *before) {
          if (!r.Edit(ref, "DeleteText", g_variant_new("(ii)", sel->first, sel->second))) return InsertOutcome::kNotTaken;
          at = sel->first;
          removed = sel->second - sel->first;
        }
      }
      const auto length = std::int32_t(g_utf8_strlen(text.data(), gssize(text.size())));
      // The length argument is read as bytes by the ATK bridge (GTK, Firefox, Chromium, LibreOffice)
      // and as UTF-16 units by Qt; the character count below tells whether it came out whole.
      std::int32_t given = std::int32_t(text.size());
      if (r.Toolkit(ref) == "Qt") {
        given = 0;
        for (const gchar* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) given += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
      }
      const bool sent = r.Edit(ref, "InsertText", g_variant_new("(isi)", at, text.c_str(), given));
      const auto after = r.IntProperty(ref, kText, "CharacterCount");
      if (after && *after == *before - removed + length) {
        r.SetCaret(ref, at + length);
        return InsertOutcome::kInserted;
      }
      // Nothing changed: safe to go another way. Anything else: the field did something.
      if (!sent && removed == 0 && after && *after == *before) return InsertOutcome::kNotTaken;
      return InsertOutcome::kUnsure;
    });
  }

  std::optional<Rect> SelectionBounds(const ElementRef& ref) override {
    return bus_.Run([&]() -> std::optional<Rect> {
      Reader r(bus_);
      if (!Exists(r, ref)) return std::nullopt;
      auto n = r.Int(ref, kText, "GetNSelections", nullptr);
      if (!n || *n <= 0) return std::nullopt;
      auto sel = r.Selection(ref);
      if (!sel || sel->second <= sel->first) return std::nullopt;
      // Only the first line: a selection over several lines is placed by where it starts.
      std::int32_t end = sel->second;
      if (auto line = r.LineEnd(ref, sel->first); line && *line > sel->first && *line < end) end = *line;
      return r.RangeExtents(ref, sel->first, end);
    });
  }

  std::optional<Rect> CaretBounds(const ElementRef& ref) override {
    return bus_.Run([&]() -> std::optional<Rect> {
      Reader r(bus_);
      if (!Exists(r, ref)) return std::nullopt;
      auto caret = r.IntProperty(ref, kText, "CaretOffset");
      if (!caret || *caret < 0) return std::nullopt;
      const std::int32_t count = r.IntProperty(ref, kText, "CharacterCount").value_or(0);
      auto extents = [&](std::int32_t offset) -> std::optional<Rect> {
        auto box = r.CharacterExtents(ref, offset);
        if (box && box->bottom > box->top) return box;
        return std::nullopt;
      };
      // The caret is a line before the character at its offset, or after the last one.
      if (*caret < count) {
        if (auto b = extents(*caret)) return Rect{b->left, b->top, b->left, b->bottom};
      } else if (*caret > 0) {
        if (auto b = extents(*caret - 1)) return Rect{b->right, b->top, b->right, b->bottom};
      }
      return std::nullopt;
    });
  }

  WindowId FocusWindow() override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    return focus == None || focus == PointerRoot ? 0 : focus;
  }

  bool Activate(WindowId window) override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return false;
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
    return !trap.Failed() && !DisplayLost(d_);
  }

  std::optional<Element> Refresh(const ElementRef& ref) override {
    return bus_.Run([&]() -> std::optional<Element> {
      Reader r(bus_);
      if (!Exists(r, ref)) return std::nullopt;
      return Describe(r, ref);
    });
  }

 private:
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
  // One accessibility connection for the process, made again when the bus changes.
  A11yBus& bus_ = SharedBus();
};

}  // namespace

support::Result<std::shared_ptr<Desktop>> OpenDesktop(const std::string& display) {
  Display* d = OpenX11Display(display);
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
