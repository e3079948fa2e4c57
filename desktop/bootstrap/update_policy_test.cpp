#include "desktop/bootstrap/update_policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/support/json.h"
#include "platform/testing/loopback_server.h"
#include "platform/updater/linux_updater.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

struct UiQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> steps;
  PostFunc Post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      steps.push_back(std::move(fn));
      cv.notify_all();
    };
  }
  bool RunUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 5ms, [&] { return !steps.empty(); })) continue;
      auto fn = std::move(steps.front());
      steps.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }
};

struct Shell : UpdateShell {
  int holds = 0, releases = 0;
  bool live_dictation = false, busy = false, check = true, install = false;
  std::vector<std::pair<std::string, std::string>> events;
  Grant TryMaintenance() override {
    if (live_dictation || holds > releases) return {};
    ++holds;
    auto once = std::make_shared<bool>(false);
    return {[this, once] {
              if (!*once) ++releases;
              *once = true;
            },
            true};
  }
  bool Busy() override { return busy; }
  bool CheckUpdates() override { return check; }
  bool AutoInstallUpdates() override { return install; }
  void Record(const std::string& e, const support::Err& err) override { events.emplace_back(e, support::MessageOf(err)); }
  bool Held() const { return holds > releases; }
};

struct Keys {
  EVP_PKEY* key = nullptr;
  std::string pem;
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p;
    long n = BIO_get_mem_data(bio, &p);
    pem.assign(p, n);
    BIO_free(bio);
  }
  ~Keys() { EVP_PKEY_free(key); }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

// A real install folder, a loopback feed offering 2.0 on both channels, and a data folder.
struct UpdatePolicyTest : ::testing::Test {
  platform::testing::TempDir tmp;
  platform::testing::LoopbackServer server;
  std::mutex mu;
  std::map<std::string, std::string> files;
  Keys keys;
  std::string install = tmp.path() + "/root/app";
  std::string data = tmp.path() + "/data";
  std::string marker = tmp.path() + "/relaunched";
  support::FakeClock clock;
  UiQueue ui;
  Shell shell;
  Update state;
  std::atomic<int> checks{0};

  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(data);
    WriteFile(install + "/VERSION", "1.0");
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    WriteFile(src + "/VERSION", "2.0");
    WriteFile(src + "/tovami", "#!/bin/sh\necho started > \"$TOVAMI_TEST_RELAUNCHED\"\n");
    fs::permissions(src + "/tovami", fs::perms::owner_all);
    std::string tar = tmp.path() + "/pkg.tar.gz";
    ASSERT_EQ(std::system(("tar -czf '" + tar + "' -C '" + src + "' .").c_str()), 0);
    std::string pkg = ReadFile(tar);
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    std::string manifest = support::Json{{"version", "2.0"}, {"notes", "new things"}, {"package", "p.tar.gz"},
                                         {"size", pkg.size()}, {"sha256", hex}}
                               .dump();
    for (std::string ch : {"/stable/", "/beta/"}) {
      files[ch + "manifest.json"] = manifest;
      files[ch + "manifest.json.sig"] = keys.Sign(manifest);
      files[ch + "p.tar.gz"] = pkg;
    }
    server.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (req.path.ends_with("manifest.json")) ++checks;
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.Start();
    setenv("TOVAMI_TEST_RELAUNCHED", marker.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(UpdateTasks().Wait(10s));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::shared_ptr<platform::LinuxUpdater> Updater(const std::string& running = "1.0") {
    return std::make_shared<platform::LinuxUpdater>(platform::LinuxUpdaterConfig{
        .feed = server.Base(), .public_key = keys.pem, .release = true, .install = install, .version = running,
        .program = "tovami", .http = nullptr, .on_step = nullptr});
  }

  // One run of the program: its state machine and policy.
  struct Run {
    std::shared_ptr<platform::LinuxUpdater> updater;
    std::unique_ptr<Updates> updates;
    std::unique_ptr<UpdatePolicy> policy;
  };
  Run Start(bool beta = false, const std::string& running = "1.0") {
    Run r;
    r.updater = Updater(running);
    r.updates = std::make_unique<Updates>(std::make_shared<PlatformUpdates>(r.updater), state, ui.Post(), clock);
    r.updates->SetPrereleases(beta);
    r.policy = std::make_unique<UpdatePolicy>(*r.updates, r.updater, shell, data, running, ui.Post(), clock);
    r.policy->Schedule();
    return r;
  }
  void Stage(Run& r) {
    r.updates->Check(clock.WallNow(), true);
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; })) << state.Phase;
    r.updates->Prepare(false);
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "staged"; })) << state.Phase;
  }
};

TEST_F(UpdatePolicyTest, UnreadableStateHoldsThisRunOnlyAndIsMovedAside) {
  WriteFile(data + "/updates.json", "{\"schema\":1,\"surprise\":true}");
  {
    shell.check = false;
    Run r = Start();
    EXPECT_EQ(state.Phase, "recovery-failed");
    EXPECT_TRUE(state.StateError);
    EXPECT_TRUE(shell.Held());
    EXPECT_TRUE(r.policy->UpdateApplying());
    bool ran = false;
    r.policy->RunResource([&] { ran = true; });
    EXPECT_EQ(r.policy->ResourceJobs(), 0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(data + "/updates.json"));
    ASSERT_FALSE(r.policy->MovedAside().empty());
    EXPECT_EQ(ReadFile(r.policy->MovedAside()), "{\"schema\":1,\"surprise\":true}");
    r.policy->Finished();
  }
  // The next start begins empty and holds nothing.
  shell = Shell{};
  shell.check = false;
  Run next = Start();
  EXPECT_EQ(state.Phase, "idle");
  EXPECT_FALSE(shell.Held());
  EXPECT_FALSE(next.policy->UpdateApplying());
  next.policy->Finished();
}

