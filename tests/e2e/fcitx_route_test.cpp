// The input-method route through the user's own Fcitx 5 install: the program in a production run
// with the addon among its resources, the addon installed and enabled for the user from there,
// a real fcitx5 loading it, and a GTK entry using Fcitx's input-method module. A scripted
// dictation lands in the entry through the addon, not by key injection or the clipboard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/infrastructure/fcitx/addon.h"
#include "platform/fcitxsetup/fcitx_setup.h"
#include "platform/tsf/tsf_peers.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kRecognition(200);
constexpr bool kSanitized = TOVAMI_FCITX5_SANITIZED != 0;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

class EndToEndFcitx : public SessionTest {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitized addon cannot load into an unsanitized fcitx5";
    SessionTest::SetUp();
  }
};

TEST_P(EndToEndFcitx, TheDictationLandsInTheEntryThroughTheAddon) {
  auto& vd = session_->Desktop();
  // The program's resources folder is the one beside it, holding the addon as the build installs it.
  const fs::path app = fs::path(session_->Folder()) / "app";
  fs::create_directories(app);
  const std::string install = std::string("'") + TOVAMI_CMAKE + "' --install '" + TOVAMI_BINARY_DIR + "' --prefix '" +
                              (app / "resources" / "fcitx5").string() + "' --component tovami-fcitx5 >'" +
                              session_->Folder() + "/install.log' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << ReadFile(session_->Folder() + "/install.log");
  std::error_code ec;
  fs::create_hard_link(session_->Program(), app / "tovami-testhost", ec);
  if (ec) fs::copy_file(session_->Program(), app / "tovami-testhost");
  session_->SetProgram((app / "tovami-testhost").string());

  // Installed and enabled for the user as the setup card does it, before Fcitx starts.
  fcitx::AddonOptions options;
  options.Resources = [&] { return support::Result<std::string>((app / "resources").string()); };
  fcitx::Addon addon(options);
  ASSERT_EQ(addon.Install(support::Context::Background()), nullptr);
  ASSERT_EQ(addon.Enable(support::Context::Background()), nullptr);
  const auto build = addon.PayloadBuild();
  ASSERT_TRUE(build);
  const std::string installed = *addon.Root() + "/" + *build + "/TovamiTSF.so";
  // No framework hotkey takes a key the entry should see.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config);
  WriteText(fs::path(config) / "fcitx5/config", "[Hotkey]\n[Hotkey/TriggerKeys]\n[Hotkey/ActivateKeys]\n[Hotkey/DeactivateKeys]\n"
                                                "[Behavior]\nShareInputState=No\nPreeditEnabledByDefault=True\n");
  const std::string log = session_->Folder() + "/fcitx5.log";
  vd.Spawn({"/bin/sh", "-c",
            std::string("exec ") + TOVAMI_FCITX5 +
                " -r --disable=all --enable=dbus,dbusfrontend,keyboard,tovami --verbose=tovami=5 >'" + log + "' 2>&1"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("Tovami text service started from " + installed) != std::string::npos; }))
      << ReadFile(log);

  // The user's clipboard holds text of its own, which the dictation must leave alone.
  ASSERT_EQ(vd.Run({"sh", "-c", "printf 'the users own words' | xclip -selection clipboard -i"}), 0);
  const std::string read = "xclip -o -selection clipboard";
  ASSERT_TRUE(Eventually([&] { return Session::Output(read) == "the users own words"; }));
  // The owner's offer of targets tells xclip from any other owner that would take the clipboard.
  const std::string targets = "xclip -o -selection clipboard -t TARGETS";
  const std::string offered = Session::Output(targets);
  ASSERT_FALSE(offered.empty());

  setenv("GTK_IM_MODULE", "fcitx", 1);
  auto target = vd.Window({"entry:field"});
  ASSERT_TRUE(target);
  ASSERT_EQ(vd.Run({"xdotool", "windowactivate", "--sync", std::to_string(target->Window())}), 0);
  ASSERT_TRUE(target->Focus("field"));
  // The daemon switches the input context it last saw focused, and a loaded machine may connect
  // the entry's own after the first switch: it is made again until the addon serves the entry.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        EXPECT_EQ(addon.Select(), nullptr);
        return ReadFile(log).find("Tovami focus ") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << ReadFile(log);
  unsetenv("GTK_IM_MODULE");

  const std::string control = session_->Folder() + "/control/e2e.sock";
  const pid_t pid = session_->Start({}, {"TOVAMI_E2E_CONTROL=" + control, "TOVAMI_RUN_MODE=production"});
  ASSERT_GT(pid, 0);
  Harness harness(control);
  ASSERT_TRUE(harness.Connect());
  ASSERT_TRUE(harness.ModelReady(session_->Bundle())) << harness.Observed().dump() << session_->LogText();
  const std::string socket =
      vd.RuntimeDir() + "/tovami/Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId());
  ASSERT_TRUE(Eventually([&] { return fs::exists(socket); })) << "the program does not listen for the text service\n"
                                                               << session_->LogText();
  EXPECT_EQ(harness.Call("set-mode", {{"mode", "system_ime"}})["observations"]["input"]["mode"], "system_ime");
  // The addon's text service connects and passes the program's check of an installed client;
  // until then a start finds no input method and fails at once, so it is tried again.
  ASSERT_EQ(session_->StartUntilCapturing(harness), "") << ReadFile(log);
  ASSERT_EQ(harness.PlayAndStop(session_->HelloWave()), "");
  auto text = [&] {
    auto j = json::parse(target->Text("field"), nullptr, false);
    return j.is_string() ? j.get<std::string>() : std::string("<no reply>");
  };
  EXPECT_TRUE(Eventually([&] { return text() == "hello world"; }, kRecognition))
      << text() << "\n" << harness.Observed().dump() << session_->LogText() << ReadFile(log);
  EXPECT_TRUE(Eventually([&] { return harness.Observed()["session"]["state"] == "completed"; })) << harness.Observed().dump();
  // Composed and committed by the addon: nothing went through the program's own insertion.
  EXPECT_EQ(harness.Observed()["commitCount"], 0);
  EXPECT_EQ(harness.Observed()["insertionAttemptCount"], 0);
  EXPECT_TRUE(Eventually([&] { return session_->Logged("commit_result", {{"outcome", "applied"}}); })) << session_->LogText();
  EXPECT_EQ(Session::Output(read), "the users own words");
  EXPECT_EQ(Session::Output(targets), offered);
  // The preedit's end is a message of its own to the entry, which may trail the commit's.
  EXPECT_TRUE(Eventually([&] { return json::parse(target->Ask("preedit field"), nullptr, false) == ""; }))
      << target->Ask("preedit field");

  EXPECT_EQ(session_->Quit(pid, [&] {
    harness.Call("quit");
    return std::string();
  }), "");
  EXPECT_EQ(Session::Output(read), "the users own words");
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndFcitx, ::testing::Values(true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
