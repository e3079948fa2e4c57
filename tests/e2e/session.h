// A private session for the whole program: a virtual desktop (with or without openbox) at
// 1920x1080, its session bus with our StatusNotifierWatcher, a private sound server with the
// "speaker" and "mic" sinks, temporary HOME, XDG and data folders, a prepared preferences.json,
// and `tovami-testhost` whose catalogue's one bundle is the tiny Qwen3-ASR file that hears
// "hello world", served from a loopback model host; the speech worker is the built `speech`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/internal/controlsock/client.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/pulse_server.h"
#include "platform/testing/sni_watcher.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::e2e {

// One argument quoted for sh.
std::string Quote(const std::string& s);

// The first program the session needs that is not installed; empty when all are.
std::string MissingTool();

// Runs `command` with sh and gives what it wrote on stdout; its exit status in `status`, when
// one is given and the command could be started (-1 when a signal ended it).
std::string Capture(const std::string& command, int* status);

using tovami::testsupport::ReadFile;

// The program's way to a ready model: the download, its check and publication, and the speech
// worker's start with the model loaded; generous for a sanitized build on a busy machine.
inline constexpr std::chrono::seconds kProvision(200);

// Polls `f` until it holds or `limit` has passed; the whole program's steps on a busy machine
// get a longer bound than the shared one by default.
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testsupport::Eventually(std::forward<F>(f), limit, std::chrono::milliseconds(50));
}

class Harness;

// A program Session::StartReady or DictationRound started, with its automation harness.
struct Controlled {
  pid_t pid = -1;
  std::unique_ptr<Harness> harness;
};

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
  const std::string& Folder() const { return dir_.Path(); }
  const std::string& DataDir() const { return data_; }
  // The bundle of the test catalogue.
  const std::string& Bundle() const { return bundle_; }

  // Makes the catalogue's local rewriter the model file `model`, served from the model host.
  // Before Start.
  bool ServeRewriter(std::string model);
  // The test catalogue as the program reads it.
  std::string CatalogText() const;

  // Replaces preferences.json (the prepared one is written at start).
  void WritePreferences(const nlohmann::json& prefs);
  static nlohmann::json PreparedPreferences();

  // The program Start runs: the built test host unless set otherwise.
  const std::string& Program() const { return program_; }
  void SetProgram(std::string program) { program_ = std::move(program); }

  // Starts the program on the desktop with extra "NAME=value" variables; waits until it made
  // its instance socket (a socket an earlier, killed run left does not count). A negative pid
  // when it could not start.
  pid_t Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  // Runs the program to its end; its status, with stderr in `err`.
  int RunToEnd(const std::vector<std::string>& args, std::string* err);
  // Waits for the program to exit (reaping it); its exit status, -1 on a signal or timeout.
  int Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, which quits through the quit protocol, then Wait.
  int Stop(pid_t pid);
  // Quits as a user does: the tray item's Activate opens the panel, whose "Quit Tovami" button
  // is pressed over AT-SPI. Then the program must exit 0, leave no child behind (but a clipboard
  // keeper, which is meant to outlive it) and end its log with "app_stopped"; what went
  // otherwise, empty when all did.
  std::string Quit(pid_t pid);
  // The same checks after another way of asking it to quit (`ask` says what failed, if anything).
  std::string Quit(pid_t pid, const std::function<std::string()>& ask);

  // A shell command's standard output.
  static std::string Output(const std::string& command);

  // The child processes of `pid` now.
  static std::vector<pid_t> Children(pid_t pid);
  // Whether a process is gone (or only a zombie).
  static bool Gone(pid_t pid);
  // Whether the process is a clipboard keeper (tovami-clipboard-keeper).
  static bool ClipboardKeeper(pid_t pid);

  // The diagnostics log's records, oldest first.
  std::vector<nlohmann::json> Events() const;
  // The log as it is, for failure messages.
  std::string LogText() const;
  // The first record of `event` whose fields include every field of `match`.
  bool Logged(const std::string& event, const nlohmann::json& match = nlohmann::json::object()) const;
  // How many records of `event` hold every field of `match`: a later round waits for its own.
  int Count(const std::string& event, const nlohmann::json& match = nlohmann::json::object()) const;

  // The program's shown top-level windows over AT-SPI, one "role\tname\tshowing\tx,y,w,h" a line.
  std::string Frames();
  bool Shows(const std::string& title);
  // Whether the program shows an element of that accessible name; presses the push button of
  // that name (once found and done).
  bool Has(pid_t pid, const std::string& name);
  bool Press(pid_t pid, const std::string& name);
  // Selects the settings section of that name in the sidebar (a page tab); whether it was.
  bool Section(pid_t pid, const std::string& name);

  // espeak-ng "hello world" as a 16 kHz mono WAVE file.
  std::string HelloWave();

  // Starts the program with its harness on `control` (and the extra `env`) and waits until the
  // test catalogue's bundle is ready. What went otherwise, empty when all did; `program` holds
  // what was started either way, so the caller can still quit or kill it.
  std::string StartReady(const std::string& control, Controlled& program, const std::vector<std::string>& env = {});
  // One round of a scripted dictation: starts the program with its harness on `control` (and
  // the extra `env`), waits until the test catalogue's bundle is ready, dictates HelloWave and
  // waits (`recognition` at most) for its one commit. What went otherwise, empty when all did;
  // `program` holds what was started either way, so the caller can still quit or kill it.
  std::string DictationRound(const std::string& control, std::chrono::milliseconds recognition, Controlled& program,
                             const std::vector<std::string>& env = {});
  // Starts a dictation through `harness` until one captures: until the text service has
  // connected and passed the program's check of an installed client, a start finds no input
  // method and fails at once (a "session_error" record), or is cancelled when the text service
  // activates anew, so it is tried again. What went otherwise, empty when one captured.
  std::string StartUntilCapturing(Harness& harness);

 private:
  std::string why_;
  platform::testing::TempDir dir_;
  std::string data_, catalog_, model_, bundle_;
  std::mutex rewriter_mu_;
  std::string rewriter_;  // served while the host runs
  std::string program_;
  std::unique_ptr<platform::desktop::testing::VirtualDesktop> vd_;
  std::unique_ptr<platform::testing::SniWatcher> watcher_;
  std::unique_ptr<platform::testing::PulseServer> pulse_;
  platform::testing::LoopbackServer host_;
};