TEST_F(UpdatePolicyTest, TicksCheckAtStartThenEverySixHours) {
  shell.check = true;
  Run r = Start();
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  int first = checks;
  clock.Advance(15min);
  ASSERT_TRUE(ui.RunUntil([&] {
    std::lock_guard l(ui.mu);
    return ui.steps.empty();
  }));
  EXPECT_EQ(checks, first);
  // A channel switch makes a check due at once, but not sooner than 15 minutes after the last.
  r.updates->SetPrereleases(true);
  r.policy->Tick(clock.WallNow() - 1min);
  EXPECT_EQ(state.Phase, "idle");
  r.policy->Tick(clock.WallNow());
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  r.policy->Tick(clock.WallNow() + 5h);
  EXPECT_EQ(state.Phase, "available");
  r.policy->Tick(clock.WallNow() + 6h);
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, StageRecoveryAtStart) {
  shell.check = false;
  {
    Run r = Start();
    Stage(r);
    EXPECT_EQ(r.policy->Saved().Version, "2.0");
    r.policy->Finished();
  }
  std::string stage = updatestate::Store(data + "/updates.json").Load()->Stage;
  ASSERT_FALSE(stage.empty());
  // A stage nothing names is removed at start.
  std::string stray = Updater()->WorkFolder() + "/stage-stray";
  fs::create_directories(stray);
  {
    Run r = Start();
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "staged"; }));
    EXPECT_EQ(state.Version, "2.0");
    EXPECT_EQ(shell.holds, shell.releases);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(stage));
    r.policy->Finished();
  }
  // From the other channel: discarded and cleared from the file.
  {
    Run r = Start(true);
    ASSERT_TRUE(ui.RunUntil([&] { return !fs::exists(stage); }));
    ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty(); }));
    EXPECT_EQ(state.Phase, "idle");
    r.policy->Finished();
  }
}

TEST_F(UpdatePolicyTest, AppliedStageIsAcknowledgedOrDropped) {
  shell.check = false;
  std::string stage;
  {
    Run r = Start();
    Stage(r);
    stage = r.updates->Prepared()->Path();
    // Put in place without acknowledging, as a run killed just after the switch.
    ASSERT_EQ(r.updates->Prepared()->Apply(), nullptr);
    r.policy->Finished();
  }
  {
    Run r = Start(false, "3.0");
    ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty(); }));
    EXPECT_EQ(shell.events[shell.events.size() - 2].second, "completed update does not match the running host");
    r.policy->Finished();
  }
  // Written back as a leftover of the 2.0 run: acknowledged, idle.
  updatestate::State s;
  s.Schema = 1;
  s.Stage = stage;
  s.Version = "2.0";
  ASSERT_EQ(updatestate::Store(data + "/updates.json").Save(s), nullptr);
  Run r = Start(false, "2.0");
  ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty() && shell.holds == shell.releases; }));
  EXPECT_EQ(state.Phase, "idle");
  EXPECT_FALSE(fs::exists(fs::path(stage).parent_path()));
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, RestartWaitsForIdleThenInstallsAndRelaunches) {
  shell.check = false;
  Run r = Start();
  Stage(r);
  shell.busy = true;
  r.policy->RestartUpdate();
  EXPECT_TRUE(state.RestartQueued);
  EXPECT_FALSE(shell.Held());
  EXPECT_TRUE(r.policy->MayQuit());
  r.policy->CancelUpdateRestart();
  EXPECT_FALSE(state.RestartQueued);
  r.policy->RestartUpdate();
  r.policy->Tick(clock.WallNow());
  shell.busy = false;
  r.policy->Tick(clock.WallNow() + 1s);
  EXPECT_FALSE(shell.Held());
  r.policy->Tick(clock.WallNow() + 2s);
  EXPECT_TRUE(shell.Held());
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "ready"; })) << state.Phase;
  EXPECT_TRUE(r.policy->UpdateApplying());
  ASSERT_TRUE(ui.RunUntil([&] { return !ReadFile(marker).empty(); }));
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  EXPECT_TRUE(r.policy->Saved().Stage.empty());
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, RefusedRelaunchRetriesWithoutInstallingAgain) {
  shell.check = false;
  Run r = Start();
  Stage(r);
  // The staged program cannot start: the relaunch fails.
  fs::remove(fs::path(r.updates->Prepared()->Path()).parent_path() / "payload" / "tovami");
  r.policy->Tick(clock.WallNow() + 3s);
  r.policy->RestartUpdate();
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "restart-failed"; })) << state.Phase;
  EXPECT_TRUE(shell.Held());
  EXPECT_FALSE(r.policy->UpdateApplying() && !r.policy->HoldsRelease());
  WriteFile(install + "/tovami", "#!/bin/sh\necho started > \"$TOVAMI_TEST_RELAUNCHED\"\n");
  fs::permissions(install + "/tovami", fs::perms::owner_all);
  r.policy->RestartUpdate();
  ASSERT_TRUE(ui.RunUntil([&] { return !ReadFile(marker).empty(); }));
  EXPECT_EQ(state.Phase, "ready");
  r.policy->Finished();
}

}  // namespace
}  // namespace tovami::bootstrap
