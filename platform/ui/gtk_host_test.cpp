// The GTK host in a private X server and session bus: its accessible tree as an AT-SPI client
// in another process sees it, typing through XTest and the input method, and paste.
#include "platform/ui/gtk_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/x11/x11_clipboard.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef None

namespace tovami::platform::ui {
namespace {

using desktop::testing::VirtualDesktop;

// One pixel of the window as the X server holds it, 0xRRGGBB (0 when it cannot be read).
unsigned long PixelAt(GtkWidget* win, int x, int y) {
  GdkWindow* w = gtk_widget_get_window(win);
  XImage* img = XGetImage(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long p = img ? XGetPixel(img, 0, 0) : 0;
  if (img) XDestroyImage(img);
  return p & 0xFFFFFF;
}

// Runs the main loop until `done` holds or 30 s pass (the machine may be loaded).
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A short timer keeps the wait from blocking when nothing else happens.
    g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

struct ProbeResult {
  int status = -1;
  std::string out;
};

// Runs the AT-SPI probe while this process keeps answering on its main loop.
ProbeResult Probe(const std::vector<std::string>& args) {
  std::vector<const char*> argv{TOVAMI_ATSPI_PROBE};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err);
  ProbeResult r;
  if (!p) {
    r.out = err ? err->message : "cannot start";
    if (err) g_error_free(err);
    return r;
  }
  struct Wait {
    bool done = false;
    std::string out;
  } wait;
  g_subprocess_communicate_utf8_async(
      p, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        gchar* out = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(src), res, &out, nullptr, nullptr);
        w->out = out ? out : "";
        g_free(out);
        w->done = true;
      },
      &wait);
  PumpUntil([&] { return wait.done; });
  g_subprocess_wait(p, nullptr, nullptr);
  r.status = g_subprocess_get_exit_status(p);
  r.out = wait.out;
  g_object_unref(p);
  return r;
}

struct Node11y {
  int depth;
  std::string role, name, states, text, actions;
  int x, y, w, h;
};

std::vector<Node11y> Dump() {
  std::vector<Node11y> out;
  std::istringstream in(Probe({"dump", std::to_string(::getpid())}).out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    if (f.size() < 7) continue;
    Node11y n{std::stoi(f[0]), f[1], f[2], f[4], f[5], f[6], 0, 0, 0, 0};
    std::istringstream ext(f[3]);
    ext >> n.x >> n.y >> n.w >> n.h;
    out.push_back(n);
  }
  return out;
}

// Runs the main loop for some turns of 5 ms each, for a check that nothing comes of them.
void TurnTheLoop(int turns) {
  for (int i = 0; i < turns; ++i) {
    g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
  }
}

class GtkHostTest : public ::testing::Test {
 protected:
  // One desktop for every test of this process: GTK stays connected to its display and its
  // session bus once it has started.
  void SetUp() override {
    static std::unique_ptr<VirtualDesktop> desktop = [] {
      XInitThreads();
      return VirtualDesktop::Start(false);
    }();
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(InitGtk());
  }

  // The window's top-level X window gets the keyboard (there is no window manager).
  void FocusWindow(GtkHost& host) {
    GtkWidget* win = static_cast<GtkWidget*>(host.Window());
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host.Frames() > 0; }));
    Display* dpy = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(win));
    XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(win)), RevertToParent, CurrentTime);
    XFlush(dpy);
    ASSERT_TRUE(PumpUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(win)) != FALSE; }));
    gtk_widget_grab_focus(static_cast<GtkWidget*>(host.Widget()));
  }
};

TEST_F(GtkHostTest, AccessibleTreeMatchesTheLayoutAndClicks) {
  int clicks = 0;
  bool agree = false;
  std::string name;
  int level = 1;
  auto host = GtkHost::Window("Toolkit test", 360, 260, [&](Frame& f) {
    f.Root().Padding(20).Gap(10).AlignItems(Align::Start);
    f.Key("title").Text("Settings");
    Element ok = f.Key("ok").Button().Size(120, 32).Center();
    ok.Children([&] { f.Text("OK"); });
    if (ok.Clicked()) ++clicks;
    f.Key("name").TextInput(name).Width(200).AccessibleName("Your name");
    f.Key("agree").Checkbox(agree, "Agree");
    f.Key("level").StepSlider(level, 0, 4, "Level").Width(120);
    f.Key("panel").Column().Children([&] {
      f.Text("Permissions");
      f.Text("Microphone granted");
    });
    f.Key("both").Button().Children([&] {
      f.Text("Change");
      f.Text("shortcut");
    });
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > 0 && gtk_widget_get_mapped(static_cast<GtkWidget*>(host->Widget())); }));
  std::map<std::string, Node11y> by_name;
  ASSERT_TRUE(PumpUntil([&] {
    by_name.clear();
    for (const auto& n : Dump()) by_name[n.name] = n;
    return by_name.count("OK") && by_name.count("Your name") && by_name["OK"].w > 0;
  }));
  EXPECT_EQ(by_name["OK"].role, "push button");
  EXPECT_NE(by_name["OK"].actions.find("click"), std::string::npos);
  EXPECT_EQ(by_name["Your name"].role, "entry");
  EXPECT_NE(by_name["Your name"].states.find("editable"), std::string::npos);
  EXPECT_EQ(by_name["Agree"].role, "check box");
  EXPECT_EQ(by_name["Level"].role, "slider");
  EXPECT_EQ(by_name["Settings"].role, "label");
  // A panel is named by its heading, not by its whole content; a button by its whole label.
  int panels = 0;
  for (const auto& n : Dump()) panels += n.role == "panel" && n.name == "Permissions";
  EXPECT_EQ(panels, 1);
  EXPECT_EQ(by_name.count("Permissions Microphone granted"), 0u);
  EXPECT_EQ(by_name["Change shortcut"].role, "push button");

  // Screen extents within a pixel of the layout.
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(static_cast<GtkWidget*>(host->Widget())), &ox, &oy);
  for (const char* key : {"ok", "name", "agree", "level", "title"}) {
    const ElementInfo* info = host->Surface().FindKey(key);
    ASSERT_NE(info, nullptr) << key;
    const std::string n = key == std::string("name") ? "Your name" : key == std::string("ok") ? "OK"
                          : key == std::string("agree") ? "Agree" : key == std::string("level") ? "Level" : "Settings";
    const Node11y& a = by_name[n];
    const float s = host->Scale();
    EXPECT_LE(std::abs(a.x - (ox + info->bounds.x * s)), 1) << key;
    EXPECT_LE(std::abs(a.y - (oy + info->bounds.y * s)), 1) << key;
    EXPECT_LE(std::abs(a.w - info->bounds.w * s), 1) << key;
    EXPECT_LE(std::abs(a.h - info->bounds.h * s), 1) << key;
  }

  EXPECT_EQ(Probe({"click", std::to_string(::getpid()), "OK"}).status, 0);
  EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }));
  EXPECT_EQ(Probe({"click", std::to_string(::getpid()), "Agree"}).status, 0);
  EXPECT_TRUE(PumpUntil([&] { return agree; }));
  EXPECT_EQ(Probe({"insert", std::to_string(::getpid()), "Your name", "0", "张三"}).status, 0);
  EXPECT_TRUE(PumpUntil([&] { return name == "张三"; }));
}

