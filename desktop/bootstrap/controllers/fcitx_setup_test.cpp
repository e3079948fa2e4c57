// The input-method setup over the user's own Fcitx 5 install: the setup's real controller and
// hooks on a stand-in UI thread, the program's resources holding the addon as the build installs
// it, and a real fcitx5 on a private display and session bus with a private profile.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/bootstrap/controllers/ime_setup.h"
#include "desktop/bootstrap/controllers/test_loop.h"
#include "desktop/infrastructure/fcitx/addon.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/fcitxsetup/fcitx_setup.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace fx = platform::fcitxsetup;
using platform::desktop::testing::VirtualDesktop;
using testing::TestLoop;
using namespace std::chrono_literals;

// A sanitized addon cannot be loaded into the daemon, which is not sanitized.
constexpr bool kSanitized = TOVAMI_FCITX5_SANITIZED != 0;

using tovami::testsupport::ReadFile;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using tovami::testsupport::Eventually;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every entry under a folder, for a failure message.
std::string Listing(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}

// What is left under the user's Fcitx data folder besides the daemon's own empty themes folder.
std::string LeftOfTheInstall(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "themes" && it->is_directory() && fs::is_empty(it->path())) continue;
    out += it->path().string() + "\n";
  }
  return out;
}

bool Offers(const std::string& im) {
  auto ims = fx::Daemon::InputMethods();
  return ims && std::find(ims->begin(), ims->end(), im) != ims->end();
}

class FcitxSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitized addon cannot load into an unsanitized fcitx5";
    vd_ = VirtualDesktop::Start(true);
    ASSERT_TRUE(vd_);
    const fs::path base = dir_.Path();
    config_ = base / "config";
    data_ = base / "share";
    resources_ = base / "app" / "resources";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    unsetenv("FCITX_ADDON_DIRS");
    // The program's resources: the addon as the build installs it, under the prefix "fcitx5".
    const std::string install = std::string("'") + TOVAMI_CMAKE + "' --install '" + TOVAMI_BINARY_DIR + "' --prefix '" +
                                (resources_ / "fcitx5").string() + "' --component tovami-fcitx5 >'" + base.string() +
                                "/install.log' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << ReadFile(base / "install.log");
    // The user's profile before: the US keyboard alone.
    WriteFile(config_ / "fcitx5/profile",
              "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n"
              "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n");
    // No framework hotkey takes a key the service should see.
    std::string hotkeys = "[Hotkey]\nEnumerateWithTriggerKeys=True\n";
    for (const char* group : {"TriggerKeys", "AltTriggerKeys", "EnumerateForwardKeys", "EnumerateBackwardKeys",
                              "EnumerateGroupForwardKeys", "EnumerateGroupBackwardKeys", "ActivateKeys",
                              "DeactivateKeys", "PrevPage", "NextPage", "PrevCandidate", "NextCandidate"})
      hotkeys += std::string("\n[Hotkey/") + group + "]\n";
    WriteFile(config_ / "fcitx5/config", hotkeys + "\n[Behavior]\nShareInputState=No\nPreeditEnabledByDefault=True\n");

    fcitx::AddonOptions o;
    o.Resources = [this] { return support::Result<std::string>(resources_.string()); };
    addon_ = std::make_shared<fcitx::Addon>(std::move(o));
    ImeHooks h;
    h.state = &state_;
    h.post = [this](std::function<void()> fn) { loop_.Post(std::move(fn)); };
    h.setInputMethodState = [this](const std::string& w) { state_.InputMethod = w; };
    h.record = [this](const ImeEvent& e) {
      events_.push_back(e.name);
      if (e.failure) failures_ += e.name + ": " + support::MessageOf(e.failure) + "\n";
    };
    auto port = std::make_shared<FcitxInputMethod>(addon_);
    loop_.Sync([&] {
      setup_ = std::make_unique<InputMethodSetup>(h, port);
      state_.InputMethod = port->State();
    });
  }
  void TearDown() override {
    loop_.Stop();
    setup_.reset();
  }

  // A daemon with only the bus, its frontend, the keyboard and our addon.
  void StartDaemon() {
    log_ = dir_.Path() + "/fcitx5-" + std::to_string(++daemons_) + ".log";
    daemon_ = vd_->Spawn({"/bin/sh", "-c",
                          std::string("exec ") + TOVAMI_FCITX5 +
                              " -r --disable=all --enable=dbus,dbusfrontend,keyboard,tovami --verbose=tovami=5 >'" + log_ +
                              "' 2>&1"});
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(Eventually([] { return fx::Daemon::Running() && fx::Daemon::CurrentGroup().has_value(); })) << ReadFile(log_);
  }
  // The daemon ends as at logout, writing its profile. It gives up its bus name before it
  // writes the profile, so it is done only once its process has ended.
  void StopDaemon() {
    EXPECT_EQ(vd_->Run({"gdbus", "call", "--session", "--dest", "org.fcitx.Fcitx5", "--object-path", "/controller",
                        "--method", "org.fcitx.Fcitx.Controller1.Exit"}),
              0);
    EXPECT_TRUE(Eventually([] { return !fx::Daemon::Running(); }));
    EXPECT_TRUE(Eventually([&] { return waitpid(daemon_, nullptr, WNOHANG) == daemon_; })) << ReadFile(log_);
  }
  bool Idle() {
    return loop_.Until(
        [&] { return !state_.InputMethodInstalling && !state_.InputMethodActivating && !state_.InputMethodRemoving; },
        60s);
  }
  void Install() {
    loop_.Sync([&] { EXPECT_FALSE(setup_->InstallInputMethod()); });
    ASSERT_TRUE(Idle());
    EXPECT_EQ(state_.InputMethodError, "") << failures_ << Listing(data_);
  }
  void Remove() {
    loop_.Sync([&] { EXPECT_FALSE(setup_->RemoveInputMethod()); });
    ASSERT_TRUE(Idle());
    EXPECT_EQ(state_.InputMethodError, "");
    EXPECT_EQ(state_.InputMethod, "absent");
    // Nothing of the install is left, not even an empty folder. A running daemon may make its
    // own empty themes folder in the user's data folder at any time; that one is not ours.
    EXPECT_EQ(LeftOfTheInstall(data_ / "fcitx5"), "") << Listing(data_);
    EXPECT_EQ(ReadFile(config_ / "fcitx5/profile").find("tovami"), std::string::npos)
        << ReadFile(config_ / "fcitx5/profile");
  }
  std::string Installed() {
    auto build = addon_->PayloadBuild();
    return build ? (data_ / "fcitx5/tovami" / *build / "TovamiTSF.so").string() : "<no build>";
  }
  // The daemon's log says it started the text service from the user's install.
  bool LoadedFromTheInstall() { return ReadFile(log_).find("Tovami text service started from " + Installed()) != std::string::npos; }

  platform::testing::TempDir dir_;
  std::unique_ptr<VirtualDesktop> vd_;
  fs::path config_, data_, resources_;
  std::string log_;
  int daemons_ = 0;
  pid_t daemon_ = -1;
  std::shared_ptr<fcitx::Addon> addon_;
  ui::runtime::State state_;
  std::vector<std::string> events_;
  std::string failures_;
  TestLoop loop_;
  std::unique_ptr<InputMethodSetup> setup_;
};

