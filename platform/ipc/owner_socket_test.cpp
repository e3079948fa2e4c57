#include "platform/ipc/owner_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/temp_dir.h"

namespace tovami::platform::ipc {
namespace {

struct Folder {
  testsupport::TempDir dir{"ownersock"};
  std::string path = dir.Path();
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(OwnerSocket, MakesAnOwnerOnlySocketInAClosedFolderAndRemovesItAfter) {
  Folder tmp;
  const std::string folder = tmp.path + "/control", path = folder + "/e2e.sock";
  {
    auto listener = OwnerListener::Listen(path);
    ASSERT_TRUE(listener) << support::MessageOf(listener.error());
    EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    std::thread client([&] {
      auto conn = Connection::Dial(path);
      ASSERT_TRUE(conn);
      EXPECT_FALSE((*conn)->WriteAll("x"));
    });
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted);
    char c = 0;
    auto n = (*accepted)->Read(&c, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(c, 'x');
    client.join();
    auto peer = (*accepted)->Peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->Uid, geteuid());
  }
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(OwnerSocket, ReplacesOnlyAStaleSocketOfThisUser) {
  Folder tmp;
  const std::string path = tmp.path + "/e2e.sock";
  // A socket file left by a listener that is gone.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto replaced = OwnerListener::Listen(path);
  ASSERT_TRUE(replaced) << support::MessageOf(replaced.error());
  replaced->reset();

  // A mistyped path that names the user's file: the file stays and the listen fails.
  const std::string file = tmp.path + "/notes.txt";
  std::ofstream(file) << "keep me";
  auto refused = OwnerListener::Listen(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(support::MessageOf(refused.error()), file + " is not a socket of this user; remove it or choose another path");
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(OwnerSocket, RefusesAFolderOpenToOthers) {
  Folder tmp;
  const std::string folder = tmp.path + "/open";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  auto refused = OwnerListener::Listen(folder + "/e2e.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(support::MessageOf(refused.error()),
            "control socket folder " + folder + " must be a folder of this user closed to others (mode 0700)");
  EXPECT_FALSE(OwnerListener::Listen(""));
  EXPECT_FALSE(OwnerListener::Listen(tmp.path + "/" + std::string(200, 'a')));
}

// Another user who gets through to the socket is closed without being handed out.
TEST(OwnerSocket, ClosesPeersOfOtherUsers) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and python3 to connect as another user";
  }
  Folder tmp;
  const std::string path = tmp.path + "/e2e.sock";
  auto listener = OwnerListener::Listen(path);
  ASSERT_TRUE(listener);
  // Open the way on purpose so that only the credential check is left.
  ASSERT_EQ(chmod(tmp.path.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  std::thread acceptor([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);  // only the second, same-user client
    char c = 0;
    auto n = (*conn)->Read(&c, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(c, 'm');
  });
  // The other user's client: connect, send a byte, and expect the connection closed unanswered.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "  s.sendall(b'o')\n"
      "  d=s.recv(1)\n"
      "except OSError:\n"  // closed or reset before or after the byte went
      "  d=b''\n"
      "sys.exit(0 if d==b'' else 4)\n";
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script +
                              "\" '" + path + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto mine = Connection::Dial(path);
  ASSERT_TRUE(mine);
  EXPECT_FALSE((*mine)->WriteAll("m"));
  acceptor.join();
}

}  // namespace
}  // namespace tovami::platform::ipc
