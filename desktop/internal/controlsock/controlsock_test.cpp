/*
 * Starts a real server on a socket in a temporary folder, talks to it through Client and compares
 * the replies line by line. The echo handler wraps a request in brackets, so a reply shows exactly
 * what text the handler was given. A test declares its folder and counter before the server, so
 * the server is destroyed while both still exist.
 */
#include "desktop/internal/controlsock/controlsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "desktop/internal/controlsock/client.h"
#include "testsupport/temp_dir.h"

namespace tovami::controlsock {
namespace {

namespace fs = std::filesystem;

// The socket's folder is made by the server, inside a test folder of its own.
struct Folder {
  testsupport::TempDir temp{"controlsock"};
  fs::path path = fs::path(temp.Path()) / "run";
  std::string Socket() const { return (path / "control.sock").string(); }
};

// Echoes each request back in brackets.
std::unique_ptr<Server> EchoServer(const Folder& folder, std::atomic<int>* calls = nullptr) {
  // The handler runs on the server's tasks while the test reads the count, hence the atomic; the
  // pointer must stay valid until the server is closed.
  auto server = Server::Listen(folder.Socket(), [calls](std::string_view line) {
    if (calls) ++*calls;
    return std::string("[").append(line).append("]");
  });
  // The message is evaluated only on failure, so error() is not read from a successful result.
  EXPECT_TRUE(server) << support::MessageOf(server.error());
  return server ? std::move(*server) : nullptr;
}

TEST(ControlSocket, AnswersEachLineAndDropsACarriageReturn) {
  Folder folder;
  auto server = EchoServer(folder);
  ASSERT_TRUE(server);
  EXPECT_EQ(fs::status(folder.path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder.Socket()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto client = Client::Dial(folder.Socket());
  ASSERT_TRUE(client);
  // Two lines in one write, one split over two writes, an empty line.
  ASSERT_FALSE(client->Send("one\r\ntwo\nthr"));
  // Ends the split request: "thr" and "ee" become "three", and the second line feed alone is an
  // empty request, answered "[]".
  ASSERT_FALSE(client->Send("ee\n\n"));
  for (const char* want : {"[one]", "[two]", "[three]", "[]"}) {
    auto line = client->ReadLine();
    ASSERT_TRUE(line) << want;
    EXPECT_EQ(*line, want);
  }
}

TEST(ControlSocket, ALineLongerThanTheLimitClosesTheConnection) {
  Folder folder;
  std::atomic<int> calls{0};
  auto server = EchoServer(folder, &calls);
  ASSERT_TRUE(server);
  {
    // 65,536 bytes with its end: answered.
    auto client = Client::Dial(folder.Socket());
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(std::string(kMaxLineBytes - 1, 'a') + "\n"));
    auto line = client->ReadLine();
    ASSERT_TRUE(line);
    // 65,535 letters and two brackets make 65,537 bytes.
    EXPECT_EQ(line->size(), kMaxLineBytes + 1);
  }
  for (const std::string& ending : {std::string("\n"), std::string("a\n")}) {
    // 65,537 bytes with its end, in one piece or cut by the server's limit: closed unanswered.
    auto client = Client::Dial(folder.Socket());
    ASSERT_TRUE(client);
    // The result of Send is not checked, because the server may close the connection while bytes
    // are still being written.
    client->Send(std::string(kMaxLineBytes, 'a') + ending);
    auto line = client->ReadLine();
    EXPECT_FALSE(line);
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ControlSocket, ServesSeveralClientsAtOnceAndCloseEndsThem) {
  Folder folder;
  auto server = EchoServer(folder);
  ASSERT_TRUE(server);
  auto first = Client::Dial(folder.Socket());
  auto second = Client::Dial(folder.Socket());
  ASSERT_TRUE(first && second);
  // Both connections stay open throughout, so serving one client to its end before the next would
  // leave the second unanswered.
  ASSERT_FALSE(second->Send("b\n"));
  ASSERT_FALSE(first->Send("a\n"));
  EXPECT_EQ(first->ReadLine().value_or("?"), "[a]");
  EXPECT_EQ(second->ReadLine().value_or("?"), "[b]");
  server->Close();
  EXPECT_FALSE(first->ReadLine());
  EXPECT_FALSE(second->ReadLine());
  EXPECT_FALSE(Client::Dial(folder.Socket()));
}

}  // namespace
}  // namespace tovami::controlsock