// Set up while no daemon runs: the card's install checks the copy and lists the input method in
// the profile file; the daemon started afterwards loads the user's copy and it types. Removed
// while the daemon runs: out of its groups, no file left behind, and the daemon started again
// without it.
TEST_F(FcitxSetup, InstalledAndEnabledBeforeTheDaemonStartsThenRemovedWhileItRuns) {
  EXPECT_EQ(state_.InputMethod, "absent");
  Install();
  EXPECT_EQ(state_.InputMethod, "installed");
  EXPECT_EQ(events_, (std::vector<std::string>{"ime_install_started", "ime_install_pending", "ime_setup_started",
                                               "ime_setup_completed"}));
  EXPECT_TRUE(fs::is_regular_file(Installed())) << Listing(data_);
  EXPECT_EQ(ReadFile(data_ / "fcitx5/addon/tovami.conf").find("Library=" + fs::path(Installed()).parent_path().string() +
                                                              "/libtovami-fcitx5\n"),
            ReadFile(data_ / "fcitx5/addon/tovami.conf").find("Library="));
  EXPECT_NE(ReadFile(config_ / "fcitx5/profile").find("Name=tovami"), std::string::npos);

  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return LoadedFromTheInstall(); })) << ReadFile(log_);
  auto group = fx::Daemon::GroupInfo("Default");
  ASSERT_TRUE(group);
  ASSERT_EQ(group->Items.size(), 2u);
  EXPECT_EQ(group->Items[0].first, "keyboard-us");
  EXPECT_EQ(group->Items[1].first, "tovami");
  // It types in an entry of the desktop.
  setenv("GTK_IM_MODULE", "fcitx", 1);
  auto w = vd_->Window({"entry:e"});
  ASSERT_TRUE(w);
  ASSERT_EQ(vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(w->Window())}), 0);
  ASSERT_TRUE(w->Focus("e"));
  // What the card's activation does while the daemon runs, as the user's switch key would. The
  // daemon switches the input context it last saw focused, and a loaded machine may connect the
  // entry's own after the first switch: it is made again until the addon serves the entry.
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_EQ(addon_->Select(), nullptr);
        return Count(ReadFile(log_), "Tovami focus ") > 0;
      },
      tovami::testsupport::kWaitBound, 500ms))
      << ReadFile(log_);
  ASSERT_EQ(vd_->Run({"xdotool", "type", "--delay", "40", "nihao"}), 0);
  ASSERT_EQ(vd_->Run({"xdotool", "key", "space"}), 0);
  EXPECT_TRUE(Eventually([&] { return nlohmann::json::parse(w->Text("e"), nullptr, false) == "你好"; }))
      << w->Text("e") << "\n" << ReadFile(log_);

  Remove();
  // The daemon started itself again, without the input method.
  EXPECT_TRUE(Eventually([] { return fx::Daemon::Running() && fx::Daemon::CurrentGroup().has_value() && !Offers("tovami"); }))
      << ReadFile(log_);
}

// Set up while the daemon runs: it loads the new addon without a restart and lists the input
// method through its controller; after a restart of the daemon it loads the user's copy again and
// the profile it wrote keeps the input method. Removed with no daemon: no file left behind.
TEST_F(FcitxSetup, InstalledAndEnabledWhileTheDaemonRunsThenRemovedWithoutIt) {
  StartDaemon();
  EXPECT_FALSE(Offers("tovami"));
  Install();
  EXPECT_TRUE(state_.InputMethod == "installed" || state_.InputMethod == "selected")
      << state_.InputMethod << "\n" << failures_ << ::testing::PrintToString(events_);
  EXPECT_TRUE(Eventually([&] { return LoadedFromTheInstall(); })) << ReadFile(log_);
  EXPECT_EQ(Count(ReadFile(log_), "Tovami text service started"), 1u) << "loaded without a restart\n" << ReadFile(log_);
  auto group = fx::Daemon::GroupInfo("Default");
  ASSERT_TRUE(group);
  ASSERT_EQ(group->Items.size(), 2u);
  EXPECT_EQ(group->Items[1].first, "tovami");

  // The daemon ends (writing its profile) and starts again.
  StopDaemon();
  EXPECT_NE(ReadFile(config_ / "fcitx5/profile").find("Name=tovami"), std::string::npos)
      << ReadFile(config_ / "fcitx5/profile");
  StartDaemon();
  EXPECT_TRUE(Eventually([&] { return LoadedFromTheInstall(); })) << ReadFile(log_);
  EXPECT_TRUE(Offers("tovami"));
  StopDaemon();

  Remove();
}

}  // namespace
}  // namespace tovami::bootstrap
