// The dictation pill's first frame on the whole program: the hold key pressed through XTest
// until the first pixels of the overlay reach the screen, for the first dictation of a run,
// after the program has been idle and right after another dictation; beside the press until
// capture started (the log's "capturing" record), which the pill should not trail by much.
//
// On a desktop with openbox and no compositor the overlay is cut to the shape it draws, so the
// first pixels of the root's known colour that change at the overlay's place are the pill's.
// Each dictation is real: "hello world" is played into the microphone while the key is held.
// PILL_BENCH_RUNS (5) runs of each case; PILL_BENCH_IDLE_S (30) seconds of idleness.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tovami::e2e {
namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr unsigned long kRoot = 0x2E8B57;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The log's "at" (RFC 3339, UTC) as wall time.
std::optional<Wall::time_point> WallOf(const std::string& at) {
  std::tm tm{};
  double seconds = 0;
  if (std::sscanf(at.c_str(), "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &seconds) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = 0;
  const std::time_t base = timegm(&tm);
  return Wall::from_time_t(base) + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(seconds));
}

struct Band {
  int x = 0, y = 0, w = 0, h = 0;
};

// Whether any pixel of `b` on the screen is not the root's colour.
bool Drawn(Display* d, const Band& b) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), b.x, b.y, b.w, b.h, AllPlanes, ZPixmap);
  if (!img) return false;
  bool drawn = false;
  for (int y = 0; y < b.h && !drawn; ++y)
    for (int x = 0; x < b.w && !drawn; ++x) drawn = (XGetPixel(img, x, y) & 0xffffff) != kRoot;
  XDestroyImage(img);
  return drawn;
}

// The overlay's place: 720 by 180, centred at the bottom of the work area.
Band OverlayBand(Display* d) {
  Band b{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && n >= 4 && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    b = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  if (data) XFree(data);
  return {b.x + (b.w - 720) / 2, b.y + b.h - 180, 720, 180};
}

struct Figures {
  std::vector<double> pill, capture;  // ms from the press
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string List(const std::vector<double>& v) {
  std::string s;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%s%.0f", s.empty() ? "" : " ", x);
    s += buf;
  }
  return s;
}

class PillBench {
 public:
  std::string Open() {
    if (const std::string tool = MissingTool(); !tool.empty()) return tool + " is not installed";
    session_ = std::make_unique<Session>(Session::Config{true, true});
    if (!session_->Ready()) return session_->Why();
    d_ = XOpenDisplay(session_->Desktop().Display().c_str());
    if (!d_) return "no display";
    XSetWindowBackground(d_, DefaultRootWindow(d_), kRoot);
    XClearWindow(d_, DefaultRootWindow(d_));
    XSync(d_, False);
    band_ = OverlayBand(d_);
    // A focused GTK entry far from the overlay takes the dictated text.
    target_ = session_->Desktop().Window({"entry:field"});
    if (!target_ || !target_->Focus("field")) return "no target window";
    session_->Desktop().Run({"xdotool", "windowactivate", "--sync", std::to_string(target_->Window())});
    pid_ = session_->Start({"--launched-at-login"});
    if (pid_ <= 0) return "the program did not start";
    if (!Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision))
      return "no ready model:\n" + session_->LogText();
    if (!Eventually([&] {
          for (const auto& e : session_->Events())
            if (e.value("event", "") == "hold_register" && !e.contains("code")) return true;
          return false;
        }))
      return "no hold key";
    if (!Eventually([&] { return !Drawn(d_, band_); })) return "something covers the overlay's place";
    return "";
  }
  ~PillBench() {
    if (d_) XCloseDisplay(d_);
    if (session_ && pid_ > 0) (void)session_->Quit(pid_);
  }

  // One dictation: the press until the pill's first pixels and until the capture's record; then
  // "hello world" into the microphone, the release, its commit and the pill gone. Empty when
  // all went, else what did not.
  std::string Dictate(Figures& into) {
    const KeyCode alt = XKeysymToKeycode(d_, XStringToKeysym("Alt_R"));
    const int captures = session_->Count("session_state", {{"state", "capturing"}});
    const int commits = session_->Count("commit_result");
    const Wall::time_point wall = Wall::now();
    const Steady::time_point t0 = Steady::now();
    XTestFakeKeyEvent(d_, alt, True, CurrentTime);
    XFlush(d_);
    while (!Drawn(d_, band_) && Steady::now() - t0 < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    into.pill.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());

    const bool captured = Eventually([&] { return session_->Count("session_state", {{"state", "capturing"}}) > captures; });
    if (captured) {
      int seen = 0;
      for (const auto& e : session_->Events()) {
        if (e.value("event", "") != "session_state" || e.value("state", "") != "capturing" || ++seen <= captures) continue;
        if (auto at = WallOf(e.value("at", ""))) into.capture.push_back(std::chrono::duration<double, std::milli>(*at - wall).count());
        break;
      }
      (void)session_->Pulse()->Run("paplay -d mic " + Quote(session_->HelloWave()));
    }
    XTestFakeKeyEvent(d_, alt, False, CurrentTime);
    XFlush(d_);
    if (!captured) return "no capture:\n" + session_->LogText();
    if (!Eventually([&] { return session_->Count("commit_result") > commits; }, std::chrono::seconds(200)))
      return "no commit:\n" + session_->LogText();
    if (!Eventually([&] { return !Drawn(d_, band_); })) return "the pill stayed";
    return "";
  }

 private:
  std::unique_ptr<Session> session_;
  std::unique_ptr<platform::desktop::testing::GtkTarget> target_;
  Display* d_ = nullptr;
  Band band_;
  pid_t pid_ = -1;
};

void BM_PillFirstFrame(benchmark::State& state) {
  const int runs = EnvInt("PILL_BENCH_RUNS", 5);
  const int idle = EnvInt("PILL_BENCH_IDLE_S", 30);
  for (auto _ : state) {
    PillBench bench;
    if (std::string why = bench.Open(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    Figures first, after_idle, right_after;
    std::string why = bench.Dictate(first);
    for (int i = 0; i < runs && why.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      why = bench.Dictate(after_idle);
      if (why.empty()) why = bench.Dictate(right_after);
    }
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::printf("key down -> first pill pixels (ms), capture record (ms):\n");
    std::printf("  first dictation:      %s | %s\n", List(first.pill).c_str(), List(first.capture).c_str());
    std::printf("  after %d s idle:      %s | %s\n", idle, List(after_idle.pill).c_str(), List(after_idle.capture).c_str());
    std::printf("  right after another:  %s | %s\n", List(right_after.pill).c_str(), List(right_after.capture).c_str());
    state.counters["first_ms"] = Median(first.pill);
    state.counters["idle_ms"] = Median(after_idle.pill);
    state.counters["idle_max_ms"] = after_idle.pill.empty() ? -1 : *std::max_element(after_idle.pill.begin(), after_idle.pill.end());
    state.counters["right_after_ms"] = Median(right_after.pill);
    state.counters["capture_ms"] = Median(after_idle.capture);
    const double capture = Median(after_idle.capture);
    state.counters["idle/capture"] = capture > 0 ? Median(after_idle.pill) / capture : -1;
  }
}
BENCHMARK(BM_PillFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::e2e
