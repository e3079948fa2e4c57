// A real fcitx5 daemon on a private display and session bus loads the addon from a per-user
// data folder, and a GTK 3 entry using the Fcitx input-method module receives what the text
// service composes from keys typed through XTest. The service's own windows are read back from
// the X server, and its mode button through a desktop panel on the session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "platform/tsf/tsf_peers.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::platform::fcitx5 {
namespace {

namespace fs = std::filesystem;
using desktop::testing::GtkTarget;
using desktop::testing::VirtualDesktop;
using namespace std::chrono_literals;
namespace tsf = tovami::platform::tsf;

using tovami::testsupport::ReadFile;

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using tovami::testsupport::Eventually;

// A sanitized addon cannot be loaded into the daemon, which is not sanitized.
constexpr bool kSanitized = TOVAMI_FCITX5_SANITIZED != 0;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The GTK entry's text area on the screen.
Rect areaOf(GtkTarget& w, const std::string& name) {
  auto reply = nlohmann::json::parse(w.Ask("area " + name), nullptr, false);
  if (!reply.is_array() || reply.size() != 4) return {};
  return {reply[0].get<int>(), reply[1].get<int>(), reply[2].get<int>(), reply[3].get<int>()};
}

// The caret the entry gave the input method last, as the addon logged it.
std::optional<Rect> lastCaret(const std::string& log) {
  const std::string mark = "Tovami cursor ";
  auto at = log.rfind(mark);
  if (at == std::string::npos) return std::nullopt;
  Rect r;
  if (std::sscanf(log.c_str() + at + mark.size(), "%d,%d %dx%d", &r.x, &r.y, &r.width, &r.height) != 4)
    return std::nullopt;
  return r;
}

class Fcitx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitized addon cannot load into an unsanitized fcitx5";
    vd_ = VirtualDesktop::Start(true);
    ASSERT_TRUE(vd_);
    config_ = dir_.Path() + "/config";
    data_ = dir_.Path() + "/share";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // The user's own install: the addon's description in the user's data folder naming the
    // library by its full path, which Fcitx loads from there.
    if (installedData_.empty()) {
      if (addonDir_.empty()) addonDir_ = fs::path(TOVAMI_FCITX5_ADDON).parent_path().string();
      std::string conf = ReadFile(std::string(TOVAMI_FCITX5_DATA) + "/fcitx5/addon/tovami.conf");
      auto at = conf.find("Library=");
      ASSERT_NE(at, std::string::npos) << conf;
      conf.replace(at, conf.find('\n', at) - at, "Library=" + addonDir_ + "/libtovami-fcitx5");
      writeFile(data_ + "/fcitx5/addon/tovami.conf", conf);
    } else {
      data_ = installedData_;
    }
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    unsetenv("FCITX_ADDON_DIRS");
    writeFile(config_ + "/fcitx5/profile",
              "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=tovami\n\n"
              "[Groups/0/Items/0]\nName=tovami\nLayout=\n\n[GroupOrder]\n0=Default\n");
    // No framework hotkey takes a key the service should see.
    std::string hotkeys = "[Hotkey]\nEnumerateWithTriggerKeys=True\n";
    for (const char* group : {"TriggerKeys", "AltTriggerKeys", "EnumerateForwardKeys", "EnumerateBackwardKeys",
                              "EnumerateGroupForwardKeys", "EnumerateGroupBackwardKeys", "ActivateKeys",
                              "DeactivateKeys", "PrevPage", "NextPage", "PrevCandidate", "NextCandidate"})
      hotkeys += std::string("\n[Hotkey/") + group + "]\n";
    writeFile(config_ + "/fcitx5/config", hotkeys + "\n[Behavior]\nShareInputState=No\nPreeditEnabledByDefault=True\n");
    beforeDaemon();
    if (HasFatalFailure()) return;
    startDaemon();
    setenv("GTK_IM_MODULE", "fcitx", 1);
  }

  // What the session bus should offer before the daemon starts.
  virtual void beforeDaemon() {}

  void startDaemon() {
    log_ = dir_.Path() + "/fcitx5-" + std::to_string(++daemons_) + ".log";
    vd_->Spawn({"/bin/sh", "-c",
                std::string("exec ") + daemonEnv_ + TOVAMI_FCITX5 +
                    " -r --disable=all --enable=dbus,dbusfrontend,keyboard,tovami" + extraAddons_ +
                    " --verbose=tovami=5 >'" + log_ + "' 2>&1"});
    ASSERT_TRUE(Eventually([&] { return ReadFile(log_).find("Tovami text service started") != std::string::npos; }))
        << ReadFile(log_);
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // A window whose entry has focus and whose input context the addon serves.
  std::unique_ptr<GtkTarget> window(const std::vector<std::string>& widgets, const std::string& name) {
    std::size_t before = count(ReadFile(log_), "Tovami focus ");
    auto w = vd_->Window(widgets);
    EXPECT_TRUE(w);
    if (!w) return w;
    EXPECT_EQ(vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(w->Window())}), 0);
    focus(*w, name, before);
    return w;
  }

  // Focuses an entry and waits until the addon serves its input context.
  void focus(GtkTarget& w, const std::string& name, std::size_t before = std::string::npos) {
    if (before == std::string::npos) before = count(ReadFile(log_), "Tovami focus ");
    EXPECT_TRUE(w.Focus(name));
    EXPECT_TRUE(Eventually([&] { return count(ReadFile(log_), "Tovami focus ") > before; })) << ReadFile(log_);
  }

  void type(const std::string& keys) { ASSERT_EQ(vd_->Run({"xdotool", "type", "--delay", "40", keys}), 0); }
  void key(const std::string& name) { ASSERT_EQ(vd_->Run({"xdotool", "key", "--delay", "40", name}), 0); }

  static std::string text(GtkTarget& w, const std::string& name) {
    auto reply = nlohmann::json::parse(w.Text(name), nullptr, false);
    return reply.is_string() ? reply.get<std::string>() : std::string("<no reply>");
  }

  static std::string preedit(GtkTarget& w, const std::string& name) {
    auto reply = nlohmann::json::parse(w.Ask("preedit " + name), nullptr, false);
    return reply.is_string() ? reply.get<std::string>() : std::string("<no reply>");
  }

  // After the application's own edits moved the caret off the entry's start: waits until the
  // addon has that caret. The entry reports it after what it sent the input method before, a
  // reset among them, so nothing of the edits reaches the daemon after a dictation begun next.
  void editsReached(GtkTarget& w, const std::string& name) {
    const Rect area = areaOf(w, name);
    EXPECT_TRUE(Eventually([&] {
      std::optional<Rect> caret = lastCaret(ReadFile(log_));
      return caret && caret->x > area.x + 4;
    })) << ReadFile(log_);
  }

  // Types "nihao" into the focused entry and waits until it stands there as the composition
  // "ni hao", nothing committed yet.
  ::testing::AssertionResult composeNihao(GtkTarget& w, const std::string& name) {
    type("nihao");
    if (Eventually([&] { return preedit(w, name) == "ni hao"; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << preedit(w, name) << "\n" << ReadFile(log_);
  }

  // A window whose focused entry "e" holds "nihao" as its composition, where the candidate
  // window tests begin, under the keyboard settings `keyboard` (JSON) when given; null, with the
  // failure told, when it did not get that far.
  std::unique_ptr<GtkTarget> composingWindow(const std::string& keyboard = "") {
    if (!keyboard.empty()) writeFile(config_ + "/Tovami/keyboard.json", keyboard);
    auto w = window({"entry:e"}, "e");
    if (!w) return w;
    const ::testing::AssertionResult composed = composeNihao(*w, "e");
    EXPECT_TRUE(composed);
    if (!composed) w.reset();
    return w;
  }

  bool textBecomes(GtkTarget& w, const std::string& name, const std::string& expected) {
    return Eventually([&] { return text(w, name) == expected; });
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<VirtualDesktop> vd_;
  std::string config_, data_, log_;
  std::string addonDir_;       // where the addon, the service and its keyboard folder lie
  std::string installedData_;  // a data folder an install wrote the description into
  std::string extraAddons_;    // more of Fcitx's addons to enable, each after a comma
  std::string daemonEnv_;      // "env NAME=value " set for the daemon alone
  int daemons_ = 0;
};

TEST_F(Fcitx, PinyinTypedIntoAGtkEntryCommitsOnSpace) {
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  // The composition stands as preedit: nothing is in the entry's text yet.
  ASSERT_TRUE(composeNihao(*w, "e"));
  EXPECT_EQ(text(*w, "e"), "");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e") << "\n" << ReadFile(log_);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); }));
}

// One step typed both through XTest into the daemon and as the host program's event.
struct Step {
  std::string kind;  // "type", "key", or "tap" (Shift pressed and let go alone)
  std::string value;
};

// The same steps in tovami-tsf-host, one field a case, on a fresh profile: the texts it ends with.
std::vector<std::string> hostTexts(const std::vector<std::vector<Step>>& cases, const std::string& root) {
  std::vector<std::string> texts;
  fs::create_directories(root + "/run/tovami");
  fs::create_directories(root + "/config");
  tsf::ChildProcess host({TOVAMI_TSF_HOST}, {{"XDG_RUNTIME_DIR", root + "/run"}, {"XDG_CONFIG_HOME", root + "/config"}});
  if (!host.started() || !host.readLine(120000)) return texts;
  nlohmann::json state;
  auto event = [&](const nlohmann::json& e) {
    host.writeLine(e.dump());
    auto line = host.readLine(120000);
    state = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    event({{"focus", "case" + std::to_string(i)}});
    for (const Step& step : cases[i]) {
      if (step.kind == "tap") {
        event({{"down", step.value}});
        event({{"up", step.value}});
      } else {
        event({{step.kind, step.value}});
      }
    }
    texts.push_back(state.is_object() && state["text"].is_string() ? state["text"].get<std::string>() : "<no state>");
  }
  host.closeInput();
  host.wait(10000);
  return texts;
}

// Candidates picked by number on the first and a later page, Escape, and the Shift tap to
// English and back end with the text the same service gives in its own host program.
TEST_F(Fcitx, TypingEndsAsInTheHostProgram) {
  const std::vector<std::vector<Step>> cases = {
      {{"type", "shi"}, {"key", "2"}},
      {{"type", "shi"}, {"key", "Next"}, {"key", "3"}},
      {{"type", "nihao"}, {"key", "Escape"}},
      {{"type", "ni"}, {"tap", "Shift_L"}, {"type", "ab"}, {"tap", "Shift_L"}, {"type", "hao"}, {"key", "space"}},
  };
  auto expected = hostTexts(cases, dir_.Path() + "/host");
  ASSERT_EQ(expected.size(), cases.size());
  EXPECT_EQ(expected[2], "") << "Escape drops the composition";
  EXPECT_EQ(expected[3], "niab好") << "the tap commits the letters as typed and switches to English and back";
  std::vector<std::string> widgets;
  for (std::size_t i = 0; i < cases.size(); ++i) widgets.push_back("entry:case" + std::to_string(i));
  auto w = window(widgets, "case0");
  ASSERT_TRUE(w);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "case" + std::to_string(i);
    if (i) focus(*w, name);
    for (const Step& step : cases[i]) {
      if (step.kind == "type") type(step.value);
      else key(step.value);
    }
    // Every case composes first: until the entry has shown a preedit its keys may still be on
    // the way, and an empty text (the Escape case) would hold already.
    EXPECT_TRUE(Eventually([&] { return w->Ask("preedited " + name) == "true"; })) << "case " << i;
    EXPECT_TRUE(textBecomes(*w, name, expected[i])) << "case " << i << ": " << text(*w, name) << " and not " << expected[i];
    EXPECT_TRUE(Eventually([&] { return preedit(*w, name).empty(); })) << "case " << i;
  }
}

// Password entries, hidden or shown, get no composition: the keys reach the entry as typed.
// (Fcitx 5.0.21 keeps the input method out of a password field; where one reaches the addon it
// gives the service the password scope.)
TEST_F(Fcitx, APasswordEntryGetsNoComposition) {
  auto w = window({"entry:e", "secret:s", "password:p"}, "e");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Focus("s"));
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "s", "nihao ")) << text(*w, "s");
  EXPECT_EQ(w->Ask("preedited s"), "false");
  EXPECT_TRUE(w->Focus("p"));
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "p", "nihao ")) << text(*w, "p");
  EXPECT_EQ(w->Ask("preedited p"), "false");
  // The plain field composes again.
  focus(*w, "e");
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e");
}

