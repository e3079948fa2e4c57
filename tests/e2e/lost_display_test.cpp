// The X server going away under the whole program (a logout, a server that dies): every X
// connection it holds (the toolkit's, the clipboard's, the hold key's hook, the shortcuts')
// meets the loss, each on its own thread, and the program still ends once, in order, with the
// lost display's status: its speech worker ended, every file it writes whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

using nlohmann::json;

class EndToEndLostDisplay : public SessionTest {
 protected:
  // Started as at login (no settings window takes the focus); once the model is ready, with
  // its speech worker running, and the hold key registered. Its pid, or -1.
  pid_t StartReady() {
    const pid_t pid = session_->Start({"--launched-at-login"});
    if (pid <= 0) return -1;
    if (!Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision)) {
      ADD_FAILURE() << "the model is not ready\n" << session_->LogText();
      return -1;
    }
    if (!Eventually([&] { return HoldRegistered(); })) {
      ADD_FAILURE() << "the hold key is not registered\n" << session_->LogText();
      return -1;
    }
    return pid;
  }

  bool HoldRegistered() {
    for (const auto& e : session_->Events())
      if (e.value("event", "") == "hold_register" && !e.contains("code")) return true;
    return false;
  }

  // A GTK window whose entry has the keyboard focus, for a dictation to go to.
  std::unique_ptr<platform::desktop::testing::GtkTarget> Target() {
    auto target = session_->Desktop().Window({"entry:field"});
    if (!target || !target->Focus("field")) return nullptr;
    const std::string xid = std::to_string(target->Window());
    session_->Desktop().Run({"xdotool", GetParam() ? "windowactivate" : "windowfocus", "--sync", xid});
    return target;
  }

  static bool SpeechWorker(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == std::filesystem::canonical(TOVAMI_SPEECH, ec);
  }

  // Kills the X server under the program. What went otherwise than the lost display's end (the
  // exit status, a child left running, a record or file cut short), empty when all went right.
  std::string EndWithTheServer(pid_t pid) {
    const std::vector<pid_t> children = Session::Children(pid);
    bool worker = false;
    for (pid_t child : children) worker = worker || SpeechWorker(child);
    if (!worker) return "no speech worker runs beside the program";
    if (kill(session_->Desktop().ServerPid(), SIGKILL) != 0) return "the X server could not be killed";
    int status = 0;
    if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)))
      return "the program still runs two minutes after its X server died";
    std::string out;
    if (WIFSIGNALED(status))
      out += std::string("the program was ended by ") + strsignal(WTERMSIG(status)) + "\n";
    else if (WEXITSTATUS(status) != platform::app::kLostDisplayExitStatus)
      out += "the program ended with status " + std::to_string(WEXITSTATUS(status)) + "\n";
    // The worker is ended by the quit listeners; a keeper ends with the server it served on.
    for (pid_t child : children)
      if (!Eventually([&] { return Session::Gone(child); }))
        out += "child " + std::to_string(child) + " outlived the program\n";
    // Every record whole, the recorder's stop the last.
    std::istringstream log(session_->LogText());
    std::string last;
    for (std::string line; std::getline(log, line);) {
      const json record = json::parse(line, nullptr, false);
      if (record.is_discarded() || !record.is_object()) out += "a record is cut short: " + line + "\n";
      else last = record.value("event", "");
    }
    if (last != "app_stopped") out += "the log does not end with app_stopped:\n" + session_->LogText();
    const json prefs = json::parse(ReadFile(session_->DataDir() + "/preferences.json"), nullptr, false);
    if (prefs.is_discarded() || !prefs.is_object()) out += "preferences.json is not whole\n";
    return out;
  }
};

TEST_P(EndToEndLostDisplay, TheServerDyingWhileIdleEndsWithTheLostDisplayStatus) {
  const pid_t pid = StartReady();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(EndWithTheServer(pid), "");
}

// The hold key is down and the worker hears the microphone when the server goes.
TEST_P(EndToEndLostDisplay, TheServerDyingMidDictationEndsWithTheLostDisplayStatus) {
  auto target = Target();
  ASSERT_TRUE(target);
  const pid_t pid = StartReady();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keydown", "Alt_R"}), 0);
  ASSERT_TRUE(Eventually([&] { return session_->Logged("session_state", {{"state", "capturing"}}); }))
      << session_->LogText();
  EXPECT_EQ(EndWithTheServer(pid), "");
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndLostDisplay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
