/*
 * Drives the updater end to end against a loopback feed and a real install folder under a
 * temporary directory. The fixture publishes version 2.0 over an installed 1.0, and the tests
 * carry it through check, prepare, apply and acknowledge, reading the VERSION file to see which
 * version is in place. For the crash test the test program starts itself again as a second
 * process, steered by environment variables, and is killed while it waits inside the journal hook.
 * Handles from separate updater objects are used on the same stage, so what they agree on must
 * hold across restarts.
 */
#include "platform/updater/linux_updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/support/json.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/update_feed.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tovami::testsupport::ReadFile;
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// When the test program is started as a host, it applies a stage and stops at a journal step
// until it is killed.
const bool kHost = [] {
  // This initializer runs before main, so a process started with the stage variable set never
  // reaches the tests. The other two variables must be set along with it.
  const char* stage = std::getenv("TOVAMI_TEST_UPDATE_STAGE");
  if (!stage) return false;
  LinuxUpdaterConfig c;
  c.install = std::getenv("TOVAMI_TEST_UPDATE_INSTALL");
  std::string stop = std::getenv("TOVAMI_TEST_UPDATE_STEP");
  c.on_step = [stop](const std::string& step) {
    if (step != stop) return;
    // The line tells the parent that the step is reached. Output to a pipe is buffered, and
    // SIGKILL would discard the buffer, so without the flush the parent would wait for a line that
    // never comes.
    std::printf("at %s\n", step.c_str());
    std::fflush(stdout);
    pause();
  };
  LinuxUpdater u(c);
  auto s = u.Open(stage);
  // Exit codes 3 (the stage did not open) and 4 (Apply came back without stopping) both close the
  // pipe with nothing written, which the parent sees as a failed read.
  if (!s) std::_Exit(3);
  (void)(*s)->Apply();
  std::_Exit(4);
}();

// Each test gets its own folder, feed and signing key. `tmp` must stay declared above `install`,
// whose initializer reads its path; the extra `root` level keeps the work folder beside the
// install inside `tmp` too.
struct LinuxUpdaterTest : ::testing::Test {
  testing::TempDir tmp;
  testing::UpdateFeed feed;
  std::string install = tmp.Path() + "/root/app";
  std::string package;

  void SetUp() override {
    fs::create_directories(install);
    WriteFile(install + "/VERSION", "1.0");
    // The package of version 2.0: a marker file and a program that says it started.
    package = testing::ReleasePackage(tmp.Path(), "2.0", "echo \"$@\" > \"$TOVAMI_TEST_RELAUNCHED\"");
    Publish("stable", "2.0", package);
  }
  void Publish(const std::string& channel, const std::string& version, const std::string& pkg,
               std::int64_t size = -1) {
    feed.Publish(channel, version, "notes " + version, "tovami-" + version + ".tar.gz", pkg, size);
  }
  // The running version stays "1.0" here even after a test has switched the install to 2.0. The
  // designated initializers must follow the order of the struct's fields.
  LinuxUpdaterConfig Config() {
    return LinuxUpdaterConfig{.feed = feed.Base(), .public_key = feed.Key().PublicPem(), .release = true,
                              .install = install, .version = "1.0", .program = "tovami", .http = nullptr,
                              .on_step = nullptr};
  }
  // Takes the stable release through Check and Prepare and returns null when staging failed, so
  // callers assert the result before using it. It needs a readable journal state, since Check is
  // part of it.
  std::shared_ptr<PreparedUpdate> Staged(LinuxUpdater& u) {
    auto info = u.Check(support::Context::Background(), false);
    EXPECT_TRUE(info && *info);
    auto s = u.Prepare(support::Context::Background(), **info, nullptr);
    EXPECT_TRUE(s) << support::MessageOf(s ? nullptr : s.error());
    return s ? *s : nullptr;
  }
};

