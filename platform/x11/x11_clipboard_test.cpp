// GoogleTest before the X headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/x11/x11_clipboard.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "platform/desktop/x11_errors.h"
#include "platform/x11/testing/x_session.h"
#include "testsupport/wait.h"

namespace tovami::platform::x11 {
namespace {

using testing::XSession;
using namespace std::chrono_literals;

// A GTK application reading the clipboard.
constexpr const char* kGtkRead = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
c = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if sys.argv[1] == 'text':
    t = c.wait_for_text()
    sys.stdout.write(t if t is not None else '<none>')
else:
    d = c.wait_for_contents(Gdk.Atom.intern(sys.argv[1], False))
    sys.stdout.buffer.write(d.get_data() if d is not None else b'<none>')
)";

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The keepers this process started and has not reaped (its children by that name).
std::vector<pid_t> Keepers() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the command name is cut to 15 characters.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && line.substr(open + 1, close - open - 1) == "tovami-clipboar") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Waits for the keeper's end and reaps it; false when it still runs after `wait`.
bool KeeperEnds(pid_t pid, std::chrono::milliseconds wait = 30s) {
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = XSession::Start();
    ASSERT_TRUE(s) << support::MessageOf(s.error());
    session = std::move(*s);
    // Deadlines a loaded machine cannot reach by a slow peer alone; the tests that reach one
    // on purpose open their own clipboard with a short one.
    Reopen(10s, 3s);
  }
  void Reopen(std::chrono::milliseconds read, std::chrono::milliseconds requestor, std::string keeper = "") {
    clip.reset();
    X11ClipboardOptions o;
    o.display = session->Display();
    o.read_deadline = read;
    o.requestor_deadline = requestor;
    o.manager_deadline = 30s;
    o.keeper = std::move(keeper);
    o.keeper_deadline = 30s;
    auto c = X11Clipboard::Open(o);
    ASSERT_TRUE(c) << support::MessageOf(c.error());
    clip = std::move(*c);
  }
  void TearDown() override {
    clip.reset();
    // A keeper a test left running is a fault of that test; it is ended all the same.
    const auto left = Keepers();
    EXPECT_TRUE(left.empty()) << left.size() << " keepers still run";
    for (pid_t pid : left) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    session.reset();
  }

  std::string Xclip(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = session->Run(argv);
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : std::string();
  }
  // xclip owning the clipboard until the test ends or another owner comes.
  testing::Child XclipOwner(const std::string& type, const std::string& data) {
    auto before = clip->Revision();
    auto child = session->Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", type}, data);
    EXPECT_TRUE(child);
    // xclip starting up on a loaded machine can take seconds.
    testsupport::Eventually([&] { return clip->Revision() != before; }, testsupport::kWaitBound, 10ms);
    return std::move(*child);
  }
  std::string Gtk(const std::string& what) {
    auto r = session->Run({"dbus-run-session", "--", "/usr/bin/python3", "-c", kGtkRead, what}, "", 20s);
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : std::string();
  }

  std::unique_ptr<XSession> session;
  std::unique_ptr<X11Clipboard> clip;
};

TEST_F(X11ClipboardTest, OurTextAndMarkerReachOtherClients) {
  std::string text = "Grüße, 你好\nsecond line";
  auto rev0 = clip->Revision();
  EXPECT_NE(rev0, 0u);
  auto rev = clip->Write({{kClipText, text}, {kClipInternalMarker, std::string(1, '\1')}});
  ASSERT_TRUE(rev);
  EXPECT_GT(*rev, rev0);
  EXPECT_EQ(clip->Revision(), *rev);
  EXPECT_TRUE(clip->Owned());
  EXPECT_EQ(Xclip({}), text);
  EXPECT_EQ(Xclip({"-t", "text/plain;charset=utf-8"}), text);
  EXPECT_EQ(Xclip({"-t", "STRING"}), "Gr\xfc\xdf\x65, ??\nsecond line");
  EXPECT_EQ(Xclip({"-t", kClipInternalMarker}), "\1");
  std::string targets = Xclip({"-t", "TARGETS"});
  for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "TEXT", kClipInternalMarker})
    EXPECT_NE(targets.find(t), std::string::npos) << t;
  EXPECT_EQ(Gtk("text"), text);
  EXPECT_FALSE(clip->Write({{kClipText, "a"}, {kClipText, "b"}}));
}

