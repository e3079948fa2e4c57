/*
 * Checks client verification against real processes and real file permissions. The fixture builds
 * an install tree in a temporary folder, and MappingProcess starts a Python child that maps a
 * chosen file, so the verifier finds it among that process's mappings. Some tests go through the
 * whole verifier, where refusals share one message; others call the inner functions to see the
 * exact reason. The tree has to belong to root, so the tests are skipped for other users.
 */
#include "desktop/infrastructure/tsf/verify.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/infrastructure/tsf/manifest.h"
#include "desktop/infrastructure/tsf/testing/payload.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Elf;
using testing::Put;

// A process that keeps the given file mapped, as a loaded library is.
class MappingProcess {
 public:
  // Returns once the child has the file mapped. The arguments are local strings because
  // posix_spawn wants writable char pointers, and they have to live until it returns.
  explicit MappingProcess(const std::string& file) {
    std::string py = TOVAMI_PYTHON, flag = "-c",
                code = "import mmap,sys,time\nf=open(sys.argv[1],'rb')\nm=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_READ)\n"
                       "print('ok',flush=True)\ntime.sleep(30)\n";
    std::string arg = file;
    char* argv[] = {py.data(), flag.data(), code.data(), arg.data(), nullptr};
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which carries its "ok" line back.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end, the read below would never see end of file if the
    // child died before printing.
    close(out[1]);
    // The child says "ok" once the file is mapped.
    std::string said;
    // Reads byte by byte up to the newline. Without this wait a test could list the mappings
    // before the file is among them.
    char c = 0;
    while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said.push_back(c);
    EXPECT_EQ(said, "ok\n");
    close(out[0]);
  }
  ~MappingProcess() { Stop(); }
  // Kills and reaps the child. The reset to -1 makes a second call harmless, which matters because
  // the destructor calls this again after an explicit Stop.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // After Stop this gives 4294967295, which is no running process; the first test uses that for a
  // client that has gone.
  std::uint32_t Pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

class VerifyTest : public ::testing::Test {
 protected:
  // Builds a complete install from nothing. One test also calls it by hand in a loop: emplace then
  // replaces the former temporary folder, so earlier damage does not carry over.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "protected entries are owned by root";
    temp_.emplace("tsf-verify");
    base_ = fs::path(temp_->Path()) / "base";
    root_ = base_ / "Tovami" / "InputMethod";
    const std::string library = Elf('t');
    // The folder is named after the library's real digest, so the tree starts out valid.
    build_ = Sha256Hex(library);
    Put(root_ / build_ / kServiceLibrary, library);
    const fs::path kb = root_ / build_ / "keyboard";
    nlohmann::ordered_json km = {{"schema", "tovami_pinyin"}, {"library", "lib/TovamiRime.so"}, {"files", nlohmann::ordered_json::object()}};
    const std::map<std::string, std::string> members = {
        {"lib/TovamiKeyboard.so", Elf('k')}, {"lib/TovamiRime.so", Elf('r')}, {"data/build/default.yaml", "a"},
        {"data/build/tovami_pinyin.schema.yaml", "s"}, {"data/build/pinyin_simp.table.bin", "t"},
        {"data/build/pinyin_simp.prism.bin", "p"}, {"data/build/pinyin_simp.reverse.bin", "v"}};
    for (const auto& [path, bytes] : members) {
      Put(kb / path, bytes);
      km["files"][path] = {{"sizeBytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
    }
    // Dumped only after the loop has entered the size and digest of each member.
    Put(kb / kManifestName, km.dump());
    // Everything root's and 0755/0644, as an installer leaves it.
    for (auto& e : fs::recursive_directory_iterator(base_)) {
      chmod(e.path().c_str(), fs::is_directory(e.path()) ? 0755 : 0644);
    }
    // The recursive iterator does not yield its starting folder, so `base_` needs a call of its
    // own.
    chmod(base_.c_str(), 0755);
  }
  void TearDown() override {
    temp_.reset();
  }
  std::string Library() const { return (root_ / build_ / kServiceLibrary).string(); }
  // Runs the verifier with the default owner, root alone, and returns the error's message, or an
  // empty string when the client is accepted.
  std::string Verify(std::uint32_t pid, const std::string& build, std::int64_t protocol = 2, bool alive = true) {
    imebridge::PeerIdentity peer;
    peer.ProcessID = pid;
    peer.alive = [alive] { return alive; };
    return support::MessageOf(VerifyInstalledClient(root_.string(), peer, {build, protocol}));
  }
  std::optional<testsupport::TempDir> temp_;
  fs::path base_, root_;
  std::string build_;
};

// One mapped client is accepted, then refused for a single changed input at a time: protocol 1, a
// dead peer, an upper-case build, which ValidBuild does not take, and a process that has ended.
TEST_F(VerifyTest, AcceptsTheInstalledBuildMappedIntoTheClient) {
  MappingProcess client(Library());
  EXPECT_EQ(Verify(client.Pid(), build_), "");
  EXPECT_EQ(Verify(client.Pid(), build_, 1), "CONTRACT_UNSUPPORTED: input method protocol unsupported");
  EXPECT_EQ(Verify(client.Pid(), build_, 2, false), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  std::string upper = build_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Verify(client.Pid(), upper), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  client.Stop();
  EXPECT_EQ(Verify(client.Pid(), build_), "ARTIFACT_UNVERIFIED: input method artifact unverified");
}

// The copy has the same bytes as the installed library, so its path alone is what gets it refused.
TEST_F(VerifyTest, ALibraryFromElsewhereIsNotTheClaimedCore) {
  const fs::path copy = base_ / "payload" / kServiceLibrary;
  fs::create_directories(copy.parent_path());
  fs::copy_file(Library(), copy);
  MappingProcess client(copy.string());
  EXPECT_EQ(Verify(client.Pid(), build_), "ARTIFACT_UNVERIFIED: input method artifact unverified");
  EXPECT_EQ(support::MessageOf(ClaimedClientModule(root_.string(), {copy.string()}, build_).error()),
            "claimed core is not loaded in the pipe client");
  std::string shouting = Library();
  // Both spellings fold to the same path and give two matches. The upper-case one need not exist,
  // as only strings are compared.
  shouting.replace(shouting.find("InputMethod"), 11, "INPUTMETHOD");
  EXPECT_EQ(support::MessageOf(ClaimedClientModule(root_.string(), {Library(), shouting}, build_).error()),
            "ambiguous loaded module identity");
  EXPECT_EQ(*ClaimedClientModule(root_.string(), {copy.string(), Library()}, build_), Library());
  EXPECT_EQ(support::MessageOf(ClaimedClientModule(root_.string(), {Library()}, "abc").error()), "invalid module identity");
}

TEST_F(VerifyTest, ModuleAndKeyboardEntriesMustBeProtected) {
  EXPECT_EQ(ValidateClientModule(root_.string(), Library(), build_), nullptr);
  // The "x" folder is never created: the path comparison fails before any file is touched.
  EXPECT_EQ(support::MessageOf(ValidateClientModule(root_.string(), (base_ / "x" / build_ / kServiceLibrary).string(), build_)),
            "module path is outside its protected version");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  // The lambdas capture by reference and read `root_` and `build_` when they run, so they damage
  // the tree that SetUp has just made. The changed library keeps its owner and mode, which lets it
  // pass the protection checks and fail on its digest.
  const std::vector<Case> cases = {
      {"second hard link", [&] { fs::create_hard_link(Library(), base_ / "other-link"); }, "linked protected payload"},
      {"group-writable keyboard file",
       [&] { chmod((root_ / build_ / "keyboard" / "data/build/default.yaml").c_str(), 0664); },
       "payload allows unprivileged replacement"},
      {"user-owned build folder", [&] { chown((root_ / build_).c_str(), 65534, 65534); }, "payload owner is not privileged"},
      {"world-writable product folder", [&] { chmod(root_.parent_path().c_str(), 0777); },
       "payload allows unprivileged replacement"},
      {"changed library", [&] { std::ofstream(Library(), std::ios::app) << "x"; }, "loaded module identity differs"},
      {"build folder linked", [&] {
         // The library can still be reached through the new link and is itself a plain file, so
         // the refusal comes one step up, at the build folder.
         fs::rename(root_ / build_, base_ / "real");
         fs::create_directory_symlink(base_ / "real", root_ / build_);
       }, "redirected module ancestor"},
  };
  for (const auto& c : cases) {
    // Each case needs an undamaged tree, or the first fault found might be one left by the case
    // before.
    SetUp();
    c.damage();
    EXPECT_EQ(support::MessageOf(ValidateClientModule(root_.string(), Library(), build_)), c.want) << c.name;
  }
}

// An install of one user's own (the user's Fcitx data folder) belongs to that user: it passes for
// that user only, and the other rules hold as for root's.
TEST_F(VerifyTest, AUsersOwnInstallPassesForThatUserOnly) {
  constexpr std::uint32_t kUser = 65534;
  // This covers what lies below the product folder; the next line adds the folder itself, which is
  // also among the entries whose owner is checked. `base_` stays root's, since it only gets the
  // link test.
  for (auto& e : fs::recursive_directory_iterator(root_.parent_path())) ASSERT_EQ(lchown(e.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(chown(root_.parent_path().c_str(), kUser, kUser), 0);
  EXPECT_EQ(support::MessageOf(ValidateClientModule(root_.string(), Library(), build_)), "payload owner is not privileged");
  EXPECT_EQ(ValidateClientModule(root_.string(), Library(), build_, kUser), nullptr);
  MappingProcess client(Library());
  imebridge::PeerIdentity peer;
  peer.ProcessID = client.Pid();
  peer.alive = [] { return true; };
  EXPECT_EQ(VerifyInstalledClient(root_.string(), peer, {build_, 2}, kUser), nullptr);
  // The same peer and tree are refused here because the verifier is built with the default owner,
  // 0.
  EXPECT_EQ(support::MessageOf(InstalledClientVerifier(root_.string())(peer, {build_, 2})),
            "ARTIFACT_UNVERIFIED: input method artifact unverified");
  // A keyboard file of another user, or one the group may write, is refused.
  const fs::path member = root_ / build_ / "keyboard" / "data/build/default.yaml";
  ASSERT_EQ(chown(member.c_str(), 4242, 4242), 0);
  EXPECT_EQ(support::MessageOf(ValidateClientModule(root_.string(), Library(), build_, kUser)), "payload owner is not privileged");
  // The owner is put back first, so that the next refusal can only come from the group's write
  // bit.
  ASSERT_EQ(chown(member.c_str(), kUser, kUser), 0);
  chmod(member.c_str(), 0664);
  EXPECT_EQ(support::MessageOf(ValidateClientModule(root_.string(), Library(), build_, kUser)),
            "payload allows unprivileged replacement");
}

}  // namespace
}  // namespace tovami::tsf
