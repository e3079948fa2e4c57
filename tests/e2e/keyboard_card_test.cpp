// The input-method card of the program users get: the built `tovami` with the Fcitx 5 addon the
// build lays out among its resources. Its settings show the Keyboard section with the card, and
// the card installs the addon for the user (listed in the Fcitx profile) and removes it again
// without a file left behind. A production build needs nothing else for it; a development build
// is made a production run for the same checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;

constexpr bool kProductionBuild = TOVAMI_PRODUCTION_BUILD != 0;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProgramKeyboard : public SessionTest {
 protected:
  // What the program shows, for failure messages.
  static std::string Names(pid_t pid) {
    return Session::Output(Quote(TOVAMI_PYTHON) + " " +
                           Quote(std::string(TOVAMI_SOURCE_DIR) + "/tests/e2e/atspi_entry.py") + " names " +
                           std::to_string(pid));
  }
};

TEST_P(ProgramKeyboard, TheKeyboardSectionsCardInstallsEnablesAndRemovesTheAddon) {
  const fs::path root = session_->Folder();
  const fs::path share = root / "share", config = root / "config";
  // The data folder is the program's own under the user's data folder, not the session's.
  const fs::path data = share / "Tovami";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  WriteText(data / "preferences.json", Session::PreparedPreferences().dump(2) + "\n");
  // The user's Fcitx profile before: the US keyboard alone.
  WriteText(config / "fcitx5/profile",
            "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n"
            "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n");
  session_->SetProgram(TOVAMI_PROGRAM);
  std::vector<std::string> env = {"TOVAMI_DATA_DIR="};
  env.push_back(kProductionBuild ? "TOVAMI_RUN_MODE=" : "TOVAMI_RUN_MODE=production");
  const pid_t pid = session_->Start({}, env);
  ASSERT_GT(pid, 0);
  const auto log = [&] { return ReadFile((data / "logs/events.0.jsonl").string()); };
  // A second launch of the same kind brings the first one's settings forward.
  std::string launch = "env";
  for (const auto& e : env) {
    launch += ' ';
    launch += Quote(e);
  }
  const std::string said = Session::Output(launch + " " + Quote(TOVAMI_PROGRAM) + " 2>&1; echo \"status=$?\"");
  ASSERT_NE(said.find("status=0\n"), std::string::npos) << said;
  ASSERT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  ASSERT_TRUE(Eventually([&] { return session_->Section(pid, "Keyboard"); })) << session_->Frames();
  // The card: the input method's name (read in its panel's name) and its Install button.
  ASSERT_TRUE(Eventually([&] {
    return Names(pid).find("Tovami Pinyin") != std::string::npos && session_->Has(pid, "Install");
  })) << Names(pid) << log();
  // It says how the install goes here: into the user's own Fcitx 5, with no prompt.
  const ui::copy::Catalog en = ui::copy::For("en");
  EXPECT_NE(Names(pid).find(en.Text(ui::copy::keys::IMELinuxInstallHint)), std::string::npos) << Names(pid);
  EXPECT_EQ(Names(pid).find(en.Text(ui::copy::keys::IMEWindowsInstallHint)), std::string::npos) << Names(pid);

  // Installed from the program's resources, checked, and listed in the profile.
  ASSERT_TRUE(Eventually([&] { return session_->Press(pid, "Install"); }));
  const fs::path description = share / "fcitx5/addon/tovami.conf", builds = share / "fcitx5/tovami";
  const auto profile = [&] { return ReadFile((config / "fcitx5/profile").string()); };
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(description) && profile().find("Name=tovami") != std::string::npos &&
           session_->Has(pid, "Remove");
  })) << Names(pid) << log() << profile();
  const std::string conf = ReadFile(description.string());
  const auto at = conf.find("Library=" + builds.string() + "/");
  ASSERT_NE(at, std::string::npos) << conf;
  const std::string library = conf.substr(at + 8, conf.find('\n', at) - at - 8);
  EXPECT_TRUE(fs::is_regular_file(library + ".so")) << library;
  EXPECT_TRUE(fs::is_regular_file(fs::path(library).parent_path() / "TovamiTSF.so"));

  // Removed: out of the profile, and no file of it left.
  ASSERT_TRUE(Eventually([&] { return session_->Press(pid, "Remove"); }));
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(description) && !fs::exists(builds) && profile().find("Name=tovami") == std::string::npos &&
           session_->Has(pid, "Install");
  })) << Names(pid) << log() << profile();
  EXPECT_NE(profile().find("Name=keyboard-us"), std::string::npos) << profile();

  // The program users get keeps its data in "Tovami" and never made the development folder.
  EXPECT_TRUE(fs::exists(data / "logs")) << log();
  EXPECT_FALSE(fs::exists(share / "Tovami Dev"));
  EXPECT_EQ(session_->Stop(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktop, ProgramKeyboard, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
