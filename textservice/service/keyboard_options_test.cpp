/*
 * Exercises the options store on real files in a temporary folder, from the bare access rule up to
 * two processes toggling together. The fixture prepares the folder with prepareKeyboardDirectory,
 * so each fixture test starts from a folder that passes the check and has no options file. Tests
 * then break one condition at a time, by permissions, links or ownership, and expect a refusal.
 * Parts that change a file's owner or group run only as root.
 */
#include "textservice/service/keyboard_options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using platform::tsf::Ace;
using platform::tsf::AceType;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path();
    folder_ = root_ / "Tovami" / "keyboard";
    ASSERT_TRUE(prepareKeyboardDirectory(folder_.string()));
    path_ = (folder_ / "options.json").string();
  }
  // Sets the mode explicitly, so that a loose umask cannot leave group write on and cause a
  // refusal the test did not intend.
  void write(const std::string& bytes, const fs::path& where = {}) {
    fs::path p = where.empty() ? fs::path(path_) : where;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string contents() { return testsupport::ReadFile(path_); }
  testsupport::TempDir temp_{"tovami-options"};
  fs::path root_, folder_;
  std::string path_;
};

// Each row isolates one branch of acceptableDacl. The object entry carries only read rights and
// names the user, so its type alone is what gets it refused.
TEST(OptionsRules, AccessEntriesThatKeepTheFileTheUsersOwn) {
  const std::string user = "1000";
  // The first mask overlaps kWriteRights and the second does not, so the two everyone rows differ
  // in just that.
  const std::uint32_t write = 0x2, read = 0x120089;
  struct Case {
    const char* name;
    std::vector<Ace> dacl;
    bool ok;
  };
  const Case cases[] = {
      {"user and system only", {{AceType::allowed, false, 0x1F01FF, user}, {AceType::allowed, false, 0x1F01FF, "0"}}, true},
      {"everyone may read", {{AceType::allowed, false, read, platform::tsf::kEveryoneSid}}, true},
      {"everyone may write", {{AceType::allowed, false, write, platform::tsf::kEveryoneSid}}, false},
      {"everyone may delete", {{AceType::allowed, false, 0x10000, platform::tsf::kEveryoneSid}}, false},
      {"generic all for others", {{AceType::allowed, false, 0x10000000, "group:5"}}, false},
      {"inherit-only write for everyone", {{AceType::allowed, true, write, platform::tsf::kEveryoneSid}}, true},
      {"denied entries", {{AceType::denied, false, 0x1F01FF, platform::tsf::kEveryoneSid}}, true},
      {"an object entry", {{AceType::other, false, read, user}}, false},
      {"administrators may write", {{AceType::allowed, false, write, platform::tsf::AdministratorsSid()}}, true},
      {"empty list", {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(keyboard_options_detail::acceptableDacl(c.dacl, user), c.ok) << c.name;
}

TEST_F(OptionsTest, AFreshFolderIsTheUsersAlone) {
  auto perms = fs::status(folder_).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_TRUE(keyboard_options_detail::parent(path_).valid());
  // One added write bit for others is enough to turn the folder down.
  fs::permissions(folder_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(keyboard_options_detail::parent(path_).valid());
  // This call replaces the whole mode, which drops the write bit; read and search rights for
  // others are acceptable.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(keyboard_options_detail::parent(path_).valid());
  EXPECT_FALSE(keyboard_options_detail::parent("options.json").valid());
}

TEST_F(OptionsTest, ReadsLeniently) {
  // Starts with both on, so the check shows that read really resets the options and does not
  // merely leave them alone.
  KeyboardOptions o{true, true};
  EXPECT_TRUE(keyboard_options_detail::read(path_, o));  // missing: both off
  EXPECT_EQ(o, (KeyboardOptions{false, false}));
  // The number 1 is not a boolean, so fullWidth stays off, and the unknown key is ignored.
  write(R"({"englishPunctuation":true,"fullWidth":1,"other":[]})");
  EXPECT_TRUE(keyboard_options_detail::read(path_, o));
  EXPECT_EQ(o, (KeyboardOptions{false, true}));
  write("garbage");
  o = {true, true};
  EXPECT_TRUE(keyboard_options_detail::read(path_, o));
  EXPECT_EQ(o, (KeyboardOptions{false, false}));
  std::string body = R"({"fullWidth":true})";
  // Pads with blanks, which JSON allows, to hit the limit exactly: 18 characters of body and 65518
  // spaces make 65536, the largest size accepted. One more space below is refused.
  write(body + std::string(65536 - body.size(), ' '));
  EXPECT_TRUE(keyboard_options_detail::read(path_, o));
  EXPECT_TRUE(o.fullWidth);
  write(body + std::string(65537 - body.size(), ' '));
  EXPECT_FALSE(keyboard_options_detail::read(path_, o));
}

TEST_F(OptionsTest, RefusesLinksSharedAndForeignFiles) {
  KeyboardOptions o;
  fs::path real = root_ / "real.json";
  // The target is itself an acceptable file, so the refusals that follow come from the links.
  write(R"({"fullWidth":true})", real);
  fs::create_symlink(real, path_);
  EXPECT_FALSE(keyboard_options_detail::read(path_, o));
  fs::remove(path_);
  // Now the file has two names and a link count of 2, where valid wants exactly 1.
  fs::create_hard_link(real, path_);
  EXPECT_FALSE(keyboard_options_detail::read(path_, o));
  fs::remove(path_);
  write(R"({"fullWidth":true})");
  // A group other than root's (which stands for the administrators) may not write.
  if (getegid() == 0) {
    // A uid of -1 leaves the owner as it is and changes the group alone. Without this, a run as
    // root would keep group root, whose write right is accepted.
    ASSERT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), 65534), 0);
  }
  fs::permissions(path_, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(keyboard_options_detail::read(path_, o));
  // Taking the bit away makes the same file readable again, which shows that the bit caused the
  // refusal.
  fs::permissions(path_, fs::perms::group_write, fs::perm_options::remove);
  EXPECT_TRUE(keyboard_options_detail::read(path_, o));
  if (geteuid() == 0) {
    // Only root can give a file away. The mode is still owner-only, so it is the foreign owner
    // that makes read fail, and toggle with it.
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(keyboard_options_detail::read(path_, o));
    KeyboardOptions out;
    EXPECT_FALSE(toggleKeyboardOption(path_, kFullWidth, out));
  }
}

TEST_F(OptionsTest, TogglesAtomicallyWithTheExactFormat) {
  KeyboardOptions out;
  ASSERT_TRUE(toggleKeyboardOption(path_, kEnglishPunctuation, out));
  EXPECT_EQ(out, (KeyboardOptions{false, true}));
  EXPECT_EQ(contents(), "{\"fullWidth\":false,\"englishPunctuation\":true}\n");
  ASSERT_TRUE(toggleKeyboardOption(path_, kFullWidth, out));
  EXPECT_EQ(contents(), "{\"fullWidth\":true,\"englishPunctuation\":true}\n");
  // An unknown option fails after the read but before the save, so the content below is unchanged.
  EXPECT_FALSE(toggleKeyboardOption(path_, 2, out));
  EXPECT_EQ(contents(), "{\"fullWidth\":true,\"englishPunctuation\":true}\n");
  // The replaced file keeps the owner-only mode of the temporary file it came from.
  EXPECT_EQ(fs::status(path_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays between calls, while no temporary file may be left over.
  EXPECT_EQ(names, (std::vector<std::string>{"options.json", "options.json.lock"}));
}

// Two children flip the same option 20 times each. With 40 flips the option ends up off; if the
// lock let one flip overwrite another, 39 would count and it would end up on.
TEST_F(OptionsTest, TwoProcessesTogglingAtOnceFlipTwice) {
  constexpr int kRounds = 20;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        KeyboardOptions out;
        failures += !toggleKeyboardOption(path_, kFullWidth, out);
      }
      // Leaves without running destructors, as the child would otherwise delete the temporary
      // folder its parent still uses. The failure count, at most 20, fits in an exit status.
      _exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // An even number of flips: back where it started, none lost.
  KeyboardOptions o{true, true};
  ASSERT_TRUE(keyboard_options_detail::read(path_, o));
  EXPECT_EQ(o, (KeyboardOptions{false, false}));
  KeyboardOptions out;
  // Also shows that the lock is free again after both children have ended.
  ASSERT_TRUE(toggleKeyboardOption(path_, kFullWidth, out));
  EXPECT_TRUE(out.fullWidth);
}

}  // namespace
}  // namespace tovami::textservice