// The automation harness of a program started with TOVAMI_E2E_CONTROL set to `path`.
class Harness {
 public:
  explicit Harness(std::string path) : path_(std::move(path)) {}
  // Waits until the program answers on the socket.
  bool Connect();
  // {"op": op, ...extra}'s reply; an object with "error" when none came.
  nlohmann::json Call(const std::string& op, nlohmann::json extra = nlohmann::json::object());
  nlohmann::json Observed() { return Call("state").value("observations", nlohmann::json::object()); }
  // Waits until the program published the test catalogue's bundle as ready (kProvision at most).
  bool ModelReady(const std::string& bundle);
  // A scripted dictation: starts one, waits until it captures, then PlayAndStop. What went
  // otherwise, empty when all did.
  std::string Dictate(const std::string& wave);
  // Plays `wave` into the capturing dictation, waits until all of it was heard, and stops.
  std::string PlayAndStop(const std::string& wave);

 private:
  std::string path_;
  std::optional<controlsock::Client> client_;
};

// A test on its own private session, with a window manager when the parameter is true.
class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Open(true); }
  void Open(bool audio) {
    if (const std::string tool = MissingTool(); !tool.empty())
      GTEST_SKIP() << tool << " is not installed; bash scripts/bootstrap installs what these tests need";
    session_ = std::make_unique<Session>(Session::Config{GetParam(), audio});
    ASSERT_TRUE(session_->Ready()) << session_->Why();
  }
  std::unique_ptr<Session> session_;
};

}  // namespace tovami::e2e