// A keycode with no symbol bound, free for mapping to any character.
std::vector<KeyCode> SpareKeycodes(Display* dpy) {
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(dpy, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  std::vector<KeyCode> out;
  for (int k = lo; k <= hi; ++k) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && map[(k - lo) * per + j] == NoSymbol;
    if (empty) out.push_back(static_cast<KeyCode>(k));
  }
  XFree(map);
  return out;
}

bool KeymapHas(KeyCode code, guint keyval) {
  GdkKeymap* km = gdk_keymap_get_for_display(gdk_display_get_default());
  guint* vals = nullptr;
  gint n = 0;
  bool hit = false;
  if (gdk_keymap_get_entries_for_keycode(km, code, nullptr, &vals, &n)) {
    for (gint i = 0; i < n; ++i) hit = hit || vals[i] == keyval;
    g_free(vals);
  }
  return hit;
}

TEST_F(GtkHostTest, ChineseTypedThroughXTestAndPasteFromTheClipboard) {
  std::string value;
  auto host = GtkHost::Window("Typing test", 360, 120, [&](Frame& f) {
    f.Root().Padding(20);
    f.Key("field").TextInput(value).Width(300).AccessibleName("Practice");
  });
  ASSERT_NE(host, nullptr);
  FocusWindow(*host);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().FindKey("field") != nullptr; }));
  host->Surface().Focus(host->Surface().FindKey("field")->id);
  host->Redraw();

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const std::vector<KeyCode> spare = SpareKeycodes(dpy);
  ASSERT_GE(spare.size(), 2u);
  const std::vector<gunichar> chars = {0x4F60, 0x597D, 0x4E16, 0x754C};  // 你好世界
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const KeyCode code = spare[i % spare.size()];
    KeySym sym = 0x01000000 | chars[i];
    KeySym pair[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, code, 2, pair, 1);
    XSync(dpy, False);
    // Each character goes out only after GTK has seen the new mapping and took the last one.
    ASSERT_TRUE(PumpUntil([&] { return KeymapHas(code, gdk_unicode_to_keyval(chars[i])); }));
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    XFlush(dpy);
    ASSERT_TRUE(PumpUntil([&] { return g_utf8_strlen(value.c_str(), -1) == static_cast<glong>(i + 1); })) << value;
  }
  EXPECT_EQ(value, "你好世界");
  const ProbeResult read = Probe({"text", std::to_string(::getpid()), "Practice"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "你好世界");

  // Ctrl+V takes the CLIPBOARD owned by the program's own clipboard service.
  auto clip = x11::X11Clipboard::Open();
  ASSERT_TRUE(clip.has_value()) << support::MessageOf(clip.error());
  ASSERT_TRUE((*clip)->Write({{kClipText, "，粘贴"}}).has_value());
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), v = XKeysymToKeycode(dpy, XK_v);
  XTestFakeKeyEvent(dpy, ctrl, True, 0);
  XTestFakeKeyEvent(dpy, v, True, 0);
  XTestFakeKeyEvent(dpy, v, False, 0);
  XTestFakeKeyEvent(dpy, ctrl, False, 0);
  XFlush(dpy);
  EXPECT_TRUE(PumpUntil([&] { return value == "你好世界，粘贴"; })) << value;
  (*clip)->Close();
  XCloseDisplay(dpy);
}

TEST_F(GtkHostTest, AccessibleObjectsGoWithTheirKeys) {
  bool shown = true;
  auto host = GtkHost::Window("Removal test", 200, 100, [&](Frame& f) {
    if (shown) f.Key("temp").Button().Size(40, 20).AccessibleName("Temporary");
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().FindKey("temp") != nullptr; }));
  const std::uint64_t id = host->Surface().FindKey("temp")->id;
  auto* obj = static_cast<AtkObject*>(host->Accessible(id));
  ASSERT_NE(obj, nullptr);
  g_object_ref(obj);
  EXPECT_STREQ(atk_object_get_name(obj), "Temporary");
  shown = false;
  host->Redraw();
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().FindKey("temp") == nullptr; }));
  EXPECT_EQ(host->Accessible(id), nullptr);
  AtkStateSet* states = atk_object_ref_state_set(obj);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_DEFUNCT));
  g_object_unref(states);
  g_object_unref(obj);
}

