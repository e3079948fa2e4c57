#include "platform/app/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/app/desktop_entry.h"
#include "platform/testing/loopback_server.h"

namespace tovami::platform::app {
namespace {

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> launches;
  InstanceServer::Handler Handler() {
    return [this](const Launch& l) {
      std::lock_guard<std::mutex> lock(mu);
      launches.push_back(l);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Instance, ASecondLaunchIsHandedToTheFirst) {
  testing::TempDir dir;
  Heard heard;
  auto first = InstanceServer::Take(dir.path(), {{"a"}, "/"}, heard.Handler());
  ASSERT_TRUE(first) << support::MessageOf(first.error());
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(lstat((dir.path() + "/instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = InstanceServer::Take(dir.path(), {{"tovami://feedback", "x y"}, "/tmp"}, nullptr);
  ASSERT_TRUE(second) << support::MessageOf(second.error());
  EXPECT_FALSE(*second);
  ASSERT_TRUE(heard.WaitFor(1));
  EXPECT_EQ(heard.launches[0].Args, (std::vector<std::string>{"tovami://feedback", "x y"}));
  EXPECT_EQ(heard.launches[0].Cwd, "/tmp");
}

TEST(Instance, AnOverlongLineIsDroppedAndTheServerGoesOn) {
  testing::TempDir dir;
  Heard heard;
  auto first = InstanceServer::Take(dir.path(), {}, heard.Handler());
  ASSERT_TRUE(first && *first);
  int fd = Connect(dir.path() + "/instance.sock");
  ASSERT_GE(fd, 0);
  std::string line = EncodeLaunch({{std::string(kMaxLaunchLine, 'x')}, "/"}) + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  char c;
  EXPECT_LE(read(fd, &c, 1), 0);  // closed without an answer
  close(fd);
  ASSERT_TRUE(*InstanceServer::Take(dir.path(), {{"ok"}, "/"}, nullptr) == nullptr);
  ASSERT_TRUE(heard.WaitFor(1));
  EXPECT_EQ(heard.launches.size(), 1u);
  EXPECT_EQ(heard.launches[0].Args, std::vector<std::string>{"ok"});
}

TEST(Instance, AStaleSocketIsRemovedOnlyWhenItIsOurs) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/instance.sock";
  {
    // A socket left by a crashed instance: bound, never unlinked.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    auto server = InstanceServer::Take(dir.path(), {}, nullptr);
    ASSERT_TRUE(server) << support::MessageOf(server.error());
    EXPECT_TRUE(*server);
  }
  std::ofstream(path) << "not a socket";
  auto refused = InstanceServer::Take(dir.path(), {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(support::MessageOf(refused.error()).find("not a socket"), std::string::npos);
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(DesktopEntry, ExecLinesNeedNoQuoting) {
  for (const char* good : {"/usr/bin/tovami", "/opt/Tovami-1.2/bin/tovami_x"}) EXPECT_TRUE(ExecSafe(good)) << good;
  for (const char* bad : {"", "relative/tovami", "/opt/my apps/tovami", "/opt/a\"b", "/opt/a'b", "/opt/$HOME",
                          "/opt/a`b", "/opt/100%", "/opt/a\\b"})
    EXPECT_FALSE(ExecSafe(bad)) << bad;
}

TEST(DesktopEntry, SchemeAndLoginEntries) {
  testing::TempDir dir;
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  ASSERT_EQ(RegisterScheme("/opt/tovami/tovami", "tovami", "tovami"), nullptr);
  std::ifstream in(dir.path() + "/data/applications/tovami.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=/opt/tovami/tovami %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/tovami;"), std::string::npos);
  auto refused = RegisterScheme("/opt/my apps/tovami", "other", "tovami");
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(support::MessageOf(refused).find("needs quoting"), std::string::npos);
  EXPECT_FALSE(std::ifstream(dir.path() + "/data/applications/other.desktop").good());

  EXPECT_FALSE(AutostartEnabled("tovami"));
  ASSERT_EQ(SetAutostart("/opt/tovami/tovami", "tovami", true), nullptr);
  EXPECT_TRUE(AutostartEnabled("tovami"));
  std::ifstream login(AutostartPath("tovami"));
  std::string entry((std::istreambuf_iterator<char>(login)), {});
  EXPECT_NE(entry.find("Exec=/opt/tovami/tovami --launched-at-login\n"), std::string::npos);
  ASSERT_EQ(SetAutostart("/opt/tovami/tovami", "tovami", false), nullptr);
  EXPECT_FALSE(AutostartEnabled("tovami"));
  EXPECT_NE(SetAutostart("/opt/my apps/tovami", "tovami", true), nullptr);
  EXPECT_FALSE(AutostartEnabled("tovami"));
}

}  // namespace
}  // namespace tovami::platform::app
