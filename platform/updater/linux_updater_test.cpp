#include "platform/updater/linux_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/support/json.h"
#include "platform/testing/loopback_server.h"

namespace tovami::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// When the test program is started as a host, it applies a stage and stops at a journal step
// until it is killed.
const bool kHost = [] {
  const char* stage = std::getenv("TOVAMI_TEST_UPDATE_STAGE");
  if (!stage) return false;
  LinuxUpdaterConfig c;
  c.install = std::getenv("TOVAMI_TEST_UPDATE_INSTALL");
  std::string stop = std::getenv("TOVAMI_TEST_UPDATE_STEP");
  c.on_step = [stop](const std::string& step) {
    if (step != stop) return;
    std::printf("at %s\n", step.c_str());
    std::fflush(stdout);
    pause();
  };
  LinuxUpdater u(c);
  auto s = u.Open(stage);
  if (!s) std::_Exit(3);
  (void)(*s)->Apply();
  std::_Exit(4);
}();

struct Keys {
  EVP_PKEY* key = nullptr;
  std::string public_pem;
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p;
    long n = BIO_get_mem_data(bio, &p);
    public_pem.assign(p, n);
    BIO_free(bio);
  }
  ~Keys() { EVP_PKEY_free(key); }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

std::string Sha(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// The update feed: files by path, served as they are.
struct Feed {
  testing::LoopbackServer server;
  std::mutex mu;
  std::map<std::string, std::string> files;
  Feed() {
    server.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.Start();
  }
  void Put(const std::string& path, std::string data) {
    std::lock_guard lock(mu);
    files[path] = std::move(data);
  }
};

struct LinuxUpdaterTest : ::testing::Test {
  testing::TempDir tmp;
  Keys keys;
  Feed feed;
  std::string install = tmp.path() + "/root/app";
  std::string package;

  void SetUp() override {
    fs::create_directories(install);
    WriteFile(install + "/VERSION", "1.0");
    // The package of version 2.0: a marker file and a program that says it started.
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    WriteFile(src + "/VERSION", "2.0");
    WriteFile(src + "/tovami", "#!/bin/sh\necho \"$@\" > \"$TOVAMI_TEST_RELAUNCHED\"\n");
    fs::permissions(src + "/tovami", fs::perms::owner_all);
    std::string tar = tmp.path() + "/pkg.tar.gz";
    ASSERT_EQ(std::system(("tar -czf '" + tar + "' -C '" + src + "' .").c_str()), 0);
    package = ReadFile(tar);
    Publish("stable", "2.0", package);
  }
  void Publish(const std::string& channel, const std::string& version, const std::string& pkg,
               std::int64_t size = -1) {
    std::string manifest = support::Json{{"version", version},
                                         {"notes", "notes " + version},
                                         {"package", "tovami-" + version + ".tar.gz"},
                                         {"size", size < 0 ? std::int64_t(pkg.size()) : size},
                                         {"sha256", Sha(pkg)}}
                               .dump();
    feed.Put("/" + channel + "/manifest.json", manifest);
    feed.Put("/" + channel + "/manifest.json.sig", keys.Sign(manifest));
    feed.Put("/" + channel + "/tovami-" + version + ".tar.gz", pkg);
  }
  LinuxUpdaterConfig Config() {
    return LinuxUpdaterConfig{.feed = feed.server.Base(), .public_key = keys.public_pem, .release = true,
                              .install = install, .version = "1.0", .program = "tovami", .http = nullptr,
                              .on_step = nullptr};
  }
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

  auto beta = u.Check(support::Context::Background(), true);
  ASSERT_FALSE(beta);
  EXPECT_TRUE(support::IsIn(beta.error(), *ErrNoRelease()));

  Publish("beta", "1.0", package);
  auto same = u.Check(support::Context::Background(), true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // A signature by another key is not the no-release answer, and nothing is offered.
  Keys other;
  feed.Put("/beta/manifest.json.sig", other.Sign(feed.files["/beta/manifest.json"]));
  auto forged = u.Check(support::Context::Background(), true);
  ASSERT_FALSE(forged);
  EXPECT_FALSE(support::IsIn(forged.error(), *ErrNoRelease()));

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
  std::string truncated = package.substr(0, package.size() / 2);
  // Served short of its size, then with another content than its checksum.
  feed.Put("/stable/tovami-2.0.tar.gz", truncated);
  auto info = u.Check(support::Context::Background(), false);
  ASSERT_TRUE(info && *info);
  auto short_read = u.Prepare(support::Context::Background(), **info, nullptr);
  ASSERT_FALSE(short_read);
  EXPECT_NE(support::MessageOf(short_read.error()).find("truncated"), std::string::npos);
  std::string changed = package;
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
  EXPECT_EQ(last, std::int64_t(package.size()));
  EXPECT_EQ(total, last);
  auto stage = *s;
  EXPECT_FALSE(stage->Applied());

  // A later run reopens it by its record.
  LinuxUpdater later(Config());
  auto reopened = later.Open(stage->Path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Version(), "2.0");
  EXPECT_FALSE(later.Open(tmp.path() + "/elsewhere/stage.json"));

  ASSERT_EQ((*reopened)->Apply(), nullptr);
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  EXPECT_TRUE(stage->Applied());
  EXPECT_NE(stage->Discard(), nullptr);
  ASSERT_EQ(stage->Acknowledge(), nullptr);
  EXPECT_FALSE(fs::exists(u.WorkFolder() + "/previous"));
  EXPECT_FALSE(fs::exists(u.WorkFolder() + "/journal.json"));

  EXPECT_EQ(support::MessageOf(u.Relaunch({}, [] { return false; })), "relaunch refused");
  std::string marker = tmp.path() + "/relaunched";
  setenv("TOVAMI_TEST_RELAUNCHED", marker.c_str(), 1);
  ASSERT_EQ(u.Relaunch({"--updated"}, [] { return true; }), nullptr);
  for (int i = 0; i < 500 && ReadFile(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(marker), "--updated\n");
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(LinuxUpdaterTest, RemovesStagesNoRecordNames) {
  LinuxUpdater u(Config());
  auto kept = Staged(u);
  auto dropped = Staged(u);
  ASSERT_TRUE(kept && dropped);
  ASSERT_EQ(u.RemoveStagesExcept({kept->Path()}), nullptr);
  EXPECT_TRUE(fs::exists(kept->Path()));
  EXPECT_FALSE(fs::exists(fs::path(dropped->Path()).parent_path()));
}

// A host killed at each step of the switch leaves an install that the next run completes or
// rolls back, never a half-installed one.
TEST_F(LinuxUpdaterTest, KillAtEachJournalStep) {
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
      execl("/proc/self/exe", "host", nullptr);
      _exit(127);
    }
    close(out[1]);
    char line[64] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0) << c.step;
    close(out[0]);
    EXPECT_EQ(std::string(line), std::string("at ") + c.step + "\n");
    kill(pid, SIGKILL);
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