TEST_F(GtkHostTest, ADragSourceOffersItsUris) {
  auto host = GtkHost::Window("Drag test", 200, 100, [&](Frame& f) {
    f.Root().Padding(10);
    Element tile = f.Key("tile").Button().Size(60, 40).AccessibleName("Tile");
    f.DragSource(tile, {"file:///opt/tovami/tovami.desktop"});
  });
  ASSERT_NE(host, nullptr);
  FocusWindow(*host);
  bool began = false;
  int motions = 0;
  g_signal_connect(static_cast<GtkWidget*>(host->Widget()), "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &began);
  g_signal_connect(static_cast<GtkWidget*>(host->Widget()), "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &motions);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().FindKey("tile") != nullptr; }));
  EXPECT_EQ(host->Surface().FindKey("tile")->drag_uris, std::vector<std::string>{"file:///opt/tovami/tovami.desktop"});
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(static_cast<GtkWidget*>(host->Widget())), &ox, &oy);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const int x = ox + 30, y = oy + 30;
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XFlush(dpy);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().Pressed() != 0; }));
  // Moves past the drag threshold; GTK may merge them, the last one is enough.
  for (int step = 4; step <= 40; step += 4) XTestFakeMotionEvent(dpy, -1, x + step, y + step, 0);
  XFlush(dpy);
  EXPECT_TRUE(PumpUntil([&] { return began; })) << motions << " motion events";
  XTestFakeButtonEvent(dpy, 1, False, 0);
  XFlush(dpy);
  XCloseDisplay(dpy);
}

TEST_F(GtkHostTest, WordsLinesAndValuesThroughAtspi) {
  std::string notes = "hello brave world\nsecond line here", narrow = "one two three four five six";
  int level = 1;
  auto host = GtkHost::Window("Units test", 420, 200, [&](Frame& f) {
    f.Root().Padding(10).Gap(8).AlignItems(Align::Start);
    f.Key("notes").TextInput(notes, {true, false, ""}).Width(380).AccessibleName("Notes");
    f.Key("narrow").TextInput(narrow, {true, false, ""}).Width(90).AccessibleName("Narrow");
    f.Key("level").StepSlider(level, 0, 4, "Level").Width(120);
    f.Key("panel").Column().Children([&] {
      f.Text("Permissions");
      f.Text("Microphone granted");
    });
    f.Key("both").Button().Children([&] {
      f.Text("Change");
      f.Text("shortcut");
    });
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > 0 && host->Surface().FindKey("narrow") != nullptr; }));
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"unit", pid, "Notes", "1", "char"}, "1\t2\te"},
      {{"unit", pid, "Notes", "7", "word"}, "6\t12\tbrave "},
      {{"unit", pid, "Notes", "0", "word"}, "0\t6\thello "},
      {{"unit", pid, "Notes", "3", "line"}, "0\t18\thello brave world\n"},
      {{"unit", pid, "Notes", "20", "line"}, "18\t34\tsecond line here"},
      {{"unit", pid, "Notes", "25", "paragraph"}, "18\t34\tsecond line here"},
      {{"at", pid, "Notes", "8", "word"}, "6\t12\tbrave "},
      {{"before", pid, "Notes", "8", "word"}, "0\t6\thello "},
      {{"after", pid, "Notes", "8", "word"}, "12\t18\tworld\n"},
      {{"after", pid, "Notes", "3", "line"}, "18\t34\tsecond line here"},
  };
  for (const Case& c : cases) {
    const ProbeResult r = Probe(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1 + 2] << " " << c.args[3];
    EXPECT_EQ(r.out, c.want) << c.args[0] << " " << c.args[3] << " " << c.args[4];
  }
  // Lines are the laid-out lines: the narrow input wraps its one paragraph.
  const ProbeResult first = Probe({"unit", pid, "Narrow", "0", "line"});
  ASSERT_EQ(first.status, 0);
  const std::size_t tab = first.out.find('\t'), tab2 = first.out.find('\t', tab + 1);
  const int end = std::stoi(first.out.substr(tab + 1, tab2 - tab - 1));
  EXPECT_GT(end, 2);
  EXPECT_LT(end, static_cast<int>(narrow.size()));
  const auto lines = host->Surface().TextLines(host->Surface().FindKey("narrow")->id);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, end);

  EXPECT_EQ(Probe({"setvalue", pid, "Level", "3"}).status, 0);
  EXPECT_TRUE(PumpUntil([&] { return level == 3; }));
  EXPECT_EQ(Probe({"value", pid, "Level"}).out, "3");
}

// Presses, moves and releases through XTest, each step handled before the next.
struct Pointer {
  Display* dpy = XOpenDisplay(nullptr);
  ~Pointer() {
    if (dpy) XCloseDisplay(dpy);
  }
  void MoveTo(int x, int y, int steps = 1) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    for (int i = 1; i <= steps; ++i) {
      XTestFakeMotionEvent(dpy, -1, rx + (x - rx) * i / steps, ry + (y - ry) * i / steps, 0);
      XSync(dpy, False);
      for (int k = 0; k < 4; ++k) g_main_context_iteration(nullptr, FALSE);
    }
  }
  void Button(bool down) {
    XTestFakeButtonEvent(dpy, 1, down ? True : False, 0);
    XSync(dpy, False);
  }
  void Keys(std::initializer_list<KeySym> held, KeySym key) {
    for (KeySym k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, 0);
    for (KeySym k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, 0);
    XSync(dpy, False);
  }
  // With a drag under way: into (x, y) in steps, until `hovered` says the target would take the
  // drop. Now and then a small move, so the drag protocol goes on; between them the frame is built.
  bool DragOnto(int x, int y, const bool& hovered) {
    MoveTo(x, y, 12);
    int jiggle = 0;
    return PumpUntil([&] {
      if (!hovered && ++jiggle % 20 == 0) MoveTo(x + (jiggle / 20) % 2, y);
      return hovered;
    });
  }
};

// A window whose zone takes drops: what was dropped, and whether a drag is over it now.
struct DropZone {
  std::vector<Drop> got;
  bool hovered = false;
  std::unique_ptr<GtkHost> host;
  explicit DropZone(const std::string& title)
      : host(GtkHost::Window(title, 200, 120, [this](Frame& f) {
          f.Root().Padding(10);
          Element zone = f.Key("zone").Box().Size(150, 80);
          hovered = zone.DropHovered();
          if (auto d = f.DropTarget(zone)) got.push_back(*d);
        })) {}
};

