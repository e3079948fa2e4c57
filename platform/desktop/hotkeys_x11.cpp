#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop/hotkeys.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

struct Combo {
  unsigned keycode = 0;
  unsigned mods = 0;
};

support::Result<Combo> Parse(Display* d, const std::string& accelerator) {
  Combo c;
  std::stringstream in(accelerator);
  std::string part, key;
  std::vector<std::string> parts;
  while (std::getline(in, part, '+')) parts.push_back(part);
  if (parts.empty()) return support::Fail(support::NewError("empty shortcut"));
  key = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& ch : m) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (m == "ctrl" || m == "control" || m == "cmdorctrl") c.mods |= ControlMask;
    else if (m == "shift") c.mods |= ShiftMask;
    else if (m == "alt" || m == "option") c.mods |= Mod1Mask;
    else if (m == "super" || m == "meta" || m == "win" || m == "cmd") c.mods |= Mod4Mask;
    else return support::Fail(support::NewError("unknown modifier " + parts[i] + " in shortcut " + accelerator));
  }
  if (key.size() == 1) key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
  // Accelerators name punctuation and paging keys by their characters; X11 by keysym names.
  static const std::map<std::string, std::string> keysyms = {
      {"-", "minus"},        {"=", "equal"},         {",", "comma"},     {".", "period"},
      {"/", "slash"},        {";", "semicolon"},     {"'", "apostrophe"}, {"[", "bracketleft"},
      {"]", "bracketright"}, {"\\", "backslash"},   {"`", "grave"},     {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"enter", "Return"},    {"esc", "Escape"},   {"backspace", "BackSpace"}};
  if (auto named = keysyms.find(key); named != keysyms.end()) key = named->second;
  KeySym sym = XStringToKeysym(key.c_str());
  // Key names in lower case ("f8", "tab", "escape") are keysym names with a capital.
  if (sym == NoSymbol && key.size() > 1) {
    std::string capital = key;
    capital[0] = char(std::toupper(static_cast<unsigned char>(capital[0])));
    sym = XStringToKeysym(capital.c_str());
  }
  if (sym == NoSymbol) return support::Fail(support::NewError("unknown key " + key + " in shortcut " + accelerator));
  c.keycode = XKeysymToKeycode(d, sym);
  if (c.keycode == 0) return support::Fail(support::NewError("no key for " + key + " on this keyboard"));
  return c;
}

class X11Hotkeys final : public Hotkeys {
 public:
  X11Hotkeys(Display* d, Post post) : d_(d), post_(std::move(post)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    XSelectInput(d_, DefaultRootWindow(d_), KeyPressMask);
    thread_ = std::thread([this] { Loop(); });
  }
  ~X11Hotkeys() override {
    Call([this] {
      stop_ = true;
      for (auto& [name, e] : entries_) Ungrab(e.combo);
      entries_.clear();
      return support::Err();
    });
    thread_.join();
    CloseX11Display(d_);
    close(wake_[0]);
    close(wake_[1]);
  }

  support::Err Register(const std::string& name, const std::string& accelerator,
                        std::function<void()> callback) override {
    return Call([&]() -> support::Err {
      auto combo = Parse(d_, accelerator);
      if (!combo) return combo.error();
      if (auto it = entries_.find(name); it != entries_.end()) {
        Ungrab(it->second.combo);
        entries_.erase(it);
      }
      ScopedErrorTrap trap(d_);
      for (unsigned extra : Variants()) XGrabKey(d_, int(combo->keycode), combo->mods | extra, DefaultRootWindow(d_),
                                                  False, GrabModeAsync, GrabModeAsync);
      if (trap.Failed()) {
        Ungrab(*combo);
        return support::NewError("the shortcut " + accelerator + " is taken by another program");
      }
      entries_[name] = {*combo, std::move(callback)};
      return nullptr;
    });
  }

  void Unregister(const std::string& name) override {
    Call([&]() -> support::Err {
      if (auto it = entries_.find(name); it != entries_.end()) {
        Ungrab(it->second.combo);
        entries_.erase(it);
      }
      return nullptr;
    });
  }

  bool Registered(const std::string& name) override {
    bool found = false;
    Call([&]() -> support::Err {
      found = entries_.count(name) != 0;
      return nullptr;
    });
    return found;
  }

 private:
  struct Entry {
    Combo combo;
    std::function<void()> callback;
  };

  std::vector<unsigned> Variants() const { return {0, LockMask, Mod2Mask, LockMask | Mod2Mask}; }

  void Ungrab(const Combo& c) {
    for (unsigned extra : Variants()) XUngrabKey(d_, int(c.keycode), c.mods | extra, DefaultRootWindow(d_));
    XSync(d_, False);
  }

  // Runs `fn` on the grab thread and waits for it.
  support::Err Call(std::function<support::Err()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) return support::NewError("shortcuts closed");
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    jobs_.push_back(job);
    char c = 1;
    (void)!write(wake_[1], &c, 1);
    cv_.wait(lock, [&] { return job->done; });
    return job->err;
  }

  void RunJobs() {
    std::deque<std::shared_ptr<Job>> jobs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) {
      auto err = j->fn();
      std::lock_guard<std::mutex> lock(mu_);
      j->err = err;
      j->done = true;
    }
    cv_.notify_all();
  }

  void Loop() {
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != KeyPress) continue;
        for (auto& [name, e] : entries_) {
          if (ev.xkey.keycode == e.combo.keycode && (ev.xkey.state & relevant) == e.combo.mods) {
            auto cb = e.callback;
            if (cb) post_(cb);
          }
        }
      }
      pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
        RunJobs();
      }
      if (p[0].revents & (POLLHUP | POLLERR)) {
        // Reading what is left meets the loss, which reports it; then the thread ends.
        XPending(d_);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    for (auto& j : jobs_) j->done = true;
    cv_.notify_all();
  }

  struct Job {
    std::function<support::Err()> fn;
    support::Err err;
    bool done = false;
  };

  Display* d_;
  Post post_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool ended_ = false;
  bool stop_ = false;
  std::map<std::string, Entry> entries_;
};

}  // namespace

support::Result<std::unique_ptr<Hotkeys>> Hotkeys::Open(Post post, const std::string& display) {
  Display* d = OpenX11Display(display);
  if (!d) return support::Fail(support::NewError("cannot open the display for shortcuts"));
  return std::unique_ptr<Hotkeys>(new X11Hotkeys(d, std::move(post)));
}

}  // namespace tovami::platform::desktop