// The input-method bridge's own server on the user's socket, driven by JSON lines.
class BridgeServer {
 public:
  explicit BridgeServer(const std::string& runtimeDir)
      : process_({TOVAMI_IME_SERVE, "--verifier=none"}, {{"XDG_RUNTIME_DIR", runtimeDir}}) {}
  bool listening() {
    auto first = process_.readLine(120000);
    return first && nlohmann::json::parse(*first, nullptr, false).value("event", "") == "listening";
  }
  // Sends a command and gives its reply; the addon answers on its own, from the daemon's loop.
  nlohmann::json command(const nlohmann::json& cmd) {
    process_.writeLine(cmd.dump());
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = process_.readLine(1000);
      if (!line) continue;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("cmd")) return j;
    }
    return nlohmann::json();
  }
  // A capture once the addon's pipe client has reached the server.
  nlohmann::json capture(const std::string& session) {
    nlohmann::json reply;
    auto end = std::chrono::steady_clock::now() + 30s;
    do {
      reply = command({{"cmd", "capture"}, {"session", session}});
      std::string error = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
      if (error.find("unavailable") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return reply;
  }
  // Ends the server as a crash would, without a word to its clients.
  void kill() { process_.wait(0); }
  ~BridgeServer() {
    process_.closeInput();
    process_.wait(10000);
  }

 private:
  tsf::ChildProcess process_;
};

// A dictation from the desktop program's side of the pipe reaches the focused GTK entry through
// the addon: the draft as preedit, then the final text as a commit.
TEST_F(Fcitx, ADictationLandsInTheEntryThroughTheAddon) {
  BridgeServer server(vd_->RuntimeDir());
  ASSERT_TRUE(server.listening());
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Ask("set e \"one \""), "ok");
  ASSERT_EQ(w->Ask("caret e 4"), "ok");
  editsReached(*w, "e");
  auto begun = server.capture("s1");
  ASSERT_TRUE(begun["error"].is_null()) << begun.dump() << "\n" << ReadFile(log_);
  EXPECT_EQ(server.command({{"cmd", "mark"}, {"revision", 1}, {"text", "draft"}})["error"], nullptr);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e") == "draft"; })) << preedit(*w, "e");
  EXPECT_EQ(text(*w, "e"), "one ");
  auto done = server.command({{"cmd", "commit"}, {"text", "你好 world"}});
  EXPECT_EQ(done["outcome"], "applied") << done.dump();
  EXPECT_TRUE(textBecomes(*w, "e", "one 你好 world")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); }));
  // Typing goes on after the dictation.
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "one 你好 world你好")) << text(*w, "e");
}