// The CLIPBOARD as another X client reads it, while this process answers on its main loop.
std::string ReadClipboard() {
  std::string out;
  bool done = false;
  std::thread reader([&] {
    if (auto clip = x11::X11Clipboard::Open()) {
      if (auto text = (*clip)->Read(kClipText, 1 << 20)) out = *text;
      (*clip)->Close();
    }
    done = true;
  });
  PumpUntil([&] { return done; });
  reader.join();
  return out;
}

TEST_F(GtkHostTest, PointerAndShiftSelectAndCtrlCCopies) {
  std::string value = "hello world";
  auto host = GtkHost::Window("Selection test", 360, 100, [&](Frame& f) {
    f.Root().Padding(20);
    f.Key("field").TextInput(value).Width(300).AccessibleName("Field");
  });
  ASSERT_NE(host, nullptr);
  FocusWindow(*host);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().FindKey("field") != nullptr; }));
  const std::uint64_t id = host->Surface().FindKey("field")->id;
  const auto w = host->Surface().CharacterBounds(id, 6), end = host->Surface().CharacterBounds(id, 11);
  ASSERT_TRUE(w && end);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(static_cast<GtkWidget*>(host->Widget())), &ox, &oy);
  const float s = host->Scale();
  const int y = oy + static_cast<int>((w->y + w->h / 2) * s);
  Pointer p;
  ASSERT_NE(p.dpy, nullptr);
  p.MoveTo(ox + static_cast<int>((w->x + 1) * s), y);
  p.Button(true);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().Pressed() == id; }));
  p.MoveTo(ox + static_cast<int>((end->x + 15) * s), y, 6);
  p.Button(false);
  auto selection = [&] {
    const ElementInfo* i = host->Surface().Find(id);
    return i ? std::pair<int, int>{i->selection_from, i->selection_to} : std::pair<int, int>{-1, -1};
  };
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().Pressed() == 0 && selection() == std::pair<int, int>{6, 11}; }))
      << selection().first << ".." << selection().second;
  p.Keys({XK_Control_L}, XK_c);
  EXPECT_TRUE(PumpUntil([&] { return ReadClipboard() == "world"; }));
  p.Keys({XK_Shift_L}, XK_Left);
  ASSERT_TRUE(PumpUntil([&] { return selection() == std::pair<int, int>{6, 10}; }));
  p.Keys({XK_Control_L}, XK_c);
  EXPECT_TRUE(PumpUntil([&] { return ReadClipboard() == "worl"; }));
  p.Keys({XK_Shift_L}, XK_Home);
  EXPECT_TRUE(PumpUntil([&] { return selection() == std::pair<int, int>{0, 6}; }));
}

TEST_F(GtkHostTest, ADragFromOneWindowDropsItsUrisOnAnother) {
  auto source = GtkHost::Window("Drag from", 200, 120, [&](Frame& f) {
    f.Root().Padding(10);
    Element tile = f.Key("tile").Button().Size(60, 40).AccessibleName("Tile");
    f.DragSource(tile, {"file:///opt/tovami/tovami.desktop"});
  });
  DropZone zone("Drop on");
  auto& target = zone.host;
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  gtk_window_move(GTK_WINDOW(target->Window()), 300, 0);
  gtk_window_move(GTK_WINDOW(source->Window()), 0, 0);
  auto origin = [](GtkHost& h) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(static_cast<GtkWidget*>(h.Widget())), &x, &y);
    return std::pair<int, int>{x, y};
  };
  ASSERT_TRUE(PumpUntil([&] {
    return source->Frames() > 0 && target->Frames() > 0 && gtk_widget_get_mapped(static_cast<GtkWidget*>(target->Widget())) &&
           origin(*target).first >= 300 && target->Surface().FindKey("zone") != nullptr;
  }));
  bool began = false;
  g_signal_connect(static_cast<GtkWidget*>(source->Widget()), "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &began);
  const int sx = origin(*source).first, sy = origin(*source).second;
  const int tx = origin(*target).first, ty = origin(*target).second;
  Pointer p;
  ASSERT_NE(p.dpy, nullptr);
  p.MoveTo(sx + 40, sy + 30);
  p.Button(true);
  ASSERT_TRUE(PumpUntil([&] { return source->Surface().Pressed() != 0; }));
  p.MoveTo(sx + 80, sy + 60, 8);
  ASSERT_TRUE(PumpUntil([&] { return began; }));
  ASSERT_TRUE(p.DragOnto(tx + 60, ty + 40, zone.hovered));
  p.Button(false);
  ASSERT_TRUE(PumpUntil([&] { return !zone.got.empty(); }));
  EXPECT_EQ(zone.got[0].uris, std::vector<std::string>{"file:///opt/tovami/tovami.desktop"});
  EXPECT_TRUE(PumpUntil([&] { return !zone.hovered; }));
}

TEST_F(GtkHostTest, TextDraggedFromAnotherWidgetDropsAsText) {
  // A plain GTK drag source offering only text, in a window of its own.
  GtkWidget* from = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(from), 160, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(from), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_text_targets(box);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set_text(data, "拖来的字 dropped", -1);
                   }),
                   nullptr);
  gtk_widget_show_all(from);
  gtk_window_move(GTK_WINDOW(from), 0, 0);
  DropZone zone("Text drop");
  auto& target = zone.host;
  ASSERT_NE(target, nullptr);
  gtk_window_move(GTK_WINDOW(target->Window()), 300, 0);
  auto origin = [](GtkWidget* w) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    return std::pair<int, int>{x, y};
  };
  ASSERT_TRUE(PumpUntil([&] {
    return gtk_widget_get_mapped(box) && target->Frames() > 0 && gtk_widget_get_mapped(static_cast<GtkWidget*>(target->Widget())) &&
           origin(static_cast<GtkWidget*>(target->Widget())).first >= 300 && target->Surface().FindKey("zone") != nullptr;
  }));
  bool began = false;
  g_signal_connect(box, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &began);
  const int sx = origin(box).first, sy = origin(box).second;
  const int tx = origin(static_cast<GtkWidget*>(target->Widget())).first;
  const int ty = origin(static_cast<GtkWidget*>(target->Widget())).second;
  Pointer p;
  ASSERT_NE(p.dpy, nullptr);
  p.MoveTo(sx + 40, sy + 30);
  p.Button(true);
  p.MoveTo(sx + 90, sy + 60, 10);
  ASSERT_TRUE(PumpUntil([&] { return began; }));
  ASSERT_TRUE(p.DragOnto(tx + 60, ty + 40, zone.hovered));
  p.Button(false);
  ASSERT_TRUE(PumpUntil([&] { return !zone.got.empty(); }));
  EXPECT_TRUE(zone.got[0].uris.empty());
  EXPECT_EQ(zone.got[0].text, "拖来的字 dropped");
  target.reset();
  gtk_widget_destroy(from);
}

