// The waiting room and the caps over real sockets: heads, bodies and their pace, kept-alive
// connections and each address's share.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "speech/server/connections.h"
#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

using namespace std::chrono_literals;
using tovami::testsupport::Eventually;
using namespace testing_support;

// A port in use is refused to a second server instead of shared with it.
TEST(InProcessServer, ASecondServerCannotListenOnAPortInUse) {
  InProcess s;
  const std::unique_ptr<httplib::Server> second = make_http_server({});
  EXPECT_FALSE(second->bind_to_port("127.0.0.1", s.port));
  auto health = s.client()->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(InProcessServer, ConnectionsThatDribbleTheirHeadsLeaveThePoolToTheRest) {
  ServerLimits limits;
  limits.threads = 2;
  limits.head_time = 120s;
  InProcess s(limits);
  const auto slow = connections(s.port, 6);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Dribbler dribbler(pointers(slow));
  auto health = s.client(30)->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
  // A Realtime session, which holds a thread for as long as it lasts, still gets one.
  httplib::ws::WebSocketClient session("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(session.connect());
  std::string created;
  EXPECT_EQ(session.read(created), httplib::ws::Text);
  EXPECT_NE(created.find("session.created"), std::string::npos) << created;
  session.close();
  // The slow ones were not cut off to make room: their heads are still coming.
  for (auto& c : slow) EXPECT_FALSE(c->closed_by_server());
}

TEST(InProcessServer, AHeadThatIsNotWholeInItsTimeIsClosedThoughItKeepsComing) {
  ServerLimits limits;
  limits.head_time = 500ms;
  InProcess s(limits);
  RawConnection slow(s.port);
  ASSERT_TRUE(slow.connected());
  Dribbler dribbler({&slow});
  EXPECT_TRUE(Eventually([&] { return slow.closed_by_server(); }));
  auto health = s.client()->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// `n` connections (from `from`, when given) that each sent a head's first line and wait with it.
std::vector<std::unique_ptr<RawConnection>> waiting_heads(int port, int n, const char* from = nullptr) {
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < n; ++i) {
    open.push_back(std::make_unique<RawConnection>(port, from));
    EXPECT_TRUE(open.back()->send("GET /health HTTP/1.1\r\n"));
  }
  return open;
}

// What a whole request on a connection past a cap is told: 503, and when to try again.
std::string refusal_past_a_cap(int port, const char* from = nullptr) {
  RawConnection extra(port, from);
  EXPECT_TRUE(extra.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string told = extra.read_all();
  EXPECT_EQ(told.rfind("HTTP/1.1 503 ", 0), 0u) << told;
  EXPECT_NE(told.find("Retry-After: 5\r\n"), std::string::npos) << told;
  EXPECT_TRUE(extra.closed_by_server());
  return told;
}

TEST(InProcessServer, ConnectionsPastTheCapAreToldWhyAndClosedUntilOneEnds) {
  ServerLimits limits;
  limits.connections = 3;
  limits.head_time = 120s;
  InProcess s(limits);
  auto open = waiting_heads(s.port, 3);
  const std::string told = refusal_past_a_cap(s.port);
  EXPECT_NE(told.find("\"code\":\"server_busy\""), std::string::npos) << told;
  open.pop_back();
  EXPECT_TRUE(Eventually([&] {
    auto health = s.client()->Get("/health");
    return health && health->status == 200;
  }));
}

TEST(InProcessServer, ConnectionsPastThePerPeerCapAreToldWhileOtherPeersAreServed) {
  ServerLimits limits;
  limits.connections_per_peer = 2;
  limits.head_time = 120s;
  InProcess s(limits);
  auto greedy = waiting_heads(s.port, 2, "127.0.0.2");
  const std::string told = refusal_past_a_cap(s.port, "127.0.0.2");
  EXPECT_NE(told.find("127.0.0.2"), std::string::npos) << told;
  RawConnection other(s.port, "127.0.0.3");
  ASSERT_TRUE(other.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string served = other.read_all();
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  // The refused one's place is given back: once a greedy one ends, its peer is served again.
  greedy.pop_back();
  EXPECT_TRUE(Eventually([&] {
    RawConnection again(s.port, "127.0.0.2");
    again.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return again.read_all().rfind("HTTP/1.1 200 ", 0) == 0;
  }));
}

TEST(InProcessServer, AFullServerClosesAnIdleConnectionOfTheHeaviestAddressForANewOne) {
  ServerLimits limits;
  limits.connections = 4;
  limits.connections_per_peer = 3;
  // Kept-alive connections idle far longer than the test takes.
  InProcess s(limits, false, 120);
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> kept;
  const auto keep = [&](const char* from) {
    kept.push_back(std::make_unique<RawConnection>(s.port, from));
    EXPECT_TRUE(kept.back()->send(health));
    const std::string answer = kept.back()->read_until("{\"status\":\"ok\"}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << from << ": " << answer;
  };
  // Three from one address and one from another take every place, and idle between requests.
  for (int i = 0; i < 3; ++i) keep("127.0.0.2");
  keep("127.0.0.3");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // A new address is served: an idle connection of the address that holds the most makes room
  // for it (the one idle longest, which a loaded machine may make either of the last two).
  const auto closed_of_the_first = [&] {
    size_t n = 0;
    for (size_t i = 0; i < 3; ++i) n += kept[i]->closed_by_server() ? 1 : 0;
    return n;
  };
  // A kept connection goes back to waiting for its next head a moment after its answer is out,
  // and only one waiting can make room: until then a newcomer is told to connect again shortly,
  // and connects again, as a client does.
  const auto keep_new = [&](const char* from) {
    EXPECT_TRUE(Eventually([&] {
      auto c = std::make_unique<RawConnection>(s.port, from);
      if (!c->send(health) || c->read_until("{\"status\":\"ok\"}").rfind("HTTP/1.1 200 ", 0) != 0) return false;
      kept.push_back(std::move(c));
      return true;
    })) << from;
  };
  keep_new("127.0.0.4");
  EXPECT_TRUE(Eventually([&] { return closed_of_the_first() == 1; }));
  // 127.0.0.3 holds one, no fewer than 127.0.0.2 would with the room made: it is told to wait.
  EXPECT_NE(refusal_past_a_cap(s.port, "127.0.0.3").find("4 connections at once"), std::string::npos);
  // Another new address takes another of 127.0.0.2's, which still holds the most.
  keep_new("127.0.0.5");
  EXPECT_TRUE(Eventually([&] { return closed_of_the_first() == 2; }));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i < 3 && kept[i]->closed_by_server()) continue;
    // Each kept connection still serves its next request.
    EXPECT_TRUE(kept[i]->send(health)) << i;
    EXPECT_EQ(kept[i]->read_until("{\"status\":\"ok\"}").rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
}

TEST(InProcessServer, EachAddressKeepsToItsShareOfJobsBodiesAndSessions) {
  ServerLimits limits;
  limits.jobs_per_peer = 1;
  limits.body_readers_per_peer = 1;
  limits.sessions_per_peer = 1;
  limits.body_grace = 120s;
  InProcess s(limits, true);
  auto listener = s.table->held(1);
  const std::string wave = wave_bytes(16000, 0.2, 0.3);
  // A job from 127.0.0.1 holds that address's share of the model's job places.
  auto slow_client = s.client();
  std::thread slow([&] { (void)slow_client->Post("/v1/audio/transcriptions", form_of(wave, "slow")); });
  ASSERT_TRUE(Eventually([&] { return listener->jobs.load() == 1; }));
  auto refused = s.client()->Post("/v1/audio/transcriptions", form_of(wave, ""));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  EXPECT_NE(refused->body.find("for 127.0.0.1, its limit for one address"), std::string::npos) << refused->body;
  // Another address still finds a place, and waits its turn behind the slow job.
  auto other = s.client();
  other->set_interface("127.0.0.2");
  httplib::Result theirs;
  std::thread waiting([&] { theirs = other->Post("/v1/audio/transcriptions", form_of(wave, "")); });
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 2; }));
  slow_client->stop();
  slow.join();
  waiting.join();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, 200) << theirs->body;

  // A body that trickles from 127.0.0.2 holds that address's one body place… (A probe may come
  // to its place first, or take it from it; then the trickle starts again.)
  const std::string field = slow_form_head("/speech/voices", s.port, 100000) +
                            "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n";
  std::unique_ptr<RawConnection> trickling;
  std::unique_ptr<Dribbler> dribbler;
  const auto trickle = [&] {
    dribbler.reset();
    trickling = std::make_unique<RawConnection>(s.port, "127.0.0.2");
    dribbler = std::make_unique<Dribbler>(std::vector<RawConnection*>{trickling.get()}, field);
  };
  trickle();
  const std::string small = "POST /speech/voices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10\r\n"
                            "Connection: close\r\n\r\n0123456789";
  EXPECT_TRUE(Eventually([&] {
    if (!trickling->read_head(1ms).empty()) trickle();
    RawConnection second(s.port, "127.0.0.2");
    second.send(small);
    const std::string answer = second.read_all();
    return answer.rfind("HTTP/1.1 503 ", 0) == 0 && answer.find("at once from 127.0.0.2") != std::string::npos;
  }));
  // …while another address's body is read, and answered for what it holds.
  RawConnection third(s.port, "127.0.0.3");
  ASSERT_TRUE(third.send(small));
  const std::string read = third.read_all();
  EXPECT_EQ(read.rfind("HTTP/1.1 400 ", 0), 0u) << read;

  // One session from 127.0.0.1 is its share; 127.0.0.2 still opens one.
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime";
  httplib::ws::WebSocketClient first(url), again(url), elsewhere(url);
  ASSERT_TRUE(first.connect());
  const auto busy = again.connect();
  EXPECT_FALSE(busy);
  EXPECT_EQ(busy.status(), 503);
  elsewhere.set_interface("127.0.0.2");
  EXPECT_TRUE(elsewhere.connect());
  first.close();
  elsewhere.close();
}

// Four addresses whose uploads, paced just fast enough, hold every job place or every body place
// leave a fifth address its place: the newest waiting upload of one of them is told why, and the
// newcomer is served.
TEST(InProcessServer, ANewAddressTakesAPlaceFromAddressesThatHoldThemAll) {
  ServerLimits limits;
  limits.body_grace = 120s;
  InProcess s(limits, true);
  const std::string wave = wave_bytes(16000, 0.2, 0.3);
  const std::vector<std::string> holders = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  struct Case {
    std::string path;
    size_t share;  // of each address
  };
  for (const Case& c : {Case{"/v1/audio/transcriptions", static_cast<size_t>(limits.jobs_per_peer)},
                        Case{"/speech/voices", limits.body_readers_per_peer}}) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::optional<Dribbler> dribbler;
    const std::string probe = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                              "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10\r\n"
                              "Connection: close\r\n\r\n0123456789";
    // Each address holds its whole share once its own next request is refused for it. On a loaded
    // machine a probe can be read before a slow head and take its place: then start them again.
    const auto hold = [&] {
      dribbler.reset();
      slow.clear();
      for (const std::string& from : holders) {
        for (size_t i = 0; i < c.share; ++i) slow.push_back(std::make_unique<RawConnection>(s.port, from.c_str()));
      }
      dribbler.emplace(pointers(slow), slow_form_head(c.path, s.port, 100000) +
                                           "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n");
      for (const std::string& from : holders) {
        if (!Eventually([&] {
              RawConnection again(s.port, from.c_str());
              again.send(probe);
              return again.read_all().find(from + ", its limit for one address") != std::string::npos;
            }))
          return false;
      }
      return true;
    };
    bool held = false;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) held = hold();
    ASSERT_TRUE(held) << c.path;
    if (c.path == "/v1/audio/transcriptions") {
      auto newcomer = s.client();
      newcomer->set_interface("127.0.0.6");
      auto served = newcomer->Post(c.path, form_of(wave, ""));
      ASSERT_TRUE(served) << c.path;
      EXPECT_EQ(served->status, 200) << served->body;
    } else {
      RawConnection newcomer(s.port, "127.0.0.6");
      newcomer.send(probe);
      const std::string answer = newcomer.read_all();
      // Read, and answered for what it holds.
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    }
    std::vector<std::string> got(slow.size());
    const auto told = [&] {
      size_t n = 0;
      for (size_t i = 0; i < slow.size(); ++i) {
        got[i] += slow[i]->read_head(10ms);
        n += got[i].rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0;
      }
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return told() == 1; })) << c.path;
    for (const std::string& answer : got) {
      if (answer.empty()) continue;
      EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("gave this request's place to a request from an address that held fewer of them"),
                std::string::npos)
          << answer;
    }
    EXPECT_EQ(told(), 1u) << c.path;
  }
}