// An application resets its entry's input method on edits of its own: GTK does when the entry
// is focused again, selecting its text. That reset comes over the session bus and a dictation
// begun at once over the pipe, so it may come after; with nothing of the dictation shown yet it
// ends nothing, and the draft and the commit still land.
TEST_F(Fcitx, AResetBeforeTheFirstDraftLeavesTheDictation) {
  BridgeServer server(vd_->RuntimeDir());
  ASSERT_TRUE(server.listening());
  // Focused by the window manager alone, which gives the only entry the focus without a reset.
  auto w = vd_->Window({"entry:e"});
  ASSERT_TRUE(w);
  ASSERT_EQ(vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(w->Window())}), 0);
  ASSERT_TRUE(Eventually([&] { return count(ReadFile(log_), "Tovami focus ") > 0; })) << ReadFile(log_);
  auto begun = server.capture("s1");
  ASSERT_TRUE(begun["error"].is_null()) << begun.dump() << "\n" << ReadFile(log_);
  auto resets = [&] {
    std::string log = ReadFile(log_);
    return count(log, "Tovami reset of ") + count(log, " reset by the client");
  };
  const std::size_t before = resets();
  ASSERT_EQ(w->Ask("focus e"), "ok");
  ASSERT_TRUE(Eventually([&] { return resets() > before; })) << ReadFile(log_);
  EXPECT_EQ(server.command({{"cmd", "mark"}, {"revision", 1}, {"text", "draft"}})["error"], nullptr);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e") == "draft"; })) << preedit(*w, "e") << "\n" << ReadFile(log_);
  auto done = server.command({{"cmd", "commit"}, {"text", "你好 world"}});
  EXPECT_EQ(done["outcome"], "applied") << done.dump() << "\n" << ReadFile(log_);
  EXPECT_TRUE(textBecomes(*w, "e", "你好 world")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); }));
}