TEST_F(GtkHostTest, SystemSettingsReachTheSurface) {
  float v = -1;
  float target = 0;
  auto host = GtkHost::Window("Settings test", 100, 60, [&](Frame& f) {
    v = f.Key("box").Box().Animate("v", target, Motion::Tween(10, Linear()));
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > 0; }));
  GtkSettings* settings = gtk_settings_get_default();
  // The settings are the process's: the tests after this one get them back as they were.
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  g_object_set(settings, "gtk-enable-animations", FALSE, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().Preferences().reduced_motion; }));
  EXPECT_TRUE(host->Surface().Preferences().dark);
  EXPECT_TRUE(host->Surface().Theme().dark);
  // A ten-second tween lands at once.
  target = 5;
  host->Redraw();
  EXPECT_TRUE(PumpUntil([&] { return v == 5; }));
  g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
  EXPECT_TRUE(PumpUntil([&] { return host->Surface().Preferences().high_contrast; }));
  g_object_set(settings, "gtk-enable-animations", TRUE, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", theme,
               nullptr);
  g_free(theme);
}

TEST_F(GtkHostTest, AttachesToAWindowItDidNotMake) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  bool announced = false;
  auto host = GtkHost::Attach(window, [&](Frame& f) {
    f.Key("hello").Text("Hello");
    if (!announced) f.Announce("Saved");
    announced = true;
  });
  ASSERT_NE(host, nullptr);
  gtk_widget_show_all(window);
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > 0 && gtk_widget_get_mapped(static_cast<GtkWidget*>(host->Widget())); }));
  EXPECT_EQ(host->Window(), window);
  EXPECT_NE(host->Accessible(host->Surface().FindKey("hello")->id), nullptr);
  // The drawing area's accessible holds the element and the announcement.
  AtkObject* canvas = gtk_widget_get_accessible(static_cast<GtkWidget*>(host->Widget()));
  ASSERT_EQ(atk_object_get_n_accessible_children(canvas), 2);
  AtkObject* note = atk_object_ref_accessible_child(canvas, 1);
  EXPECT_EQ(atk_object_get_role(note), ATK_ROLE_NOTIFICATION);
  EXPECT_STREQ(atk_object_get_name(note), "Saved");
  g_object_unref(note);
  host.reset();
  gtk_widget_destroy(window);
}

// Text inserted or deleted through the editable-text interface is there when it is read back at
// once, as a dictation's insertion checks the character count to know the words came out whole.
TEST_F(GtkHostTest, EditsThroughAtkReadBackAtOnce) {
  std::string notes = "ab";
  auto host = GtkHost::Window("Edits test", 300, 120, [&](Frame& f) {
    f.Root().Padding(10);
    f.Key("notes").TextInput(notes, {true, false, ""}).Width(260).AccessibleName("Notes");
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > 0 && host->Surface().FindKey("notes") != nullptr; }));
  AtkObject* field = static_cast<AtkObject*>(host->Accessible(host->Surface().FindKey("notes")->id));
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(ATK_IS_EDITABLE_TEXT(field));
  gint at = 1;
  atk_editable_text_insert_text(ATK_EDITABLE_TEXT(field), "hello", 5, &at);
  EXPECT_EQ(at, 6);
  EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(field)), 7);
  EXPECT_EQ(notes, "ahellob");
  atk_editable_text_delete_text(ATK_EDITABLE_TEXT(field), 0, 1);
  EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(field)), 6);
  ASSERT_TRUE(PumpUntil([&] { return host->Draws() > 0 && !host->FramePending(); }));
  const std::uint64_t drawn = host->Draws();
  atk_editable_text_set_text_contents(ATK_EDITABLE_TEXT(field), "xyz");
  EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(field)), 3);
  EXPECT_EQ(notes, "xyz");
  // The frame built for the read-back is painted too, not only the state behind it changed.
  EXPECT_TRUE(PumpUntil([&] { return host->Draws() > drawn; }));
}

TEST_F(GtkHostTest, AShapedWindowPaintsEachFrameOnce) {
  int paints = 0;
  auto host = GtkHost::Window("Shaped test", 120, 60, [&](Frame& f) {
    f.Root().AlignItems(Align::Center).JustifyContent(Justify::Center).Children([&] {
      f.Key("dot").Box().Size(40, 40).Radius(20).Background(Color::Rgb(0xFF0000)).Paint([&](Painter&, Size) { ++paints; });
    });
  });
  ASSERT_NE(host, nullptr);
  host->ShapeByAlpha();
  auto* win = static_cast<GtkWidget*>(host->Window());
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Draws() > 0; }));
  auto pixel = [&](int x, int y) { return PixelAt(win, x, y); };
  const int paints_before = paints;
  const std::uint64_t frames_before = host->Frames(), draws_before = host->Draws();
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t drawn = host->Draws();
    host->Redraw();
    ASSERT_TRUE(PumpUntil([&] { return host->Draws() > drawn; }));
  }
  EXPECT_GE(host->Draws() - draws_before, 3u);
  EXPECT_EQ(std::uint64_t(paints - paints_before), host->Frames() - frames_before);
  // What the window shows is that one painting.
  EXPECT_TRUE(PumpUntil([&] { return pixel(60, 30) == 0xFF0000; })) << std::hex << pixel(60, 30);
}