TEST(InProcessServer, AMalformedHeadIsAnsweredAtOnceAndEndsItsConnection) {
  InProcess s;
  struct Case {
    std::string head;
    int status;
  };
  const std::string post = "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const Case& c : {Case{post + "Content-Length: abc\r\n\r\n", 400},
                        Case{post + "Content-Length: +3221225472\r\n\r\n", 400},
                        Case{post + "Content-Length: -1\r\n\r\n", 400},
                        Case{post + "Content-Length: 0x40000000\r\n\r\n", 400},
                        Case{post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
                        Case{"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
                        Case{"GARBAGE\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", 400},
                        Case{"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
                        Case{"GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400},
                        // HTTP/1.1 names its host once.
                        Case{"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
                        Case{"GET /health HTTP/1.1\r\n\r\n", 400}}) {
    RawConnection raw(s.port);
    // A good request follows in the same write: it must not be read as one.
    ASSERT_TRUE(raw.send(c.head + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answer = raw.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.head << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.head << "\n" << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.head << "\n" << answer;
    EXPECT_NE(answer.find("\"error\":{"), std::string::npos) << answer;
    EXPECT_TRUE(raw.closed_by_server()) << c.head;
  }
  // A method the library refuses after the head's framing passed: its 400 ends the connection too.
  RawConnection unknown(s.port);
  ASSERT_TRUE(unknown.send("FETCH /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string refused = unknown.read_all();
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("HTTP/1.1 ", 1), std::string::npos) << refused;
  EXPECT_TRUE(unknown.closed_by_server());
  // A request line past 8 KB is refused from what has come of it, without the rest of its head.
  RawConnection long_line(s.port);
  ASSERT_TRUE(long_line.send("GET /" + std::string(9000, 'a')));
  const std::string answer = long_line.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 414 ", 0), 0u) << answer.substr(0, 200);
  // Equal Content-Length values, and blanks around one, frame a body as before.
  RawConnection twice(s.port);
  ASSERT_TRUE(twice.send("POST /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                         "Content-Length:  2 \r\nConnection: close\r\n\r\nab"));
  EXPECT_EQ(twice.read_all().rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(InProcessServer, BodiesThatTrickleLeaveThePoolToTheRest) {
  ServerLimits limits;
  limits.threads = 4;
  limits.body_readers = 2;
  limits.body_grace = 120s;
  InProcess s(limits, true);
  const auto slow = connections(s.port, 6);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Dribbler dribbler(pointers(slow), slow_form_head("/speech/voices", s.port, 100000));
  // Two read their bodies; the others are told at once that the server is busy.
  std::vector<std::string> got(slow.size());
  const auto told = [&] {
    size_t n = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      got[i] += slow[i]->read_head(10ms);
      if (got[i].rfind("HTTP/1.1 503 ", 0) == 0 && got[i].find("Retry-After: 5\r\n") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return told() == 4; }));
  auto health = s.client(30)->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(InProcessServer, ABodyBehindItsPaceIsCutOffAndGivesItsJobPlaceBack) {
  ServerLimits limits;
  // Long enough for the test to see the place held, short enough to wait for its end.
  limits.body_grace = 1500ms;
  limits.body_rate = 1000;
  InProcess s(limits, true);
  auto listener = s.table->held(1);
  for (const std::string path : {"/speech/voices", "/v1/audio/transcriptions"}) {
    RawConnection slow(s.port);
    Dribbler dribbler({&slow}, slow_form_head(path, s.port, 100000));
    if (path == "/v1/audio/transcriptions") {
      EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 1; }));
    }
    // Told, and closed: what it was told is read to the close.
    const std::string answer = slow.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << path << ": " << answer;
    // The answer says why, as the log does.
    EXPECT_NE(answer.find("The request body came slower than the server takes: 1000 bytes a second after its first 1.5 s."),
              std::string::npos)
        << path << ": " << answer;
    EXPECT_TRUE(slow.closed_by_server()) << path;
    EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; })) << path;
  }
  // A body that comes at once is far inside its pace, whatever its size.
  const std::string wave = wave_bytes(16000, 2.0, 0.3);
  auto served = s.client()->Post("/v1/audio/transcriptions", form_of(wave, ""));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
}

TEST(InProcessServer, KeptAliveAndPipelinedRequestsAreAllAnswered) {
  InProcess s;
  // Between requests a kept-alive connection waits without a thread, and comes back for the next.
  auto kept = s.client();
  kept->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto health = kept->Get("/health");
    ASSERT_TRUE(health) << i;
    EXPECT_EQ(health->status, 200);
  }
  // Two requests in one write: the second's head is already read with the first.
  RawConnection raw(s.port);
  ASSERT_TRUE(raw.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answers = raw.read_all();
  const size_t first = answers.find("HTTP/1.1 200 ");
  ASSERT_NE(first, std::string::npos) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 200 ", first + 1), std::string::npos) << answers;
  EXPECT_NE(answers.find("\"object\":\"list\""), std::string::npos) << answers;
}

TEST(InProcessServer, AConnectionEndsAfterItsLastKeptAliveRequest) {
  InProcess s;
  s.made->set_keep_alive_max_count(2);
  RawConnection raw(s.port);
  std::string three;
  for (int i = 0; i < 3; ++i) three += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(raw.send(three));
  const std::string answers = raw.read_all();
  const size_t second = answers.find("HTTP/1.1 200 ", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(answers.find("HTTP/1.1 ", second + 1), std::string::npos) << answers;
  EXPECT_NE(answers.find("Connection: close\r\n", second), std::string::npos) << answers;
  EXPECT_TRUE(raw.closed_by_server());
}

TEST(InProcessServer, AClientThatSendsItsWholeBodyBeforeItReadsHearsARefusalUnread) {
  ServerLimits limits;
  limits.jobs_per_model = 1;
  InProcess s(limits);
  auto listener = s.table->held(1);
  const std::string wave = wave_bytes(16000, 0.2, 0.3);
  auto slow_client = s.client();
  std::thread slow([&] { (void)slow_client->Post("/v1/audio/transcriptions", form_of(wave, "slow")); });
  ASSERT_TRUE(Eventually([&] { return listener->jobs.load() == 1; }));
  // 4 MB in one go, more than the socket buffers hold: the server must read and drop it.
  const std::string body(4 << 20, 'x');
  RawConnection raw(s.port);
  std::thread sender([&] {
    raw.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  sender.join();
  const std::string answer = raw.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"code\":\"server_busy\""), std::string::npos) << answer.substr(0, 300);
  slow_client->stop();
  slow.join();
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
}

// A pause past the read timeout inside a body, or before its first byte, is told why, far
// ahead of the pace as it is, and its connection is closed.
TEST(InProcessServer, ABodyThatStopsIsToldWhyAndClosed) {
  InProcess s({}, false, 5, 1);
  const std::string body = R"({"input":"hello","voice":"alice","response_format":"wav"})";
  for (const size_t before : {size_t{0}, size_t{10}}) {
    RawConnection slow(s.port);
    ASSERT_TRUE(slow.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body.substr(0, before)));
    const std::string answer = slow.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << before << ": " << answer;
    EXPECT_NE(answer.find("The request body stopped for 1 s, the longest the server waits for the next of its "
                          "bytes. Send it again without the pause."),
              std::string::npos)
        << before << ": " << answer;
    EXPECT_TRUE(slow.closed_by_server()) << before;
  }
}

// A body framed two ways, or chunked in HTTP/1.0, is refused and its connection closed: what
// follows it is no next request. Heads past the library's bounds on header lines hear which.
TEST(InProcessServer, AmbiguousFramingAndLongHeaderLinesAreRefusedAndClosed) {
  InProcess s;
  struct Case {
    std::string name, head;
    int status;
    std::string says;
  };
  const std::string post = "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  const std::vector<Case> cases = {
      {"chunked, then a length of 0", post + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400,
       "both a Transfer-Encoding and a Content-Length"},
      {"a length of 0, then chunked", post + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "both a Transfer-Encoding and a Content-Length"},
      {"HTTP/1.0 chunked and kept alive",
       "POST /v1/audio/speech HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "An HTTP/1.0 request cannot give a Transfer-Encoding"},
      {"a header line past 8 KiB", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(8200, 'a') + "\r\n\r\n",
       431, "longer than 8192 bytes"},
      {"101 header lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n", 431,
       "more than 100 header lines"},
  };
  for (const Case& c : cases) {
    RawConnection raw(s.port);
    // A chunked body, then a smuggled request in the same write.
    ASSERT_TRUE(raw.send(c.head + "0\r\n\r\nGET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answer = raw.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << "\n" << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << c.name << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.name << "\n" << answer;
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
  }
  // At the bounds exactly (100 lines, one of 8192 bytes with its CRLF), a head is served.
  std::string hundred;
  for (int i = 0; i < 97; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
  const std::string line = "X-Long: " + std::string(8192 - 10, 'a') + "\r\n";
  RawConnection bounds(s.port);
  ASSERT_TRUE(bounds.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + hundred + line + "Connection: close\r\n\r\n"));
  EXPECT_EQ(bounds.read_all().rfind("HTTP/1.1 200 ", 0), 0u);
}

// A chunk larger than a body may be is refused once its size is in, long before the read
// timeout, and the connection closed; a length with leading zeros is read as its value.
TEST(InProcessServer, AHugeChunkIsRefusedAtOnceAndLeadingZerosAreNoLength) {
  InProcess s({}, false, 5, 120);
  for (const std::string size : {"7fffffffffffffff", "1900001", "ffffffffffffffffffff"}) {
    RawConnection raw(s.port);
    ASSERT_TRUE(raw.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n{\"input\":"));
    // Within the 120 s of the read timeout only a refusal at once is read before this gives up.
    const std::string answer = raw.read_all(60s);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 413 ", 0) == 0 || answer.rfind("HTTP/1.1 400 ", 0) == 0) << size << "\n" << answer;
    EXPECT_TRUE(raw.closed_by_server()) << size;
    if (size != "ffffffffffffffffffff") {
      EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("The chunks of the request body declare more than the 26214400 bytes a body may hold."),
                std::string::npos)
          << answer;
    }
  }
  // Chunks within the cap are read as before.
  const std::string body = R"({"input":"hello","voice":"alice","response_format":"wav"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  RawConnection chunked(s.port);
  ASSERT_TRUE(chunked.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) + "\r\n" + body +
                           "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.read_all().rfind("HTTP/1.1 200 ", 0), 0u);
  for (const bool expect_continue : {false, true}) {
    RawConnection zeros(s.port);
    const std::string length = std::string(30, '0') + std::to_string(body.size());
    ASSERT_TRUE(zeros.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\n" + std::string(expect_continue ? "Expect: 100-continue\r\n" : "") +
                           "Content-Length: " + length + "\r\n\r\n" + body));
    const std::string answer = zeros.read_all();
    EXPECT_EQ(answer.find("HTTP/1.1 413 "), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << answer.substr(0, 300);
  }
}

}  // namespace
}  // namespace speech::server