// The daemon restarted (replaced) while the desktop program's side of the pipe runs: the new
// daemon's addon connects again, and the same window types and takes a dictation.
TEST_F(Fcitx, TheDaemonRestartedWhileTheDesktopProgramRuns) {
  BridgeServer server(vd_->RuntimeDir());
  ASSERT_TRUE(server.listening());
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  type("ni");
  ASSERT_TRUE(Eventually([&] { return preedit(*w, "e") == "ni"; })) << preedit(*w, "e");
  // Replaced mid-composition: the composition goes with the old daemon (GTK's Fcitx module may
  // keep showing its last preedit until the new daemon sends one).
  startDaemon();
  // GTK finds the new daemon by itself and makes the focused entry's input context there.
  ASSERT_TRUE(Eventually([&] {
    if (count(ReadFile(log_), "Tovami focus ") > 0) return true;
    vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(w->Window())});
    return false;
  })) << ReadFile(log_);
  std::string typedBefore = text(*w, "e");
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", typedBefore + "你好")) << text(*w, "e") << "\n" << ReadFile(log_);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); })) << preedit(*w, "e");
  auto begun = server.capture("s1");
  ASSERT_TRUE(begun["error"].is_null()) << begun.dump() << "\n" << ReadFile(log_);
  EXPECT_EQ(server.command({{"cmd", "commit"}, {"text", "world"}})["outcome"], "applied");
  EXPECT_TRUE(textBecomes(*w, "e", typedBefore + "你好world")) << text(*w, "e");
}

// A window on the X server as a client of its own sees it.
struct Shown {
  std::uint32_t window = 0;
  int x = 0, y = 0, width = 0, height = 0;
  int depth = 0;
};

class Screen {
 public:
  Screen() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Screen() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  Shown root() {
    xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    return geometry(r).value_or(Shown{});
  }

  std::optional<Shown> geometry(xcb_window_t w) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return std::nullopt;
    Shown s{w, g->x, g->y, g->width, g->height, g->depth};
    std::free(g);
    return s;
  }

  // The mapped override-redirect top-level window whose class instance is `kind`; with `mapped`
  // false also one shown before and hidden since, where it was last placed.
  std::optional<Shown> popup(const std::string& kind, bool mapped = true) {
    xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, r), nullptr);
    if (!tree) return std::nullopt;
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree), xcb_query_tree_children(tree) +
                                                                       xcb_query_tree_children_length(tree));
    std::free(tree);
    for (xcb_window_t w : children) {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
      bool shown = a && a->override_redirect && (!mapped || a->map_state == XCB_MAP_STATE_VIEWABLE);
      std::free(a);
      if (!shown) continue;
      xcb_get_property_reply_t* p = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
      std::string instance;
      if (p) instance = std::string(static_cast<const char*>(xcb_get_property_value(p)),
                                    static_cast<std::size_t>(xcb_get_property_value_length(p)));
      std::free(p);
      if (instance.c_str() == kind) return geometry(w);
    }
    return std::nullopt;
  }

  // Whether a point of a window lies inside its bounding shape.
  bool inShape(xcb_window_t w, int x, int y) {
    xcb_shape_get_rectangles_reply_t* r =
        xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, w, XCB_SHAPE_SK_BOUNDING), nullptr);
    if (!r) return false;
    bool inside = false;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i)
      inside |= x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height;
    std::free(r);
    return inside;
  }

  // The window holding the input focus.
  xcb_window_t focus() {
    xcb_get_input_focus_reply_t* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t w = f ? f->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    std::free(f);
    return w;
  }

  // What a window's WM_HINTS say of taking the input focus; none when it gives no input hint.
  std::optional<bool> takesInput(xcb_window_t w) {
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
    std::optional<bool> input;
    if (p && p->format == 32 && xcb_get_property_value_length(p) >= 8) {
      auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p));
      if (v[0] & 1) input = v[1] != 0;
    }
    std::free(p);
    return input;
  }

  // Says a compositing manager runs on the screen, as one does by owning its selection.
  bool claimCompositing() {
    const char* name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!a) return false;
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t owner = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    xcb_set_selection_owner(c_, owner, a->atom, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* o = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a->atom), nullptr);
    bool owned = o && o->owner == owner;
    std::free(o);
    std::free(a);
    return owned;
  }

  // A window's pixels as 0xAARRGGBB, rows top-down (the top byte is padding in a 24-bit one).
  std::vector<std::uint32_t> image(const Shown& w) {
    std::vector<std::uint32_t> out;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w.window, 0, 0, w.width, w.height, ~0u), nullptr);
    const std::size_t n = static_cast<std::size_t>(w.width) * w.height;
    if (image && xcb_get_image_data_length(image) >= static_cast<int>(n * 4)) {
      const std::uint8_t* d = xcb_get_image_data(image);
      for (std::size_t i = 0; i < n; ++i, d += 4)
        out.push_back(static_cast<std::uint32_t>(d[3]) << 24 | static_cast<std::uint32_t>(d[2]) << 16 |
                      static_cast<std::uint32_t>(d[1]) << 8 | d[0]);
    }
    std::free(image);
    return out;
  }

  // The pixel at a point of a window as 0xAARRGGBB (the top byte is padding in a 24-bit one).
  std::uint32_t pixel(xcb_window_t w, int x, int y) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0u),
        nullptr);
    std::uint32_t colour = 0xFFFFFFFFu;
    if (image && xcb_get_image_data_length(image) >= 4) {
      const std::uint8_t* d = xcb_get_image_data(image);
      colour = static_cast<std::uint32_t>(d[3]) << 24 | static_cast<std::uint32_t>(d[2]) << 16 |
               static_cast<std::uint32_t>(d[1]) << 8 | d[0];
    }
    std::free(image);
    return colour;
  }

 private:
  xcb_connection_t* c_;
};