// A shaped window stays mapped while it draws nothing (the overlay between dictations): to
// assistive technologies it is then neither visible nor showing, and it is again once it draws.
TEST_F(GtkHostTest, AShapedWindowThatDrawsNothingIsNotShowing) {
  bool dot = true;
  auto host = GtkHost::Window("Shaped states test", 120, 60, [&](Frame& f) {
    f.Root().AlignItems(Align::Center).JustifyContent(Justify::Center).Children([&] {
      if (dot) f.Key("dot").Box().Size(40, 40).Radius(20).Background(Color::Rgb(0xFF0000));
    });
  });
  ASSERT_NE(host, nullptr);
  host->ShapeByAlpha();
  auto* win = static_cast<GtkWidget*>(host->Window());
  const auto has = [&](AtkStateType state) {
    AtkStateSet* set = atk_object_ref_state_set(gtk_widget_get_accessible(win));
    const bool in = set && atk_state_set_contains_state(set, state);
    if (set) g_object_unref(set);
    return in;
  };
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Draws() > 0; }));
  EXPECT_TRUE(has(ATK_STATE_SHOWING));
  EXPECT_TRUE(has(ATK_STATE_VISIBLE));
  dot = false;
  host->Redraw();
  EXPECT_TRUE(PumpUntil([&] { return !has(ATK_STATE_SHOWING); }));
  EXPECT_FALSE(has(ATK_STATE_VISIBLE));
  EXPECT_TRUE(gtk_widget_get_mapped(win)) << "it stays mapped, ready for its next frame";
  dot = true;
  host->Redraw();
  EXPECT_TRUE(PumpUntil([&] { return has(ATK_STATE_SHOWING) && has(ATK_STATE_VISIBLE); }));
  // A window that is not shaped reads as the toolkit has it.
  auto plain = GtkHost::Window("Plain states test", 120, 60, [&](Frame& f) { f.Root(); });
  ASSERT_NE(plain, nullptr);
  auto* plain_win = static_cast<GtkWidget*>(plain->Window());
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(plain_win) && plain->Draws() > 0; }));
  AtkStateSet* set = atk_object_ref_state_set(gtk_widget_get_accessible(plain_win));
  EXPECT_TRUE(atk_state_set_contains_state(set, ATK_STATE_SHOWING));
  g_object_unref(set);
}

// A fake desktop portal on the test's session bus, answering with those settings.
class FakePortal {
 public:
  explicit FakePortal(std::vector<std::string> settings) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    watch_ = g_bus_watch_name_on_connection(
        bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &owned_, nullptr);
    const std::string script = std::string(TOVAMI_SOURCE_DIR) + "/platform/ui/testdata/fake_portal.py";
    std::vector<const char*> argv{TOVAMI_PYTHON, script.c_str()};
    for (const std::string& s : settings) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    portal_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
  }
  ~FakePortal() {
    if (watch_) g_bus_unwatch_name(watch_);
    if (portal_) {
      g_subprocess_force_exit(portal_);
      g_subprocess_wait(portal_, nullptr, nullptr);
      g_object_unref(portal_);
    }
    if (bus_) g_object_unref(bus_);
  }
  // Whether it runs and owns the portal's name.
  bool Owned() const { return portal_ && PumpUntil([&] { return owned_; }); }

 private:
  GDBusConnection* bus_ = nullptr;
  GSubprocess* portal_ = nullptr;
  guint watch_ = 0;
  bool owned_ = false;
};

// Runs what the main loop has ready, without waiting: frames that are due get built.
void RunReady() {
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Waits until what the X server asked to be painted has been: the server's exposure of a window
// just mapped may come after the host's first paint of it (late on a loaded machine). A round
// trip queues it, and one paint of the frame clock after it is read takes it in.
void PaintTheServersExposures(GtkWidget* win) {
  XSync(GDK_WINDOW_XDISPLAY(gtk_widget_get_window(win)), False);
  RunReady();
  GdkFrameClock* clock = gtk_widget_get_frame_clock(win);
  bool painted = false;
  const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                       *static_cast<bool*>(flag) = true;
                                     }),
                                     &painted);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  EXPECT_TRUE(PumpUntil([&] { return painted; }));
  g_signal_handler_disconnect(clock, id);
}

TEST_F(GtkHostTest, AWindowWhoseFrameLooksTheSamePaintsNothing) {
  Color fill = Color::Rgb(0x2060C0);
  std::string text = "Idle";
  auto host = GtkHost::Window("Idle test", 160, 80, [&](Frame& f) {
    f.Root().Padding(10).Children([&] {
      f.Key("box").Box().Size(40, 20).Radius(6).Background(fill).DropShadow(0, 2, 8, 0, Color::Rgba(0x000000, 80));
      f.Key("text").Text(text);
      f.Key("paint").Box().Size(10, 10).Paint([&](Painter& p, Size s) { p.FillRoundedRect({0, 0, s.w, s.h}, 2, fill); });
    });
  });
  ASSERT_NE(host, nullptr);
  auto* win = static_cast<GtkWidget*>(host->Window());
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Draws() > 0 && !host->FramePending(); }));
  PaintTheServersExposures(win);
  ASSERT_TRUE(PumpUntil([&] { return !host->FramePending(); }));
  const std::uint64_t draws = host->Draws();
  // The state behind the window may have changed: each refresh builds a frame, and none of
  // them looks different, so none is painted.
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t built = host->Frames();
    host->Refresh();
    ASSERT_TRUE(PumpUntil([&] { return host->Frames() > built && !host->FramePending(); }));
  }
  RunReady();
  EXPECT_EQ(host->Draws(), draws);
  // What changes is painted: a fill (also drawn by the paint callback), a text.
  const std::function<void()> edits[] = {[&] { fill = Color::Rgb(0xC02060); }, [&] { text = "Changed"; }};
  for (const auto& edit : edits) {
    const std::uint64_t drawn = host->Draws();
    edit();
    host->Refresh();
    EXPECT_TRUE(PumpUntil([&] { return host->Draws() > drawn; }));
  }
}

