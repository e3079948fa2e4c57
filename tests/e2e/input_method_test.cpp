// The input-method route from start to end: the program in a production run with the text
// service among its resources, the text service installed under a root-owned folder, loaded in
// tovami-tsf-host and connected to the program's socket; a scripted dictation lands in the
// host's document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/support/sha256.h"
#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/testing/payload.h"
#include "platform/tsf/tsf_peers.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kRecognition(200);

// The text service as an installation leaves it: `<root>/<build>/TovamiTSF.so` with its keyboard
// runtime beside it, every entry owned by root and writable by nobody else. The module's path.
std::string Install(const fs::path& root) {
  support::Sha256 h;
  h.Update(ReadFile(TOVAMI_TSF_LIBRARY));
  const fs::path folder = root / h.HexDigest();
  fs::create_directories(folder);
  // A copy, not a link: an installed module has one name.
  fs::copy_file(TOVAMI_TSF_LIBRARY, folder / tsf::kServiceLibrary);
  fs::copy(TOVAMI_KEYBOARD_RUNTIME, folder / "keyboard", fs::copy_options::recursive);
  const auto shared = fs::perms::group_write | fs::perms::others_write;
  for (const fs::path& p : {root.parent_path(), root, folder})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(folder / tsf::kServiceLibrary, shared, fs::perm_options::remove);
  for (const auto& e : fs::recursive_directory_iterator(folder / "keyboard"))
    fs::permissions(e.path(), shared, fs::perm_options::remove);
  return (folder / tsf::kServiceLibrary).string();
}

// The host program, pumped on a thread of its own so that the text service answers the
// program's requests while the test waits on the harness.
class TsfHost {
 public:
  TsfHost(const std::string& library, const std::map<std::string, std::string>& env)
      : child_({TOVAMI_TSF_HOST, "--library", library}, env) {}
  ~TsfHost() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    child_.closeInput();
    child_.wait(10000);
  }
  // Activates the text service and focuses a field; then pumps until destroyed.
  bool Start() {
    if (!child_.started() || !child_.readLine(120000)) return false;
    if (!Send({{"focus", "notes"}}) || !Send({{"hostInsert", ""}})) return false;
    pump_ = std::thread([this] {
      while (!stop_ && Send({{"wait", 25}})) {
      }
    });
    return true;
  }
  json State() {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  bool Send(const json& event) {
    if (!child_.writeLine(event.dump())) return false;
    auto line = child_.readLine(120000);
    if (!line) return false;
    auto j = json::parse(*line, nullptr, false);
    std::lock_guard lock(mu_);
    if (!j.is_discarded()) state_ = std::move(j);
    return true;
  }
  platform::tsf::ChildProcess child_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  json state_;
};

class EndToEndInputMethod : public SessionTest {
 protected:
  void SetUp() override {
    // The program trusts a text service only in folders that root owns.
    if (geteuid() != 0) GTEST_SKIP() << "the input-method route needs root, to install the text service in root-owned folders";
    SessionTest::SetUp();
  }
};

TEST_P(EndToEndInputMethod, TheDictationLandsInTheTextServiceDocument) {
  const fs::path root = fs::path(session_->Folder()) / "installed" / "InputMethod";
  const std::string library = Install(root);
  // The program's resources folder is the one beside it: a link to the test host in a folder
  // whose resources hold the text service's payload and the stand-in registration program.
  const fs::path app = fs::path(session_->Folder()) / "app";
  const std::string runtime = session_->Desktop().RuntimeDir();
  const auto payload = tsf::testing::MakeFakePayload(app, TOVAMI_IME_FAKE);
  // The payload's helper points this process at a runtime folder of its own: keep the desktop's.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  tsf::testing::SetFakeState(payload.state_file, {{"registered", true}, {"enabled", true}, {"build", payload.build}});
  fs::rename(app / "res", app / "resources");
  std::error_code ec;
  fs::create_hard_link(session_->Program(), app / "tovami-testhost", ec);
  if (ec) fs::copy_file(session_->Program(), app / "tovami-testhost");
  session_->SetProgram((app / "tovami-testhost").string());

  const std::string control = session_->Folder() + "/control/e2e.sock";
  const pid_t pid = session_->Start(
      {}, {"TOVAMI_E2E_CONTROL=" + control, "TOVAMI_RUN_MODE=production", "TOVAMI_TEST_INPUT_METHOD_ROOT=" + root.string()});
  ASSERT_GT(pid, 0);
  Harness harness(control);
  ASSERT_TRUE(harness.Connect());
  ASSERT_TRUE(harness.ModelReady(session_->Bundle())) << harness.Observed().dump() << session_->LogText();
  const std::string socket = runtime + "/tovami/Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId());
  ASSERT_TRUE(Eventually([&] { return fs::exists(socket); })) << "the program does not listen for the text service\n"
                                                               << session_->LogText();

  TsfHost host(library, {{"XDG_RUNTIME_DIR", runtime}, {"XDG_CONFIG_HOME", std::getenv("XDG_CONFIG_HOME")}});
  ASSERT_TRUE(host.Start());
  EXPECT_EQ(harness.Call("set-mode", {{"mode", "system_ime"}})["observations"]["input"]["mode"], "system_ime");
  // The text service connects and activates as its host pumps; until then a start finds no
  // input method and fails at once (a "session_error" record), or is cancelled when the text
  // service activates anew, so it is tried again.
  ASSERT_EQ(session_->StartUntilCapturing(harness), "");
  ASSERT_EQ(harness.PlayAndStop(session_->HelloWave()), "");
  EXPECT_TRUE(Eventually([&] { return host.State().value("text", "") == "hello world"; }, kRecognition))
      << host.State().dump() << harness.Observed().dump() << session_->LogText();
  // The text service composed and committed it: nothing went through the harness's insertion.
  EXPECT_TRUE(Eventually([&] { return harness.Observed()["session"]["state"] == "completed"; })) << harness.Observed().dump();
  EXPECT_EQ(harness.Observed()["commitCount"], 0);
  // The log is written on its own path: it may trail the state the harness observes.
  EXPECT_TRUE(Eventually([&] { return session_->Logged("commit_result", {{"outcome", "applied"}}); }))
      << session_->LogText();

  EXPECT_EQ(session_->Quit(pid, [&] {
    harness.Call("quit");
    return std::string();
  }), "");
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndInputMethod, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