struct Placement {
  const char* appearance;  // the keyboard setting
  bool atBottom;           // the window moved to the bottom of the screen
  bool composited;         // a compositing manager runs
  std::uint32_t background;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
  return out << p.appearance << (p.atBottom ? " at the bottom" : "") << (p.composited ? " composited" : "");
}

// The candidate window the service draws: a popup at the entry's caret, below it or, without
// room below, above it, inside the screen, in the light or dark colours the setting picks.
class FcitxCandidateWindow : public Fcitx, public ::testing::WithParamInterface<Placement> {};

TEST_P(FcitxCandidateWindow, ShownAtTheCaretOnScreen) {
  const Placement& p = GetParam();
  writeFile(config_ + "/Tovami/keyboard.json", std::string("{\"appearance\":\"") + p.appearance + "\"}");
  Screen screen;
  ASSERT_TRUE(screen.ok());
  Shown root = screen.root();
  if (p.composited) {
    ASSERT_TRUE(screen.claimCompositing());
  }
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  if (p.atBottom) {
    auto frame = screen.geometry(static_cast<xcb_window_t>(w->Window()));
    ASSERT_TRUE(frame);
    ASSERT_EQ(vd_->Run({"xdotool", "windowmove", "--sync", std::to_string(w->Window()), "300",
                        std::to_string(root.height - frame->height - 4)}),
              0);
    ASSERT_TRUE(Eventually([&] { return areaOf(*w, "e").y + areaOf(*w, "e").height > root.height - 60; }))
        << areaOf(*w, "e").y;
  }
  EXPECT_FALSE(screen.popup("Tovami.NativeCandidates"));
  ASSERT_TRUE(composeNihao(*w, "e"));
  Rect area = areaOf(*w, "e");
  ASSERT_GT(area.height, 0);
  int middle = area.y + area.height / 2;
  std::optional<Shown> shown;
  // Placed once the client's caret has reached the service.
  bool placed = Eventually([&] {
    shown = screen.popup("Tovami.NativeCandidates");
    if (!shown) return false;
    bool across = shown->x >= area.x - 1 && shown->x <= area.x + area.width;
    if (p.atBottom) return across && shown->y + shown->height <= middle && shown->y + shown->height >= area.y - 24;
    return across && shown->y >= middle && shown->y <= area.y + area.height + 24;
  });
  ASSERT_TRUE(shown) << ReadFile(log_);
  EXPECT_TRUE(placed) << "popup at " << shown->x << "," << shown->y << " " << shown->width << "x" << shown->height
                      << ", text area at " << area.x << "," << area.y << " " << area.width << "x" << area.height;
  EXPECT_GE(shown->x, 0);
  EXPECT_GE(shown->y, 0);
  EXPECT_LE(shown->x + shown->width, root.width);
  EXPECT_LE(shown->y + shown->height, root.height);
  EXPECT_GT(shown->width, 40);
  EXPECT_GT(shown->height, 16);
  // Between the frame's edge and the first cell lies the window's background. Under a compositing
  // manager the window has an alpha channel and its rounded corner is clear; without one the
  // corner is cut from the window's shape.
  std::uint32_t inside = screen.pixel(shown->window, 2, shown->height / 2);
  if (p.composited) {
    EXPECT_EQ(shown->depth, 32);
    EXPECT_EQ(inside, 0xFF000000u | p.background) << std::hex << inside;
    EXPECT_EQ(screen.pixel(shown->window, 0, 0) >> 24, 0u) << std::hex << screen.pixel(shown->window, 0, 0);
  } else {
    EXPECT_EQ(shown->depth, 24);
    EXPECT_EQ(inside & 0xFFFFFF, p.background) << std::hex << inside;
    EXPECT_TRUE(screen.inShape(shown->window, 2, shown->height / 2));
    EXPECT_FALSE(screen.inShape(shown->window, 0, 0));
  }
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return !screen.popup("Tovami.NativeCandidates"); }));
}

INSTANTIATE_TEST_SUITE_P(Appearances, FcitxCandidateWindow,
                         ::testing::Values(Placement{"light", false, false, 0xFFFFFF},
                                           Placement{"system", false, false, 0xFFFFFF},
                                           Placement{"dark", false, false, 0x202020},
                                           Placement{"dark", true, false, 0x202020},
                                           Placement{"light", false, true, 0xFFFFFF}),
                         [](const auto& info) {
                           return std::string(info.param.appearance) + (info.param.atBottom ? "AtTheBottom" : "") +
                                  (info.param.composited ? "Composited" : "");
                         });