TEST_F(GtkHostTest, AnimationFramesRunOnlyWhileTheWindowShowsAndStopWhenDone) {
  float target = 0, value = 0;
  double length = 1000;
  auto host = GtkHost::Window("Animation test", 120, 60, [&](Frame& f) {
    value = f.Key("box").Box().Size(20, 20).Background(Color::Rgb(0x000000)).Animate("x", target,
                                                                                    Motion::Tween(length, Linear()));
  });
  ASSERT_NE(host, nullptr);
  auto* win = static_cast<GtkWidget*>(host->Window());
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Frames() > 0; }));
  // A long tween: frames keep coming while the window shows.
  target = 100;
  host->Redraw();
  std::uint64_t before = host->Frames();
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > before + 5; }));
  EXPECT_TRUE(host->FramePending());
  // Hidden, it builds no frames at all; shown again, the animation goes on.
  gtk_widget_hide(win);
  ASSERT_TRUE(PumpUntil([&] { return !host->FramePending(); }));
  before = host->Frames();
  TurnTheLoop(20);
  EXPECT_EQ(host->Frames(), before);
  EXPECT_FALSE(host->FramePending());
  gtk_widget_show(win);
  EXPECT_TRUE(PumpUntil([&] { return host->Frames() > before + 5; }));
  // A short tween: once it has landed no frame is wanted any more, and none is built.
  length = 0.2;
  target = 0;
  host->Redraw();
  ASSERT_TRUE(PumpUntil([&] { return value == 0 && !host->FramePending(); }));
  before = host->Frames();
  RunReady();
  EXPECT_EQ(host->Frames(), before);
  EXPECT_FALSE(host->FramePending());
}

TEST_F(GtkHostTest, WithReducedMotionAnAnimationWantsNoFrames) {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  float target = 0, value = -1;
  auto host = GtkHost::Window("Reduced motion test", 120, 60, [&](Frame& f) {
    value = f.Key("box").Box().Size(20, 20).Animate("x", target, Motion::Tween(1000, Linear()));
  });
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return host->Surface().Preferences().reduced_motion && host->Frames() > 0; }));
  target = 50;
  host->Redraw();
  ASSERT_TRUE(PumpUntil([&] { return value == 50 && !host->FramePending(); }));
  const std::uint64_t before = host->Frames();
  RunReady();
  EXPECT_EQ(host->Frames(), before);
  g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
}

TEST_F(GtkHostTest, ThePortalsColourSchemeAsksForDark) {
  FakePortal portal({"1"});
  ASSERT_TRUE(portal.Owned());
  auto host = GtkHost::Window("Portal test", 100, 60, [&](Frame& f) { f.Key("box").Box().Size(10, 10); });
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return host->Surface().Preferences().dark && host->Surface().Theme().dark; }));
  EXPECT_FALSE(host->Surface().Preferences().high_contrast);
}

TEST_F(GtkHostTest, ThePortalsContrastAsksForHighContrast) {
  FakePortal portal({"0", "1"});
  ASSERT_TRUE(portal.Owned());
  auto host = GtkHost::Window("Portal test", 100, 60, [&](Frame& f) { f.Key("box").Box().Size(10, 10); });
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return host->Surface().Preferences().high_contrast; }));
  EXPECT_FALSE(host->Surface().Preferences().dark);
}

}  // namespace
}  // namespace tovami::platform::ui

namespace tovami::platform::ui {
namespace {

// The window's pixels as the X server holds them.
RgbaImage Grab(GtkHost& host) {
  GdkWindow* w = gtk_widget_get_window(static_cast<GtkWidget*>(host.Widget()));
  Display* dpy = GDK_WINDOW_XDISPLAY(w);
  const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  XImage* img = XGetImage(dpy, GDK_WINDOW_XID(w), 0, 0, width, height, AllPlanes, ZPixmap);
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 255)};
  if (!img) return {};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* o = &out.pixels[(std::size_t(y) * width + x) * 4];
      o[0] = std::uint8_t(p >> 16);
      o[1] = std::uint8_t(p >> 8);
      o[2] = std::uint8_t(p);
    }
  }
  XDestroyImage(img);
  return out;
}

bool Inside(const Rect& r, const Rect& bounds) {
  return r.x >= bounds.x && r.y >= bounds.y && r.x + r.w <= bounds.x + bounds.w && r.y + r.h <= bounds.y + bounds.h;
}

