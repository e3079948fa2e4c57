// The front: the Origin and Host guards, the job places taken before a body is read, and bodies
// declared past the cap.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "speech/server/front.h"
#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

using tovami::testsupport::Eventually;
using namespace testing_support;

TEST(RequestGuard, OriginsAndHosts) {
  const RequestGuard guard("127.0.0.1", 80, {"https://app.example"});
  EXPECT_EQ(guard.page_origins()[1], "http://localhost");
  httplib::Request request;
  request.set_header("Origin", "HTTP://LOCALHOST");
  EXPECT_FALSE(guard.check_origin(request));
  httplib::Request other;
  other.set_header("Origin", "http://localhost:81");
  ASSERT_TRUE(guard.check_origin(other));
  EXPECT_EQ(guard.check_origin(other)->code, "origin_not_allowed");
  httplib::Request cased;
  cased.set_header("Origin", "https://APP.example");
  EXPECT_TRUE(guard.check_origin(cased));
  httplib::Request host;
  host.set_header("Host", "localhost");
  EXPECT_FALSE(guard.check_host(host));
  httplib::Request evil;
  evil.set_header("Host", "Evil.Example:80");
  ASSERT_TRUE(guard.check_host(evil));
  EXPECT_NE(guard.check_host(evil)->message.find("\"evil.example:80\""), std::string::npos);
  EXPECT_EQ(RequestGuard("::1", 8080, {}).page_url(), "http://[::1]:8080/");
  EXPECT_FALSE(RequestGuard("LOCALHOST", 8080, {}).loopback());
  EXPECT_EQ(escape_for_log("a\nb\x1b"), "a\\nb\\x1b");
}

// A port forward names its own port: the loopback names pass at any port, and every other name
// is refused at every port, as DNS rebinding would send it.
TEST(RequestGuard, LoopbackNamesPassAtAnyPortAndOtherNamesNever) {
  struct Case {
    const char* host;
    bool passes;
  };
  for (const char* listen : {"127.0.0.1", "localhost", "::1"}) {
    const RequestGuard guard(listen, 8080, {});
    for (const Case& c : {Case{"127.0.0.1:8080", true}, Case{"127.0.0.1:9999", true}, Case{"localhost:1", true},
                          Case{"LOCALHOST:65535", true}, Case{"[::1]:8443", true}, Case{"[::1]", true},
                          Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"localhost:", true},
                          Case{"evil.example:8080", false}, Case{"evil.example", false}, Case{"localhost.evil.example:8080", false},
                          Case{"127.0.0.1.nip.io:8080", false}, Case{"localhost:8080:1", false}, Case{"localhost:80x", false},
                          Case{"[::1]x", false}, Case{"[::2]:8080", false}, Case{"::1", false}, Case{"127.0.0.2:8080", false},
                          Case{"", false}}) {
      httplib::Request request;
      if (*c.host != '\0') request.set_header("Host", c.host);
      EXPECT_EQ(!guard.check_host(request), c.passes) << listen << " " << c.host;
    }
  }
}

// The page through a port forward sends its requests from the forward's origin, which its Host
// names: taken for loopback names, refused when the two differ or the name is another.
TEST(RequestGuard, ThePageThroughAPortForwardIsItsOwnOrigin) {
  const RequestGuard guard("127.0.0.1", 8080, {});
  struct Case {
    const char* origin;
    const char* host;
    bool passes;
  };
  for (const Case& c : {Case{"http://localhost:9000", "localhost:9000", true}, Case{"http://127.0.0.1:8080", "x", true},
                        Case{"http://[::1]:7000", "[::1]:7000", true}, Case{"http://localhost", "localhost", true},
                        Case{"", "localhost:9000", true}, Case{"http://localhost:9000", "localhost:9001", false},
                        Case{"http://evil.example:9000", "evil.example:9000", false},
                        Case{"https://localhost:9000", "localhost:9000", false},
                        Case{"http://localhost:9000", "", false}}) {
    httplib::Request request;
    if (*c.origin != '\0') request.set_header("Origin", c.origin);
    if (*c.host != '\0') request.set_header("Host", c.host);
    EXPECT_EQ(!guard.check_origin(request), c.passes) << c.origin << " from " << c.host;
  }
}