// A desktop portal on the session bus says the desktop prefers dark, before the daemon starts.
class FcitxPortal : public Fcitx {
 protected:
  void beforeDaemon() override {
    portal_ = std::make_unique<tsf::ChildProcess>(
        std::vector<std::string>{TOVAMI_PYTHON, std::string(TOVAMI_FCITX5_TESTDATA) + "/portal.py", "1"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(portal_->started());
    ASSERT_EQ(portal_->readLine(30000).value_or(""), "ready");
  }

  void set(const std::string& key, int value) {
    std::string line = "set " + key + " " + std::to_string(value);
    portal_->writeLine(line);
    ASSERT_EQ(portal_->readLine(30000).value_or(""), line);
  }

  std::unique_ptr<tsf::ChildProcess> portal_;
};

// Where the keyboard settings do not choose, the candidate window takes the desktop's scheme and
// contrast, and an open one follows each change.
TEST_F(FcitxPortal, TheCandidateWindowFollowsTheDesktopScheme) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  auto w = composingWindow("{\"appearance\":\"system\"}");
  ASSERT_TRUE(w);
  auto background = [&]() -> std::uint32_t {
    std::optional<Shown> shown = screen.popup("Tovami.NativeCandidates");
    return shown ? screen.pixel(shown->window, 2, shown->height / 2) & 0xFFFFFF : 0x123456;
  };
  EXPECT_TRUE(Eventually([&] { return background() == 0x202020; })) << std::hex << background() << "\n" << ReadFile(log_);
  // High contrast on a dark desktop: the system's window colour, black.
  set("contrast", 1);
  EXPECT_TRUE(Eventually([&] { return background() == 0x000000; })) << std::hex << background();
  set("color-scheme", 0);
  set("contrast", 0);
  EXPECT_TRUE(Eventually([&] { return background() == 0xFFFFFF; })) << std::hex << background();
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return !screen.popup("Tovami.NativeCandidates"); }));
  // The next window too, and the keyboard setting still wins over the desktop.
  set("color-scheme", 1);
  ASSERT_TRUE(composeNihao(*w, "e"));
  EXPECT_TRUE(Eventually([&] { return background() == 0x202020; })) << std::hex << background();
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好你好")) << text(*w, "e");
  writeFile(config_ + "/Tovami/keyboard.json", "{\"appearance\":\"light\"}");
  ASSERT_TRUE(composeNihao(*w, "e"));
  EXPECT_TRUE(Eventually([&] { return background() == 0xFFFFFF; })) << std::hex << background();
}

// Without a portal the desktop's scheme is unknown and the window is light, as are the
// "system" cases of the placements above; a portal that leaves the bus is forgotten.
TEST_F(FcitxPortal, APortalLeavingTheBusIsForgotten) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return ReadFile(log_).find("Tovami desktop theme dark") != std::string::npos; }))
      << ReadFile(log_);
  portal_.reset();
  ASSERT_TRUE(Eventually([&] { return ReadFile(log_).find("Tovami desktop theme unknown") != std::string::npos; }))
      << ReadFile(log_);
  ASSERT_TRUE(composeNihao(*w, "e"));
  std::optional<Shown> shown;
  ASSERT_TRUE(Eventually([&] { return (shown = screen.popup("Tovami.NativeCandidates")).has_value(); }));
  EXPECT_TRUE(Eventually([&] { return (screen.pixel(shown->window, 2, shown->height / 2) & 0xFFFFFF) == 0xFFFFFF; }))
      << std::hex << screen.pixel(shown->window, 2, shown->height / 2);
}

// The columns of a popup that hold something besides its background, as runs [first, last]
// with at least `gap` clear columns between them (the border and the corners left out).
std::vector<std::pair<int, int>> inkRuns(const std::vector<std::uint32_t>& px, int width, int height, int gap) {
  const std::uint32_t background = px[static_cast<std::size_t>(height / 2) * width + 2] & 0xFFFFFF;
  const auto far = [&](std::uint32_t c) {
    int most = 0;
    for (int shift : {0, 8, 16})
      most = std::max(most, std::abs(static_cast<int>((c >> shift) & 0xFF) - static_cast<int>((background >> shift) & 0xFF)));
    return most > 48;
  };
  std::vector<std::pair<int, int>> runs;
  int clear = gap;
  for (int x = 3; x < width - 3; ++x) {
    bool ink = false;
    for (int y = 4; y < height - 4 && !ink; ++y) ink = far(px[static_cast<std::size_t>(y) * width + x]);
    if (!ink) {
      ++clear;
      continue;
    }
    if (clear >= gap || runs.empty()) runs.push_back({x, x});
    runs.back().second = x;
    clear = 0;
  }
  return runs;
}

// With emoji suggestions on, "nihao" offers emoji among its first page; each cell of the popup
// on the screen shows its candidate. A cell holds its label, a short gap and the candidate: a
// run of ink no wider than the label alone is a cell drawn blank.
TEST_F(Fcitx, EveryCellOfAPageWithEmojiHasInk) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  auto w = composingWindow("{\"emojiSuggestions\":true}");
  ASSERT_TRUE(w);
  std::optional<Shown> shown;
  std::vector<std::pair<int, int>> runs;
  std::vector<std::uint32_t> px;
  // Read once the popup shows the whole page: the label "1" through the last arrow.
  EXPECT_TRUE(Eventually([&] {
    shown = screen.popup("Tovami.NativeCandidates");
    if (!shown) return false;
    px = screen.image(*shown);
    if (px.size() != static_cast<std::size_t>(shown->width) * shown->height) return false;
    runs = inkRuns(px, shown->width, shown->height, 8);
    return runs.size() >= 6;
  })) << runs.size() << " runs of ink";
  ASSERT_GE(runs.size(), 6u);
  // The narrowest candidate with its label: one label digit, 3 px and a glyph of 16 px.
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_GE(runs[i].second - runs[i].first + 1, 20) << "cell " << i + 1 << " at x " << runs[i].first
                                                      << " holds its label alone";
  }
  key("Escape");
}

