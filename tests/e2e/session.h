// A private session for the whole program: a virtual desktop (with or without openbox) at
// 1920x1080, its session bus with our StatusNotifierWatcher, a private sound server with the
// "speaker" and "mic" sinks, temporary HOME, XDG and data folders, a prepared preferences.json,
// and `tovami-testhost` whose catalogue's one bundle is the tiny Qwen3-ASR file that hears
// "hello world", served from a loopback model host; the speech worker is the built `speech`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/pulse_server.h"
#include "platform/testing/sni_watcher.h"

namespace tovami::e2e {

// The first program the session needs that is not installed; empty when all are.
std::string MissingTool();

// Polls `f` until it holds or `limit` has passed.
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Session {
 public:
  struct Config {
    bool WindowManager = false;
    bool Audio = true;  // false: no sound server at all, so no capture source
  };
  // Check Ready(); Why() says what did not start.
  explicit Session(Config config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

  platform::desktop::testing::VirtualDesktop& Desktop() { return *vd_; }
  platform::testing::SniWatcher& Watcher() { return *watcher_; }
  platform::testing::PulseServer* Pulse() { return pulse_.get(); }
  const std::string& Folder() const { return dir_.path(); }
  const std::string& DataDir() const { return data_; }
  // The bundle of the test catalogue.
  static constexpr const char* kBundle = "tiny-hello";

  // Replaces preferences.json (the prepared one is written at start).
  void WritePreferences(const nlohmann::json& prefs);
  static nlohmann::json PreparedPreferences();

  // Starts the program on the desktop with extra "NAME=value" variables; waits until its
  // instance socket exists. A negative pid when it could not start.
  pid_t Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  // Runs the program to its end; its status, with stderr in `err`.
  int RunToEnd(const std::vector<std::string>& args, std::string* err);
  // Waits for the program to exit (reaping it); its exit status, -1 on a signal or timeout.
  int Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, which quits through the quit protocol, then Wait.
  int Stop(pid_t pid);

  // A shell command's standard output.
  static std::string Output(const std::string& command);

  // The child processes of `pid` now.
  static std::vector<pid_t> Children(pid_t pid);
  // Whether a process is gone (or only a zombie).
  static bool Gone(pid_t pid);

  // The diagnostics log's records, oldest first.
  std::vector<nlohmann::json> Events() const;
  // The first record of `event` whose fields include every field of `match`.
  bool Logged(const std::string& event, const nlohmann::json& match = nlohmann::json::object()) const;

  // The program's shown top-level windows over AT-SPI, one "role\tname\tshowing\tx,y,w,h" a line.
  std::string Frames();
  bool Shows(const std::string& title);

  // espeak-ng "hello world" as a 16 kHz mono WAVE file.
  std::string HelloWave();

 private:
  std::string why_;
  platform::testing::TempDir dir_;
  std::string data_, catalog_, model_;
  std::unique_ptr<platform::desktop::testing::VirtualDesktop> vd_;
  std::unique_ptr<platform::testing::SniWatcher> watcher_;
  std::unique_ptr<platform::testing::PulseServer> pulse_;
  platform::testing::LoopbackServer host_;
};

}  // namespace tovami::e2e