TEST_F(X11ClipboardTest, LargeImagesGoIncrementallyBothWays) {
  std::string png = "\x89PNG\r\n\x1a\n" + Noise(2'900'000, 7);
  ASSERT_TRUE(clip->Write({{kClipPng, png}}));
  EXPECT_EQ(Xclip({"-t", "image/png"}), png);
  EXPECT_EQ(Gtk("image/png"), png);

  std::string other = "\x89PNG\r\n\x1a\n" + Noise(3'000'000, 8);
  auto owner = XclipOwner("image/png", other);
  EXPECT_FALSE(clip->Owned());
  auto formats = clip->Formats();
  ASSERT_TRUE(formats);
  EXPECT_NE(std::find(formats->begin(), formats->end(), "image/png"), formats->end());
  auto got = clip->Read(kClipPng, 10'000'000);
  ASSERT_TRUE(got) << support::MessageOf(got.error());
  EXPECT_EQ(*got, other);
  // Above the limit: exactly limit + 1 bytes are held.
  auto capped = clip->Read(kClipPng, 1'000'000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 1'000'001u);
  auto missing = clip->Read(kClipText, 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(support::IsIn(missing.error(), *ErrClipUnavailable()));
}

TEST_F(X11ClipboardTest, RevisionCountsEveryOwnerChange) {
  auto r1 = clip->Revision();
  auto owner = XclipOwner("UTF8_STRING", "from xclip");
  auto r2 = clip->Revision();
  EXPECT_GT(r2, r1);
  EXPECT_EQ(clip->Revision(), r2);
  auto text = clip->Read(kClipText, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "from xclip");
  auto w = clip->Write({{kClipText, "ours"}});
  ASSERT_TRUE(w);
  EXPECT_GT(*w, r2);
  owner.Wait(5s);  // xclip leaves once it lost the clipboard
  EXPECT_TRUE(clip->Owned());
}

TEST_F(X11ClipboardTest, SaveAndRestoreKeepEveryTarget) {
  std::string png = "\x89PNG\r\n\x1a\n" + Noise(500'000, 9);
  auto owner = XclipOwner("image/png", png);
  auto saved = clip->Save(64 << 20);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->complete);
  ASSERT_TRUE(clip->Write({{kClipText, "dictated"}, {kClipInternalMarker, "\1"}}));
  EXPECT_EQ(Xclip({}), "dictated");
  ASSERT_EQ(clip->Restore(*saved), nullptr);
  EXPECT_EQ(Xclip({"-t", "image/png"}), png);
  auto small = clip->Save(1000);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->complete);
  // A clipboard that held nothing is left empty again.
  ASSERT_EQ(clip->Restore(ClipSnapshot{}), nullptr);
  auto none = clip->Formats();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An owner on its own connection that never answers, or answers with an endless INCR.
class HostileOwner {
 public:
  HostileOwner(const std::string& display, bool endless) : endless_(endless) {
    dpy_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  // The size of the INCR chunks from now on.
  void SetChunkSize(size_t bytes) { chunk_size_ = bytes; }

  ~HostileOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }

 private:
  void Loop() {
    Atom incr = XInternAtom(dpy_, "INCR", False);
    Window requestor = 0;
    Atom property = 0;
    std::string chunk;
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest && endless_) {
          auto& req = ev.xselectionrequest;
          requestor = req.requestor;
          property = req.property;
          XSelectInput(dpy_, requestor, PropertyChangeMask);
          long size = 1 << 30;
          XChangeProperty(dpy_, requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.requestor = requestor;
          reply.selection = req.selection;
          reply.target = req.target;
          reply.property = property;
          reply.time = req.time;
          XSendEvent(dpy_, requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete &&
                   ev.xproperty.window == requestor && ev.xproperty.atom == property) {
          chunk.assign(chunk_size_, 'x');
          XChangeProperty(dpy_, requestor, property, XA_STRING, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
        }
        XFlush(dpy_);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  bool endless_;
  Display* dpy_;
  Window win_;
  Atom clipboard_;
  std::atomic<bool> stop_{false};
  // Small chunks by default: on an idle machine 4 KiB ones reached the 100 MB limit inside the
  // read's deadline, and the read then ends with the capped bytes rather than at the deadline.
  std::atomic<size_t> chunk_size_{64};
  std::thread thread_;
};

TEST_F(X11ClipboardTest, HostileOwnersAreBounded) {
  Reopen(1500ms, 3s);
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless INCR" : "silent");
    HostileOwner owner(session->Display(), endless);
    auto start = std::chrono::steady_clock::now();
    auto got = clip->Read("image/png", 100'000'000);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(support::IsIn(got.error(), *ErrClipChanged()));
    EXPECT_LT(took, 30s);  // the deadline is 1.5 s; an unbounded read never ends
    if (endless) {
      // With a small limit the endless stream stops at limit + 1 bytes, in few round trips.
      owner.SetChunkSize(4096);
      auto capped = clip->Read("image/png", 10'000);
      ASSERT_TRUE(capped);
      EXPECT_EQ(capped->size(), 10'001u);
    }
  }
  // Our own service still answers afterwards.
  ASSERT_TRUE(clip->Write({{kClipText, "after"}}));
  EXPECT_EQ(Xclip({}), "after");
}

// A clipboard manager on its own connection: on SAVE_TARGETS it copies the text and then
// serves it as the new owner.
class Manager {
 public:
  explicit Manager(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD_MANAGER", False), win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Manager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  std::atomic<bool> saved{false};

 private:
  void Loop() {
    Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom save = XInternAtom(dpy_, "SAVE_TARGETS", False), prop = XInternAtom(dpy_, "KEPT", False);
    XSelectionRequestEvent request{};
    bool pending = false;
    std::string text;
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest && ev.xselectionrequest.target == save) {
          request = ev.xselectionrequest;
          pending = true;
          XConvertSelection(dpy_, clipboard, utf8, prop, win_, CurrentTime);
        } else if (ev.type == SelectionNotify && pending) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
          if (data != nullptr) {
            text.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
          }
          XSetSelectionOwner(dpy_, clipboard, win_, CurrentTime);
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.requestor = request.requestor;
          reply.selection = request.selection;
          reply.target = save;
          reply.property = request.property;
          reply.time = request.time;
          XSendEvent(dpy_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
          pending = false;
          saved = true;
        } else if (ev.type == SelectionRequest && ev.xselectionrequest.target == utf8) {
          auto& req = ev.xselectionrequest;
          XChangeProperty(dpy_, req.requestor, req.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.requestor = req.requestor;
          reply.selection = req.selection;
          reply.target = req.target;
          reply.property = req.property;
          reply.time = req.time;
          XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        }
        XFlush(dpy_);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  Display* dpy_;
  Window win_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(X11ClipboardTest, CloseHandsTheContentToAClipboardManager) {
  Manager manager(session->Display());
  ASSERT_TRUE(clip->Write({{kClipText, "outlives us"}}));
  clip->Close();
  EXPECT_TRUE(manager.saved);
  EXPECT_EQ(Xclip({}), "outlives us");
}

// Content put back for the user goes to a keeper of its own: it stays whole and served with
// every target after this clipboard is gone, and the keeper leaves once another program owns
// the clipboard.
TEST_F(X11ClipboardTest, RestoredContentOutlivesUsInAKeeper) {
  Reopen(10s, 3s, TOVAMI_CLIPBOARD_KEEPER);
  const std::string png = "\x89PNG\r\n\x1a\n" + Noise(3'000'000, 11);
  std::optional<ClipSnapshot> saved;
  {
    auto owner = XclipOwner("image/png", png);
    auto s = clip->Save(64 << 20);
    ASSERT_TRUE(s);
    saved = *s;
    saved->content.push_back({kClipInternalMarker, "\1"});
    ASSERT_TRUE(clip->Write({{kClipText, "dictated"}}));
    owner.Wait(10s);
  }
  ASSERT_EQ(clip->Restore(*saved), nullptr);
  EXPECT_FALSE(clip->Owned());
  const auto keepers = Keepers();
  ASSERT_EQ(keepers.size(), 1u);
  // Read back through our own service while it still runs, then by others once it is gone.
  auto back = clip->Read(kClipPng, 10'000'000);
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  EXPECT_TRUE(*back == png);
  EXPECT_EQ(clip->Close(), Handover::kNothing);
  clip.reset();
  EXPECT_TRUE(Xclip({"-t", "image/png"}) == png);
  EXPECT_EQ(Xclip({"-t", kClipInternalMarker}), "\1");
  const std::string targets = Xclip({"-t", "TARGETS"});
  for (const char* t : {"TARGETS", "image/png", kClipInternalMarker}) EXPECT_NE(targets.find(t), std::string::npos) << t;
  EXPECT_EQ(Gtk("image/png"), png);
  EXPECT_EQ(waitpid(keepers[0], nullptr, WNOHANG), 0);  // still serving
  Reopen(10s, 3s);
  auto next = XclipOwner("UTF8_STRING", "copied later");
  EXPECT_TRUE(KeeperEnds(keepers[0]));
  EXPECT_EQ(Xclip({}), "copied later");
}

// A program killed the moment its keeper starts (here by the keeper's own launcher) still
// leaves the keeper the whole content, larger than any pipe holds.
TEST_F(X11ClipboardTest, AKeeperGetsAllOfTheContentWhenTheProgramDiesAsItStarts) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string png = "\x89PNG\r\n\x1a\n" + Noise(3'000'000, 12);
  const std::string file = session->Home() + "/image.png";
  const std::string launcher = session->Home() + "/kill-the-program-then-keep";
  std::ofstream(file, std::ios::binary) << png;
  std::ofstream(launcher) << "#!/bin/sh\nkill -KILL $PPID\nexec '" << TOVAMI_CLIPBOARD_KEEPER << "' \"$@\"\n";
  ASSERT_EQ(chmod(launcher.c_str(), 0700), 0);
  auto program = session->Run({TOVAMI_CLIPBOARD_HANDOFF_HELPER, session->Display(), launcher, file}, "", 60s);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->status, -1);  // killed
  std::vector<pid_t> keepers;
  for (auto until = std::chrono::steady_clock::now() + 30s; keepers.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    keepers = Keepers();
  }
  ASSERT_EQ(keepers.size(), 1u);
  std::string served;
  for (auto until = std::chrono::steady_clock::now() + 30s; served != png && std::chrono::steady_clock::now() < until;) {
    auto r = session->Run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    served = r && r->status == 0 ? r->out : std::string();
  }
  EXPECT_TRUE(served == png) << served.size() << " bytes served";
  auto next = XclipOwner("UTF8_STRING", "copied later");
  EXPECT_TRUE(KeeperEnds(keepers[0]));
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

std::atomic<int> g_server_losses{0};

// The X server dies while a keeper serves the user's content: no thread ends the process (Xlib's
// default would exit from the clipboard's thread), every call then fails at once and says why,
// the close returns, and the keeper, with no clipboard left to serve, ends normally.
TEST_F(X11ClipboardTest, AServerThatDiesFailsEveryCallAndEndsTheKeeper) {
  g_server_losses = 0;
  desktop::SetServerLostHandler([] { g_server_losses++; });
  Reopen(10s, 3s, TOVAMI_CLIPBOARD_KEEPER);
  ASSERT_TRUE(clip->Write({{kClipText, "dictated"}}));
  ASSERT_EQ(clip->Restore({{{"UTF8_STRING", "the user's"}}, true}), nullptr);
  const auto keepers = Keepers();
  ASSERT_EQ(keepers.size(), 1u);
  EXPECT_FALSE(clip->Owned());
  ASSERT_EQ(kill(session->ServerPid(), SIGKILL), 0);
  // The clipboard's thread meets the loss on its own.
  EXPECT_TRUE(testsupport::Eventually([] { return g_server_losses >= 1; }, 60s, 10ms));
  auto read = clip->Read(kClipText, 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(support::IsIn(read.error(), *ErrClipboardUnavailable()));
  EXPECT_NE(support::MessageOf(read.error()).find("the X server went away"), std::string::npos)
      << support::MessageOf(read.error());
  EXPECT_FALSE(clip->Write({{kClipText, "late"}}));
  EXPECT_FALSE(clip->Save(100));
  EXPECT_NE(clip->Restore({{{"UTF8_STRING", "late"}}, true}), nullptr);
  EXPECT_FALSE(clip->Owned());
  EXPECT_FALSE(clip->HandOver());
  // Reaped here, before the close would reap it.
  int status = -1;
  EXPECT_TRUE(testsupport::Eventually([&] { return waitpid(keepers[0], &status, WNOHANG) == keepers[0]; }, 60s, 10ms));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "keeper status " << status;
  EXPECT_EQ(clip->Close(), Handover::kNothing);
  desktop::SetServerLostHandler(nullptr);
}

// The desktop's error traps count the process's X errors: opening the clipboard must not put a
// handler of its own in place of the one that counts them.
TEST_F(X11ClipboardTest, OpeningLeavesTheXErrorsCounted) {
  desktop::InstallX11ErrorHandler();
  Reopen(10s, 3s);
  Display* d = XOpenDisplay(session->Display().c_str());
  ASSERT_NE(d, nullptr);
  desktop::ScopedErrorTrap trap(d);
  XMapWindow(d, 0x7fffffff);  // no such window
  EXPECT_TRUE(trap.Failed());
  XCloseDisplay(d);
}

// At close what we still own goes to a manager when one takes it, else to a keeper; without
// either the close says it is lost.
TEST_F(X11ClipboardTest, CloseLeavesOurContentWithAManagerOrAKeeperOrSaysItIsLost) {
  Reopen(10s, 3s, TOVAMI_CLIPBOARD_KEEPER);
  ASSERT_TRUE(clip->Write({{kClipText, "left on the clipboard"}}));
  EXPECT_EQ(clip->Close(), Handover::kKeeper);
  EXPECT_EQ(Xclip({}), "left on the clipboard");
  auto keepers = Keepers();
  ASSERT_EQ(keepers.size(), 1u);
  {
    // A manager that comes later is not needed by the keeper: a new owner ends it.
    Reopen(10s, 3s, TOVAMI_CLIPBOARD_KEEPER);
    ASSERT_TRUE(clip->Write({{kClipText, "next"}}));
    EXPECT_TRUE(KeeperEnds(keepers[0]));
    Manager manager(session->Display());
    EXPECT_EQ(clip->Close(), Handover::kManager);
    EXPECT_TRUE(manager.saved);
    EXPECT_EQ(Xclip({}), "next");
  }
  // Content put back while a manager runs reaches the manager through the keeper, which then
  // leaves.
  {
    Manager manager(session->Display());
    Reopen(10s, 3s, TOVAMI_CLIPBOARD_KEEPER);
    ASSERT_TRUE(clip->Write({{kClipText, "dictated"}}));
    ASSERT_EQ(clip->Restore({{{"UTF8_STRING", "the user's"}}, true}), nullptr);
    keepers = Keepers();
    ASSERT_EQ(keepers.size(), 1u);
    EXPECT_TRUE(KeeperEnds(keepers[0]));
    EXPECT_TRUE(manager.saved);
    EXPECT_EQ(Xclip({}), "the user's");
  }
  // A keeper that cannot start: the content stays ours, and the close says it is lost.
  Reopen(10s, 3s, "/nonexistent/tovami-clipboard-keeper");
  ASSERT_TRUE(clip->Write({{kClipText, "dictated"}}));
  ASSERT_EQ(clip->Restore({{{"UTF8_STRING", "kept here"}}, true}), nullptr);
  EXPECT_TRUE(clip->Owned());
  EXPECT_EQ(Xclip({}), "kept here");
  EXPECT_EQ(clip->Close(), Handover::kLost);
  EXPECT_EQ(clip->Close(), Handover::kNothing);
  EXPECT_TRUE(Keepers().empty());
  // A late caller after the close gets an unavailable clipboard, never a closed connection.
  EXPECT_FALSE(clip->Owned());
  EXPECT_NE(clip->Revision(), 0u);
  auto late = clip->Save(100);
  ASSERT_FALSE(late);
  EXPECT_TRUE(support::IsIn(late.error(), *ErrClipboardUnavailable()));
  EXPECT_FALSE(clip->Write({{kClipText, "late"}}));
  EXPECT_FALSE(clip->Read(kClipText, 100));
  EXPECT_NE(clip->Restore({{{"UTF8_STRING", "late"}}, true}), nullptr);
}

TEST(KeptContent, RoundTripsAndRefusesWhatIsMalformed) {
  const ClipContent content{{"UTF8_STRING", "h\xc3\xa9llo\n12 3\n"}, {"image/png", std::string("\0\1\n", 3)}, {"x", ""}};
  auto back = DecodeKept(EncodeKept(content), 100);
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  EXPECT_EQ(*back, content);
  auto none = DecodeKept("", 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const std::string& bad : std::vector<std::string>{"1 2\nab", "0 0\n", "1 2ab", "x 1\nab", "1 -1\nab", "1 1\nab1 1\n", "1 101\na",
                                 "1 99999999999999999999\na", " 1 1\nab", "1  1\nab", "1025 0\n" + std::string(1025, 'a')}) {
    EXPECT_FALSE(DecodeKept(bad, 100)) << bad;
  }
  // The limit counts all data together.
  EXPECT_FALSE(DecodeKept(EncodeKept({{"a", std::string(60, 'x')}, {"b", std::string(60, 'y')}}), 100));
}

// Waits for an event of that type on the window; false after `wait`.
bool NextEvent(Display* d, Window w, int type, XEvent& ev, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (XCheckTypedWindowEvent(d, w, type, &ev)) return true;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return false;
}

TEST_F(X11ClipboardTest, StalledRequestorIsDropped) {
  std::string png = "\x89PNG\r\n\x1a\n" + Noise(1'000'000, 3);
  ASSERT_TRUE(clip->Write({{kClipPng, png}}));
  Display* d = XOpenDisplay(session->Display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  Atom prop = XInternAtom(d, "STALL", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False), prop, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  ASSERT_TRUE(NextEvent(d, w, SelectionNotify, ev, 20s));
  ASSERT_EQ(ev.xselection.property, prop);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data != nullptr) XFree(data);
  EXPECT_EQ(type, XInternAtom(d, "INCR", False));
  // Others are served while this requestor stalls.
  EXPECT_EQ(Xclip({"-t", "image/png"}), png);
  // Dropping it stops our service listening on its window: wait for that rather than for a
  // fixed time, which a loaded machine can outlast. Our own interest is off meanwhile.
  XSelectInput(d, w, NoEventMask);
  bool dropped = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !dropped && std::chrono::steady_clock::now() < until;) {
    XWindowAttributes a{};
    dropped = XGetWindowAttributes(d, w, &a) != 0 && (a.all_event_masks & PropertyChangeMask) == 0;
    if (!dropped) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dropped) << "the stalled requestor was never dropped";
  XSelectInput(d, w, PropertyChangeMask);
  while (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev)) {
  }
  XDeleteProperty(d, w, prop);
  XFlush(d);
  // Our own delete is seen; no chunk follows it.
  bool chunk = false;
  while (NextEvent(d, w, PropertyNotify, ev, 400ms))
    if (ev.xproperty.state == PropertyNewValue) chunk = true;
  EXPECT_FALSE(chunk);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tovami::platform::x11