// A click on the first cell of the popup picks its candidate, as on the service's own window.
TEST_F(Fcitx, AClickOnTheCandidateWindowPicksACandidate) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  auto w = composingWindow();
  ASSERT_TRUE(w);
  const Rect area = areaOf(*w, "e");
  ASSERT_GT(area.height, 0);
  // Clicked once placed below the caret and settled there: shown before the caret reached the
  // service, it still moves, and a click that misses it lands in the entry, which ends the
  // composition as typed. The entry's caret for the composition stands right of where it
  // began, and the popup has followed the caret the addon got last.
  std::optional<Shown> shown;
  std::optional<Rect> caret;
  int settled = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::optional<Shown> now = screen.popup("Tovami.NativeCandidates");
    caret = lastCaret(ReadFile(log_));
    const bool placed = now && now->x >= area.x - 1 && now->x <= area.x + area.width &&
                        now->y >= area.y + area.height / 2 && caret && caret->x > area.x && now->x == caret->x &&
                        now->y >= caret->y + caret->height;
    const bool same = placed && shown && now->window == shown->window && now->x == shown->x &&
                      now->y == shown->y && now->width == shown->width && now->height == shown->height;
    settled = same ? settled + 1 : 0;
    shown = now;
    return settled >= 4;
  })) << (shown ? std::to_string(shown->x) + "," + std::to_string(shown->y) : std::string("no popup")) << " caret "
      << (caret ? std::to_string(caret->x) + "," + std::to_string(caret->y) : std::string("unknown")) << "\n"
      << ReadFile(log_);
  ASSERT_EQ(vd_->Run({"xdotool", "mousemove", "--sync", std::to_string(shown->x + 16),
                      std::to_string(shown->y + shown->height / 2), "click", "1"}),
            0);
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e") << "\n" << ReadFile(log_);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !screen.popup("Tovami.NativeCandidates"); }));
}

// The addon's tick held off: what moves a popup then is the event that moved the caret.
class FcitxWithoutTick : public Fcitx {
 protected:
  void SetUp() override {
    daemonEnv_ = "env TOVAMI_FCITX5_TICK_MS=3600000 ";
    Fcitx::SetUp();
  }
};

// The entry reports its caret after it drew the composition a key made, so the candidate window
// shown for that key stands where the caret was before it. It follows the caret's report at
// once, not on the next tick, and never takes the input focus from the entry.
TEST_F(FcitxWithoutTick, TheCandidateWindowFollowsTheCaretAtOnce) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  const xcb_window_t focused = screen.focus();
  ASSERT_TRUE(composeNihao(*w, "e"));
  const Rect area = areaOf(*w, "e");
  ASSERT_GT(area.height, 0);
  std::optional<Shown> shown;
  std::optional<Rect> caret;
  EXPECT_TRUE(Eventually([&] {
    shown = screen.popup("Tovami.NativeCandidates");
    caret = lastCaret(ReadFile(log_));
    return shown && caret && caret->x > area.x + 8 && shown->x == caret->x && shown->y >= caret->y + caret->height;
  })) << (shown ? std::to_string(shown->x) + "," + std::to_string(shown->y) : std::string("no popup")) << " caret "
      << (caret ? std::to_string(caret->x) + "," + std::to_string(caret->y) : std::string("unknown")) << "\n"
      << ReadFile(log_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(screen.focus(), focused);
  EXPECT_EQ(screen.takesInput(shown->window), std::optional<bool>(false));
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return !screen.popup("Tovami.NativeCandidates"); }));
  EXPECT_EQ(screen.focus(), focused);
}

// A desktop panel as Fcitx's kimpanel addon serves one: the properties it registers and updates.
class FcitxPanel : public Fcitx {
 protected:
  void SetUp() override {
    extraAddons_ = ",kimpanel";
    Fcitx::SetUp();
  }

  // The label of the property of that key as the panel saw it last, after reading what came.
  std::string label(const std::string& key) {
    while (auto line = panel_->readLine(200)) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_object() || !j["args"].is_array()) continue;
      std::vector<std::string> properties;
      for (const auto& a : j["args"]) {
        if (a.is_string()) properties.push_back(a.get<std::string>());
        else if (a.is_array())
          for (const auto& e : a)
            if (e.is_string()) properties.push_back(e.get<std::string>());
      }
      for (const std::string& property : properties)
        if (property.rfind(key + ":", 0) == 0) {
          auto rest = property.substr(key.size() + 1);
          labels_[key] = rest.substr(0, rest.find(':'));
        }
    }
    return labels_.count(key) ? labels_[key] : std::string();
  }

  std::unique_ptr<tsf::ChildProcess> panel_;
  std::map<std::string, std::string> labels_;
};

// The service's mode button is a status action: its label is the mode, and activating it from the
// panel switches the mode as a click on the button does. The mode badge shows at the caret.
TEST_F(FcitxPanel, TheModeButtonIsAStatusActionThatTogglesTheMode) {
  Screen screen;
  ASSERT_TRUE(screen.ok());
  panel_ = std::make_unique<tsf::ChildProcess>(
      std::vector<std::string>{TOVAMI_PYTHON, std::string(TOVAMI_FCITX5_TESTDATA) + "/kimpanel.py"},
      std::map<std::string, std::string>{});
  ASSERT_TRUE(panel_->started());
  ASSERT_EQ(panel_->readLine(30000).value_or(""), "ready");
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  const std::string mode = "/Fcitx/tovami-mode";
  ASSERT_TRUE(Eventually([&] { return label(mode) == "中"; })) << label(mode) << "\n" << ReadFile(log_);
  EXPECT_FALSE(screen.popup("Tovami.ModeBadge", false));
  panel_->writeLine("trigger " + mode);
  ASSERT_TRUE(Eventually([&] { return label(mode) == "En"; })) << label(mode) << "\n" << ReadFile(log_);
  // The badge shows the new mode under the caret for a second: its window may be hidden again.
  std::optional<Shown> badge;
  EXPECT_TRUE(Eventually([&] { return (badge = screen.popup("Tovami.ModeBadge", false)).has_value(); })) << ReadFile(log_);
  if (badge) {
    Rect area = areaOf(*w, "e");
    EXPECT_GE(badge->y, area.y + area.height / 2);
    EXPECT_GE(badge->x, area.x - 1);
    EXPECT_LE(badge->x, area.x + area.width);
    EXPECT_EQ(badge->width, badge->height);
  }
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "nihao ")) << text(*w, "e");
  EXPECT_EQ(w->Ask("preedited e"), "false");
  panel_->writeLine("trigger " + mode);
  ASSERT_TRUE(Eventually([&] { return label(mode) == "中"; })) << label(mode);
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "nihao 你好")) << text(*w, "e");
  // A Shift tap switches too and the label follows. A tap the loaded machine made too long to
  // count as one switches nothing, so it is tried again.
  bool switched = false;
  for (int attempt = 0; attempt < 4 && !switched; ++attempt) {
    ASSERT_EQ(vd_->Run({"xdotool", "key", "Shift_L"}), 0);
    switched = Eventually([&] { return label(mode) == "En"; }, 5s);
  }
  EXPECT_TRUE(switched) << label(mode);
}