TEST(InProcessServer, JobsPastTheCapAreRefusedWithRetryAfter) {
  ServerLimits limits;
  limits.jobs_per_peer = 16;
  InProcess s(limits);
  const std::string wave = wave_bytes(16000, 0.2, 0.3);
  auto listener = s.table->held(1);
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) clients.push_back(s.client());
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { (void)clients[static_cast<size_t>(i)]->Post("/v1/audio/transcriptions", form_of(wave, "slow")); });
  }
  // The stand-in's slow recognition runs a minute at most, so all sixteen are there well before.
  const bool all_in = Eventually([&] { return listener->jobs.load() == 16; });
  EXPECT_TRUE(all_in);
  if (all_in) {
    auto busy = s.client()->Post("/v1/audio/transcriptions", form_of(wave, ""));
    EXPECT_TRUE(busy && busy->status == 503 && busy->get_header_value("Retry-After") == "5" &&
                busy->body.find("\"code\":\"server_busy\"") != std::string::npos &&
                busy->body.find("16 speech and transcription jobs") != std::string::npos)
        << (busy ? busy->body : "no answer: " + httplib::to_string(busy.error()));
    auto health = s.client()->Get("/health");
    EXPECT_TRUE(health && health->body == "{\"status\":\"ok\"}");
  }
  for (auto& c : clients) c->stop();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
}

TEST(InProcessServer, ABodyDeclaredPastTheCapIsRefusedFromItsHead) {
  InProcess s;
  struct Case {
    std::string path;
    std::string length;
    bool expect_continue;
  };
  for (const Case& c : {Case{"/v1/audio/transcriptions", "26214401", false},
                        Case{"/v1/audio/transcriptions", "26214401", true},
                        Case{"/v1/audio/speech", "1000000000000", false},
                        Case{"/speech/voices", "99999999999999999999999", true}}) {
    RawConnection raw(s.port);
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + c.length + "\r\n";
    if (c.expect_continue) head += "Expect: 100-continue\r\n";
    ASSERT_TRUE(raw.send(head + "\r\n"));
    // No byte of the body is sent: the answer comes from the head alone.
    const std::string answer = raw.read_head();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << c.path << " " << c.length << ": " << answer;
  }
  // At the cap exactly, the head alone is no reason to refuse.
  RawConnection raw(s.port);
  ASSERT_TRUE(raw.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 26214400\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(raw.read_head().rfind("HTTP/1.1 100 ", 0), 0u);
}

TEST(InProcessServer, ARequestPastTheJobCapIsRefusedBeforeItsBodyIsRead) {
  ServerLimits limits;
  limits.jobs_per_model = 1;
  InProcess s(limits);
  const std::string wave = wave_bytes(16000, 0.2, 0.3);
  auto listener = s.table->held(1);
  auto slow_client = s.client();
  std::thread slow([&] { (void)slow_client->Post("/v1/audio/transcriptions", form_of(wave, "slow")); });
  ASSERT_TRUE(Eventually([&] { return listener->jobs.load() == 1; }));
  RawConnection raw(s.port);
  ASSERT_TRUE(raw.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 25000000\r\n\r\n"));
  const std::string answer = raw.read_head();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  // A client that waits for "100 Continue" hears the refusal in its place.
  RawConnection waiting(s.port);
  ASSERT_TRUE(waiting.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 25000000\r\n\r\n"));
  const std::string instead = waiting.read_head();
  EXPECT_EQ(instead.rfind("HTTP/1.1 503 ", 0), 0u) << instead;
  EXPECT_EQ(listener->jobs.load(), 1);
  slow_client->stop();
  slow.join();
  ASSERT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
  // A client that leaves inside its body gives its place back, and the next one gets it.
  {
    RawConnection leaving(s.port);
    ASSERT_TRUE(leaving.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n--b\r\n"));
    EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
  auto served = s.client()->Post("/v1/audio/transcriptions", form_of(wave, ""));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  // The job's thread gives the count back as it ends, which may trail the answer.
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
}

}  // namespace
}  // namespace speech::server
