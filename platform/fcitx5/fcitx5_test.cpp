// A real fcitx5 daemon on a private display and session bus loads the addon from a per-user
// data folder, and a GTK 3 entry using the Fcitx input-method module receives what the text
// service composes from keys typed through XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"

namespace tovami::platform::fcitx5 {
namespace {

namespace fs = std::filesystem;
using desktop::testing::GtkTarget;
using desktop::testing::VirtualDesktop;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

template <typename F>
bool waitFor(F condition, std::chrono::seconds bound = 30s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class Fcitx : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start(true);
    ASSERT_TRUE(vd_);
    config_ = dir_.path() + "/config";
    data_ = dir_.path() + "/share";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    // The user's own install: the descriptions in the user's data folder, the library found
    // through the addon folders Fcitx searches.
    fs::create_directories(data_ + "/fcitx5/addon");
    fs::copy_file(std::string(TOVAMI_FCITX5_DATA) + "/fcitx5/addon/tovami.conf", data_ + "/fcitx5/addon/tovami.conf");
    std::string addonDir = fs::path(TOVAMI_FCITX5_ADDON).parent_path().string();
    setenv("FCITX_ADDON_DIRS", (addonDir + ":/usr/lib/x86_64-linux-gnu/fcitx5").c_str(), 1);
    writeFile(config_ + "/fcitx5/profile",
              "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=tovami\n\n"
              "[Groups/0/Items/0]\nName=tovami\nLayout=\n\n[Groups/0/Items/1]\nName=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n");
    // No framework hotkey takes a key the service should see.
    std::string hotkeys = "[Hotkey]\nEnumerateWithTriggerKeys=True\n";
    for (const char* group : {"TriggerKeys", "AltTriggerKeys", "EnumerateForwardKeys", "EnumerateBackwardKeys",
                              "EnumerateGroupForwardKeys", "EnumerateGroupBackwardKeys", "ActivateKeys",
                              "DeactivateKeys", "PrevPage", "NextPage", "PrevCandidate", "NextCandidate"})
      hotkeys += std::string("\n[Hotkey/") + group + "]\n";
    writeFile(config_ + "/fcitx5/config", hotkeys + "\n[Behavior]\nShareInputState=No\nPreeditEnabledByDefault=True\n");
    startDaemon();
    setenv("GTK_IM_MODULE", "fcitx", 1);
  }

  void startDaemon() {
    log_ = dir_.path() + "/fcitx5-" + std::to_string(++daemons_) + ".log";
    std::string preload = TOVAMI_FCITX5_PRELOAD;
    std::string env = preload.empty() ? "" : "LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
    vd_->Spawn({"/bin/sh", "-c",
                "exec env " + env + TOVAMI_FCITX5 +
                    " --disable=all --enable=dbus,dbusfrontend,keyboard,tovami --verbose=tovami=5 >'" + log_ + "' 2>&1"});
    ASSERT_TRUE(waitFor([&] { return readFile(log_).find("Tovami text service started") != std::string::npos; }))
        << readFile(log_);
  }

  // A window whose entry has focus and whose input context the addon serves.
  std::unique_ptr<GtkTarget> window(const std::vector<std::string>& widgets, const std::string& name) {
    auto w = vd_->Window(widgets);
    EXPECT_TRUE(w);
    if (!w) return w;
    EXPECT_EQ(vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(w->window())}), 0);
    EXPECT_TRUE(w->Focus(name));
    EXPECT_TRUE(waitFor([&] { return readFile(log_).find("Tovami focus ") != std::string::npos; })) << readFile(log_);
    return w;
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

  bool textBecomes(GtkTarget& w, const std::string& name, const std::string& expected) {
    return waitFor([&] { return text(w, name) == expected; });
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<VirtualDesktop> vd_;
  std::string config_, data_, log_;
  int daemons_ = 0;
};

TEST_F(Fcitx, PinyinTypedIntoAGtkEntryCommitsOnSpace) {
  auto w = window({"entry:e"}, "e");
  ASSERT_TRUE(w);
  type("nihao");
  // The composition stands as preedit: nothing is in the entry's text yet.
  ASSERT_TRUE(waitFor([&] { return preedit(*w, "e") == "ni hao"; })) << preedit(*w, "e") << "\n" << readFile(log_);
  EXPECT_EQ(text(*w, "e"), "");
  key("space");
  EXPECT_TRUE(textBecomes(*w, "e", "你好")) << text(*w, "e") << "\n" << readFile(log_);
  EXPECT_TRUE(waitFor([&] { return preedit(*w, "e").empty(); }));
}

}  // namespace
}  // namespace tovami::platform::fcitx5