// The desktop program ended in the middle of a dictation: the addon drops the draft (no
// preedit left standing, the entry's text as before), typing goes on, and the program started
// again gets the next dictation through.
TEST_F(Fcitx, TheDesktopProgramEndedMidDictation) {
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Ask("set e \"one \""), "ok");
  ASSERT_EQ(w->Ask("caret e 4"), "ok");
  editsReached(*w, "e");
  {
    BridgeServer server(vd_->RuntimeDir());
    ASSERT_TRUE(server.listening());
    auto begun = server.capture("s1");
    ASSERT_TRUE(begun["error"].is_null()) << begun.dump() << "\n" << ReadFile(log_);
    EXPECT_EQ(server.command({{"cmd", "mark"}, {"revision", 1}, {"text", "draft"}})["error"], nullptr);
    ASSERT_TRUE(Eventually([&] { return preedit(*w, "e") == "draft"; })) << preedit(*w, "e");
    server.kill();
  }
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); })) << preedit(*w, "e") << "\n" << ReadFile(log_);
  EXPECT_EQ(text(*w, "e"), "one ");
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "one 你好")) << text(*w, "e");
  BridgeServer again(vd_->RuntimeDir());
  ASSERT_TRUE(again.listening());
  auto begun = again.capture("s2");
  ASSERT_TRUE(begun["error"].is_null()) << begun.dump() << "\n" << ReadFile(log_);
  EXPECT_EQ(again.command({{"cmd", "mark"}, {"revision", 1}, {"text", "dra"}})["error"], nullptr);
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e") == "dra"; })) << preedit(*w, "e");
  EXPECT_EQ(again.command({{"cmd", "commit"}, {"text", "two"}})["outcome"], "applied");
  EXPECT_TRUE(textBecomes(*w, "e", "one 你好two")) << text(*w, "e");
  EXPECT_TRUE(Eventually([&] { return preedit(*w, "e").empty(); })) << preedit(*w, "e");
}

// Installed for one user without root (the install rules under a prefix in the home folder): the
// daemon loads the addon from the user's data folder and the copy types.
class FcitxInstalled : public Fcitx {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitized addon cannot load into an unsanitized fcitx5";
    prefix_ = dir_.Path() + "/home/.local";
    ASSERT_EQ(install(), 0);
    installedData_ = prefix_ + "/share";
    Fcitx::SetUp();
  }
  int install() {
    std::string command = std::string("'") + TOVAMI_CMAKE + "' --install '" + TOVAMI_BINARY_DIR + "' --prefix '" + prefix_ +
                          "' --component tovami-fcitx5 >'" + dir_.Path() + "/install.log' 2>&1";
    return std::system(command.c_str());
  }
  std::string prefix_;
};

TEST_F(FcitxInstalled, TheDaemonLoadsTheUsersInstall) {
  const std::string folder = prefix_ + "/lib/tovami/fcitx5";
  for (const char* file : {"libtovami-fcitx5.so", "TovamiTSF.so", "libtovami_tsf_user.so", "keyboard/runtime.json"})
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + file)) << file << "\n" << ReadFile(dir_.Path() + "/install.log");
  EXPECT_NE(ReadFile(log_).find("Tovami text service started from " + folder + "/TovamiTSF.so"), std::string::npos)
      << ReadFile(log_);
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e") << "\n" << ReadFile(log_);
}

// A keyboard runtime that is missing or tampered with: the service refuses to compose, the
// Fcitx log says why, and the keys reach the entry as typed.
class FcitxBadRuntime : public Fcitx, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitized addon cannot load into an unsanitized fcitx5";
    fs::path built = fs::path(TOVAMI_FCITX5_ADDON).parent_path();
    addonDir_ = dir_.Path() + "/addon";
    fs::create_directories(addonDir_);
    for (const char* file : {"libtovami-fcitx5.so", "TovamiTSF.so"})
      fs::copy_file(built / file, fs::path(addonDir_) / file);
    if (GetParam() == "tampered") {
      fs::copy(built / "keyboard", fs::path(addonDir_) / "keyboard", fs::copy_options::recursive);
      // One byte of the schema changed, its size kept.
      std::fstream schema(addonDir_ + "/keyboard/data/build/tovami_pinyin.schema.yaml",
                          std::ios::in | std::ios::out | std::ios::binary);
      schema.seekp(0);
      schema.put('#');
    }
    Fcitx::SetUp();
  }
};

TEST_P(FcitxBadRuntime, RefusesToComposeAndSaysWhy) {
  const std::string why = GetParam() == "tampered" ? "a file differs from the one installed" : "it is missing";
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  type("nihao");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "nihao ")) << text(*w, "e");
  EXPECT_EQ(w->Ask("preedited e"), "false");
  const std::string refused = "Tovami: the keyboard runtime " + addonDir_ + "/keyboard is refused: " + why;
  EXPECT_TRUE(Eventually([&] { return ReadFile(log_).find(refused) != std::string::npos; })) << ReadFile(log_);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, FcitxBadRuntime, ::testing::Values("missing", "tampered"));

}  // namespace
}  // namespace tovami::platform::fcitx5