// A dot slides along a track inside a card with a blurred shadow, beside a second shadowed
// card: each frame paints only the track, the shadows are blurred once and reused, and the
// window ends up showing exactly the last frame.
TEST_F(GtkHostTest, AFramePaintsOnlyWhatChangedAndReusesItsShadows) {
  float target = 0, x = 0;
  const Color card = Color::Rgb(0xFFFFFF), shade = Color::Rgba(0x000000, 70);
  auto host = GtkHost::Window("Damage test", 320, 200, [&](Frame& f) {
    f.Root().Background(Color::Rgb(0xF4F1EC)).Padding(16).Gap(14).Children([&] {
      f.Key("card").Column().Padding(12).Gap(6).Radius(10).Background(card).DropShadow(0, 4, 16, 0, shade).Children([&] {
        f.Text("A card that stays as it is").TextColor(Color::Rgb(0x202020));
        f.Key("track").Row().Size(220, 16).Children([&] {
          Element dot = f.Key("dot").Box();
          x = dot.Animate("x", target, Motion::Tween(0.6f, Linear()));
          dot.Margin({0, 0, 0, x}).Size(16, 16).Radius(8).Background(Color::Rgb(0x2060C0));
        });
      });
      f.Key("other").Box().Size(140, 40).Radius(8).Background(card).DropShadow(0, 2, 10, 1, shade);
    });
  });
  ASSERT_NE(host, nullptr);
  auto* win = static_cast<GtkWidget*>(host->Window());
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Draws() > 0 && !host->FramePending(); }));
  // The server's exposure of the new window is queued by now and merges into one more paint of
  // everything, which comes after it.
  XSync(GDK_WINDOW_XDISPLAY(gtk_widget_get_window(win)), False);
  const std::uint64_t exposed = host->Draws();
  host->Redraw();
  ASSERT_TRUE(PumpUntil([&] { return host->Draws() > exposed && !host->FramePending(); }));
  RunReady();
  const ElementInfo* track = host->Surface().FindKey("track");
  ASSERT_NE(track, nullptr);
  const float s = host->Scale();
  // The dot's whole path, in pixels, and the pixel of antialiasing around it.
  const Rect path{track->bounds.x * s - 2, track->bounds.y * s - 2, track->bounds.w * s + 4, track->bounds.h * s + 4};
  const PaintCounters before = PaintCountersNow();

  target = 200;
  host->Refresh();
  std::uint64_t drawn = host->Draws();
  int paints = 0;
  // A loaded server may still expose the whole window late (after its mapping settles); that
  // paint of everything is the server's asking, not a frame's damage.
  const Rect whole{0, 0, 320 * s, 200 * s};
  ASSERT_TRUE(PumpUntil([&] {
    if (host->Draws() != drawn) {
      drawn = host->Draws();
      const std::vector<Rect> painted = host->LastPaint();
      const bool exposure = std::any_of(painted.begin(), painted.end(), [&](const Rect& r) { return Inside(whole, r); });
      if (exposure) return x == target && !host->FramePending();
      ++paints;
      for (const Rect& r : painted) {
        EXPECT_TRUE(Inside(r, path)) << "painted " << r.x << "," << r.y << " " << r.w << "x" << r.h;
      }
    }
    return x == target && !host->FramePending();
  }));
  RunReady();
  EXPECT_GE(paints, 3);
  const PaintCounters after = PaintCountersNow();
  EXPECT_EQ(after.shadow_blurs, before.shadow_blurs);
  EXPECT_GT(after.shadow_reuses, before.shadow_reuses);  // the card under the dot, painted again

  // What the screen shows is the last frame, old place of the dot included.
  const RgbaImage shot = Grab(*host);
  const RgbaImage frame = host->Surface().Render(s);
  ASSERT_EQ(shot.width, frame.width);
  ASSERT_EQ(shot.height, frame.height);
  int differ = 0;
  for (int py = 0; py < frame.height; ++py) {
    for (int px = 0; px < frame.width; ++px) {
      const Color a = shot.At(px, py), b = frame.At(px, py);
      differ += std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2;
    }
  }
  EXPECT_EQ(differ, 0);
}

// A window wholly covered by another one builds no animation frames until it shows again.
TEST_F(GtkHostTest, ACoveredWindowWaitsWithItsAnimation) {
  auto host = GtkHost::Window("Covered test", 120, 80, [&](Frame& f) {
    f.Key("dot").Box().Size(20, 20).Background(Color::Rgb(0x000000)).Opacity(f.Key("pulse").Box().Loop("p", 1));
  });
  ASSERT_NE(host, nullptr);
  auto* win = static_cast<GtkWidget*>(host->Window());
  gtk_window_move(GTK_WINDOW(win), 40, 40);
  std::uint64_t before = 0;
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && (before = host->Frames()) > 0; }));
  ASSERT_TRUE(PumpUntil([&] { return host->Frames() > before + 5; }));
  auto cover = GtkHost::Window("Cover", 400, 300, [](Frame& f) { f.Root().Background(Color::Rgb(0xFFFFFF)); });
  ASSERT_NE(cover, nullptr);
  gtk_window_move(GTK_WINDOW(cover->Window()), 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !host->FramePending(); }));
  before = host->Frames();
  TurnTheLoop(20);
  EXPECT_EQ(host->Frames(), before);
  cover.reset();
  EXPECT_TRUE(PumpUntil([&] { return host->Frames() > before + 5; }));
}

// A window cut to what it draws has an empty shape while its content is still clear, and the
// X server then reports it wholly covered. Its own fade-in must still get its frames: before,
// the window waited for someone else's redraw to show at all (the dictation pill a second late).
TEST_F(GtkHostTest, AShapedWindowFadesInFromClearOnItsOwnFrames) {
  float target = 0;
  auto host = GtkHost::Window("Fade-in test", 120, 60, [&](Frame& f) {
    f.Root().AlignItems(Align::Center).JustifyContent(Justify::Center).Children([&] {
      Element dot = f.Key("dot").Box().Size(40, 40).Background(Color::Rgb(0xFF0000));
      dot.Opacity(dot.Animate("fade", target, Motion::Tween(1, Linear())));
    });
  });
  ASSERT_NE(host, nullptr);
  host->ShapeByAlpha();
  // Connected after the host's own handler, so the host has seen what this one sees.
  bool covered = false;
  g_signal_connect(static_cast<GtkWidget*>(host->Widget()), "visibility-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = e->visibility.state == GDK_VISIBILITY_FULLY_OBSCURED;
                     return FALSE;
                   }),
                   &covered);
  auto* win = static_cast<GtkWidget*>(host->Window());
  // Built and mapped, and drawing nothing, the window is covered by its own empty shape (an
  // empty shape may never be exposed, so no paint is waited for).
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(win) && host->Frames() > 0 && covered && !host->FramePending(); }))
      << "mapped " << gtk_widget_get_mapped(win) << " frames " << host->Frames() << " covered " << covered
      << " pending " << host->FramePending();
  auto pixel = [&](int x, int y) { return PixelAt(win, x, y); };

  // One redraw starts the fade; nothing else asks for a frame.
  target = 1;
  host->Redraw();
  EXPECT_TRUE(PumpUntil([&] { return pixel(60, 30) == 0xFF0000; })) << std::hex << pixel(60, 30);
  // Once in, it wants no more frames.
  EXPECT_TRUE(PumpUntil([&] { return !host->FramePending(); }));
  g_signal_handlers_disconnect_by_data(static_cast<GtkWidget*>(host->Widget()), &covered);
}

}  // namespace
}  // namespace tovami::platform::ui
