/*
 * Exercises the profile functions on real files in a temporary folder; no daemon is involved. A
 * table of starting profiles is run through add, second add and remove, and each result is reduced
 * by Summary to one line that shows groups, defaults and items in file order. A second test checks
 * that an unreadable profile is reported rather than replaced.
 */
#include "platform/fcitxsetup/fcitx_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::platform::fcitxsetup {
namespace {

namespace fs = std::filesystem;

using tovami::testsupport::ReadFile;

// Items of a group section as "name,name,…" and its default, read back by a fresh parse of the
// file through the same reader.
std::string Summary(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    // An item's name adds "pinyin," while a group's own name adds "[Groups/1]:". The default
    // appears in brackets where its line stands, ahead of the items. Order entries such as
    // "0=Main" match none of the prefixes and are left out.
    if (line.rfind("Name=", 0) == 0 && section.find("/Items/") != std::string::npos) out += line.substr(5) + ",";
    if (line.rfind("Name=", 0) == 0 && section.find("/Items/") == std::string::npos) out += section + ":";
    if (line.rfind("DefaultIM=", 0) == 0) out.append("(").append(line.substr(10)).append(")");
  }
  return out;
}

TEST(FcitxProfile, AddAndRemoveKeepTheUsersGroups) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/fcitx5/profile";
  struct Case {
    std::string name, before;
    std::string added;    // the summary after adding "tovami"
    std::string removed;  // after removing it again
  } cases[] = {
      {"no profile yet", "", "[Groups/0]:(tovami)keyboard-us,tovami,", "[Groups/0]:(keyboard-us)keyboard-us,"},
      {"the US keyboard alone",
       "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
       "[GroupOrder]\n0=Default\n",
       "[Groups/0]:(tovami)keyboard-us,tovami,", "[Groups/0]:(keyboard-us)keyboard-us,"},
      // The group the user put first takes it; the other is left as it was.
      {"two groups, the second first",
       "[Groups/0]\nName=Other\nDefault Layout=de\nDefaultIM=keyboard-de\n\n[Groups/0/Items/0]\nName=keyboard-de\nLayout=\n\n"
       "[Groups/1]\nName=Main\nDefault Layout=us\nDefaultIM=pinyin\n\n[Groups/1/Items/0]\nName=keyboard-us\nLayout=\n\n"
       "[Groups/1/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Main\n1=Other\n",
       "[Groups/0]:(keyboard-de)keyboard-de,[Groups/1]:(tovami)keyboard-us,pinyin,tovami,",
       "[Groups/0]:(keyboard-de)keyboard-de,[Groups/1]:(pinyin)keyboard-us,pinyin,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so the one with no profile also covers its creation by
    // the write.
    fs::remove_all(dir.Path() + "/fcitx5");
    if (!c.before.empty()) {
      fs::create_directories(dir.Path() + "/fcitx5");
      std::ofstream(path) << c.before;
    }
    // Dereferencing relies on the read having succeeded, which holds for a missing file too.
    EXPECT_EQ(*ProfileLists(path, "tovami"), false);
    ASSERT_EQ(ProfileAdd(path, "tovami"), nullptr);
    EXPECT_EQ(Summary(ReadFile(path)), c.added) << ReadFile(path);
    EXPECT_EQ(*ProfileLists(path, "tovami"), true);
    // A second add changes nothing.
    const std::string once = ReadFile(path);
    ASSERT_EQ(ProfileAdd(path, "tovami"), nullptr);
    EXPECT_EQ(ReadFile(path), once);
    ASSERT_EQ(ProfileRemove(path, "tovami"), nullptr);
    EXPECT_EQ(Summary(ReadFile(path)), c.removed) << ReadFile(path);
    EXPECT_EQ(*ProfileLists(path, "tovami"), false);
    EXPECT_EQ(fs::directory_iterator(dir.Path() + "/fcitx5") == fs::directory_iterator(), false);
    std::size_t files = 0;
    // Each regular file adds one, so a temporary file left by the write would bring the count to
    // 2.
    for (const auto& e : fs::directory_iterator(dir.Path() + "/fcitx5")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the profile";
  }
}

TEST(FcitxProfile, AProfileThatCannotBeReadIsAnError) {
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/profile";
  fs::create_directories(path);  // a folder where the file should be
  // This tests for an error, not for the answer "not listed": a Result is false when it holds an
  // error.
  EXPECT_FALSE(ProfileLists(path, "tovami"));
  EXPECT_NE(ProfileAdd(path, "tovami"), nullptr);
  // The failed add must stop before its write step, leaving the folder in place.
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace tovami::platform::fcitxsetup