TEST_F(LinuxUpdaterTest, ChecksChannels) {
  LinuxUpdater u(Config());
  ASSERT_TRUE(u.Enabled());
  auto stable = u.Check(support::Context::Background(), false);
  ASSERT_TRUE(stable && *stable);
  EXPECT_EQ((*stable)->Version, "2.0");
  EXPECT_EQ((*stable)->Notes, "notes 2.0");

  // Only "stable" was published by SetUp, so asking for prereleases ends in the no-release error.
  // Once beta holds 1.0, the running version, the same call succeeds with an empty optional: "no
  // release" and "nothing newer" are different answers.
  auto beta = u.Check(support::Context::Background(), true);
  ASSERT_FALSE(beta);
  EXPECT_TRUE(support::IsIn(beta.error(), *ErrNoRelease()));

  Publish("beta", "1.0", package);
  auto same = u.Check(support::Context::Background(), true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // A signature by another key is not the no-release answer, and nothing is offered.
  testing::SigningKey other;
  feed.Put("/beta/manifest.json.sig", other.Sign(feed.Get("/beta/manifest.json")));
  // The manifest still says 1.0, which with a good signature gave an empty success just above, so
  // the error here comes from the signature alone.
  auto forged = u.Check(support::Context::Background(), true);
  ASSERT_FALSE(forged);
  EXPECT_FALSE(support::IsIn(forged.error(), *ErrNoRelease()));

  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share one braced list.
  for (auto edit : {+[](LinuxUpdaterConfig& c) { c.release = false; }, +[](LinuxUpdaterConfig& c) { c.feed.clear(); },
                    +[](LinuxUpdaterConfig& c) { c.public_key = "not a key"; }}) {
    LinuxUpdaterConfig c = Config();
    edit(c);
    LinuxUpdater off(c);
    EXPECT_FALSE(off.Enabled());
    auto r = off.Check(support::Context::Background(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(support::IsIn(r.error(), *ErrUpdatesDisabled()));
  }
}

TEST_F(LinuxUpdaterTest, RefusesDamagedPackages) {
  LinuxUpdater u(Config());
  // Only the served package is replaced. The signed manifest keeps the size and checksum of the
  // whole one, so Check still succeeds and the damage has to be caught by Prepare.
  std::string truncated = package.substr(0, package.size() / 2);
  // Served short of its size, then with another content than its checksum.
  feed.Put("/stable/tovami-2.0.tar.gz", truncated);
  auto info = u.Check(support::Context::Background(), false);
  ASSERT_TRUE(info && *info);
  auto short_read = u.Prepare(support::Context::Background(), **info, nullptr);
  ASSERT_FALSE(short_read);
  EXPECT_NE(support::MessageOf(short_read.error()).find("truncated"), std::string::npos);
  std::string changed = package;
  // Flipping one bit keeps the length, so the size check passes and only the checksum can refuse
  // the package.
  changed[changed.size() / 2] ^= 1;
  feed.Put("/stable/tovami-2.0.tar.gz", changed);
  auto bad = u.Prepare(support::Context::Background(), **info, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(support::MessageOf(bad.error()).find("checksum"), std::string::npos);
  // Nothing of the failed downloads is left and the install is untouched.
  for (const auto& e : fs::directory_iterator(u.WorkFolder())) ADD_FAILURE() << e.path();
  EXPECT_EQ(ReadFile(install + "/VERSION"), "1.0");
}

TEST_F(LinuxUpdaterTest, StagesAppliesAcknowledgesAndRelaunches) {
  LinuxUpdater u(Config());
  auto info = u.Check(support::Context::Background(), false);
  ASSERT_TRUE(info && *info);
  std::int64_t last = 0, total = 0;
  auto s = u.Prepare(support::Context::Background(), **info, [&](std::int64_t d, std::int64_t t) {
    last = d;
    total = t;
  });
  ASSERT_TRUE(s) << support::MessageOf(s.error());
  // The last progress call must report the whole package as done, with the total equal to it.
  EXPECT_EQ(last, std::int64_t(package.size()));
  EXPECT_EQ(total, last);
  auto stage = *s;
  EXPECT_FALSE(stage->Applied());

  // A later run reopens it by its record.
  LinuxUpdater later(Config());
  auto reopened = later.Open(stage->Path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Version(), "2.0");
  EXPECT_FALSE(later.Open(tmp.Path() + "/elsewhere/stage.json"));

  // Applied through the handle that `later` opened, yet the handle from `u` reports it as well, so
  // the state does not live in one handle. From then on Discard is refused, and Acknowledge is
  // what clears the previous version and the journal.
  ASSERT_EQ((*reopened)->Apply(), nullptr);
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  EXPECT_TRUE(stage->Applied());
  EXPECT_NE(stage->Discard(), nullptr);
  ASSERT_EQ(stage->Acknowledge(), nullptr);
  EXPECT_FALSE(fs::exists(u.WorkFolder() + "/previous"));
  EXPECT_FALSE(fs::exists(u.WorkFolder() + "/journal.json"));

  EXPECT_EQ(support::MessageOf(u.Relaunch({}, [] { return false; })), "relaunch refused");
  std::string marker = tmp.Path() + "/relaunched";
  // Set before Relaunch so that the started program inherits it; its script writes its arguments
  // to this file. The shell creates the file before echo fills it, so the wait below is for
  // content, not for existence.
  setenv("TOVAMI_TEST_RELAUNCHED", marker.c_str(), 1);
  ASSERT_EQ(u.Relaunch({"--updated"}, [] { return true; }), nullptr);
  // The relaunched program starting on a loaded machine can take seconds.
  testsupport::Eventually([&] { return !ReadFile(marker).empty(); }, testsupport::kWaitBound, 10ms);
  EXPECT_EQ(ReadFile(marker), "--updated\n");
  // Collects children that have already ended without blocking: waitpid gives 0 while one still
  // runs and -1 when none is left, and both end the loop.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(LinuxUpdaterTest, RemovesStagesNoRecordNames) {
  LinuxUpdater u(Config());
  auto kept = Staged(u);
  // The same release staged twice gives two separate stages. Path() names the record inside the
  // stage's folder, hence the parent_path below.
  auto dropped = Staged(u);
  ASSERT_TRUE(kept && dropped);
  ASSERT_EQ(u.RemoveStagesExcept({kept->Path()}), nullptr);
  EXPECT_TRUE(fs::exists(kept->Path()));
  EXPECT_FALSE(fs::exists(fs::path(dropped->Path()).parent_path()));
}

// A host killed at each step of the switch leaves an install that the next run completes or
// rolls back, never a half-installed one.
TEST_F(LinuxUpdaterTest, KillAtEachJournalStep) {
  // `applied` is what the reopened stage must report after the kill: the first two steps roll back
  // to 1.0, while a switch recorded as "applied" stands.
  struct Case {
    const char* step;
    bool applied;
  } cases[] = {{"moving-old", false}, {"moving-new", false}, {"applied", true}};
  for (const Case& c : cases) {
    LinuxUpdater u(Config());
    auto stage = Staged(u);
    ASSERT_TRUE(stage);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      setenv("TOVAMI_TEST_UPDATE_STAGE", stage->Path().c_str(), 1);
      setenv("TOVAMI_TEST_UPDATE_INSTALL", install.c_str(), 1);
      setenv("TOVAMI_TEST_UPDATE_STEP", c.step, 1);
      // Runs this same test program again, where `kHost` takes over. If exec fails, _exit leaves
      // at once, so the forked copy does not go on running tests.
      execl("/proc/self/exe", "host", nullptr);
      _exit(127);
    }
    // The parent's write end must be closed, or read would never see the end of the pipe when the
    // host dies without writing, and the test would hang instead of failing.
    close(out[1]);
    char line[64] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0) << c.step;
    close(out[0]);
    EXPECT_EQ(std::string(line), std::string("at ") + c.step + "\n");
    kill(pid, SIGKILL);
    // Waits until the host is really gone, so that two processes never work on the install at
    // once.
    waitpid(pid, nullptr, 0);

    LinuxUpdater restarted(Config());
    auto again = restarted.Open(stage->Path());
    ASSERT_TRUE(again) << c.step << ": " << support::MessageOf(again.error());
    EXPECT_EQ((*again)->Applied(), c.applied) << c.step;
    if (c.applied) {
      EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
      ASSERT_EQ((*again)->Acknowledge(), nullptr);
      // Back to 1.0 for the next case.
      WriteFile(install + "/VERSION", "1.0");
    } else {
      EXPECT_EQ(ReadFile(install + "/VERSION"), "1.0") << c.step;
      ASSERT_EQ((*again)->Discard(), nullptr);
    }
    EXPECT_FALSE(fs::exists(restarted.WorkFolder() + "/journal.json")) << c.step;
  }
}

TEST_F(LinuxUpdaterTest, UnreadableJournalNeedsRecoveryEverywhere) {
  LinuxUpdater u(Config());
  auto stage = Staged(u);
  ASSERT_TRUE(stage);
  // Broken only after staging, because Check itself fails once the journal cannot be read.
  WriteFile(u.WorkFolder() + "/journal.json", "{broken");
  EXPECT_TRUE(support::IsIn(stage->Apply(), *ErrNeedsRecovery()));
  EXPECT_TRUE(support::IsIn(stage->Discard(), *ErrNeedsRecovery()));
  EXPECT_TRUE(support::IsIn(stage->Acknowledge(), *ErrNeedsRecovery()));
  auto check = u.Check(support::Context::Background(), false);
  ASSERT_FALSE(check);
  EXPECT_TRUE(support::IsIn(check.error(), *ErrNeedsRecovery()));
  auto open = u.Open(stage->Path());
  ASSERT_FALSE(open);
  EXPECT_TRUE(support::IsIn(open.error(), *ErrNeedsRecovery()));
  EXPECT_EQ(ReadFile(install + "/VERSION"), "1.0");
}

}  // namespace
}  // namespace tovami::platform
