// A job's thread, its turn and the handler's wait, over an in-process server; and its place over
// real sockets: it is given back once the job has ended and its answer is
// whole, before the answer's last bytes and the connection's close.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

using namespace std::chrono_literals;
using tovami::testsupport::Eventually;
using namespace testing_support;

TEST(InProcessServer, ATicketIsGivenBackWhenItsThreadCannotStart) {
  InProcess s;
  s.fail_threads = true;
  const std::string wave = wave_bytes(16000, 0.5, 0.3);
  auto failed = s.client()->Post("/v1/audio/transcriptions", form_of(wave, ""));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_NE(failed->body.find("Internal Server Error."), std::string::npos);
  s.fail_threads = false;
  auto served = s.client(10)->Post("/v1/audio/transcriptions", form_of(wave, ""));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "{\"text\":\"heard 8000 samples\"}");
}

TEST(InProcessServer, AClientThatLeavesWhileItWaitsGivesItsTurnUpAtOnce) {
  InProcess s;
  const std::string wave = wave_bytes(16000, 0.5, 0.3);
  auto slow_client = s.client();
  std::thread slow([&] { (void)slow_client->Post("/v1/audio/transcriptions", form_of(wave, "slow")); });
  auto listener = s.table->held(1);
  // Admitted is not yet in line: the slow job holds its turn once its thread runs.
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 1 && job_threads().load() == 1; }));
  // The leaver goes when the test says, not after a timeout a loaded machine could reach before
  // the waiter is in.
  auto leaving = s.client();
  std::thread leaver([&] { (void)leaving->Post("/v1/audio/transcriptions", form_of(wave, "")); });
  httplib::Result last;
  std::thread waiter([&] { last = s.client()->Post("/v1/audio/transcriptions", form_of(wave, "")); });
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 3 && job_threads().load() == 3; }));
  leaving->stop();
  leaver.join();
  // The leaver's job and thread end while the slow one still runs.
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 2 && job_threads().load() == 2; }));
  EXPECT_EQ(listener->queue().serving(), 0u);
  slow_client->stop();
  waiter.join();
  slow.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->body, "{\"text\":\"heard 8000 samples\"}");
  EXPECT_TRUE(Eventually([&] { return listener->jobs.load() == 0; }));
}

TEST(InProcessServer, AClientThatLeavesAWaveSynthesisStopsIt) {
  InProcess s;
  auto speaker = s.table->held(SPEECH_TASK_SYNTHESIS);
  // The stand-in hands audio over every 10 ms for a minute unless it is stopped.
  auto leaving = s.client(1);
  const auto answer =
      leaving->Post("/v1/audio/speech", R"({"input":"steady","voice":"alice","response_format":"wav"})", "application/json");
  EXPECT_FALSE(answer);
  EXPECT_TRUE(Eventually([&] { return speaker->jobs.load() == 0; }, 20s));
}

// Four clients of one address, its share of jobs, each sending its next speech request only once
// it has read the whole answer and seen the connection close: none is refused, whether the
// answer is a WAVE written whole or a stream of events. The place came back only once the job's
// thread had ended, after the answer was out, and about a third of them were refused.
TEST(JobPlaces, AClientThatSendsItsNextRequestOnReadingTheAnswerFindsItsPlaceFree) {
  InProcess s;
  // Each job's thread takes a while over its end after its job, as one that gives the freed
  // memory back does.
  std::atomic<int> ending{0};
  s.context->start_thread = [&ending](std::function<void()> body) {
    ending.fetch_add(1);
    std::thread([&ending, body = std::move(body)]() mutable {
      body();
      std::this_thread::sleep_for(20ms);
      body = nullptr;
      ending.fetch_sub(1);
    }).detach();
  };
  constexpr int kClients = 4;
  constexpr int kRounds = 50;
  for (const std::string format :
       {"\"response_format\":\"wav\"", "\"response_format\":\"pcm\",\"stream_format\":\"sse\""}) {
    const std::string body = "{\"input\":\"hello\",\"voice\":\"alice\"," + format + "}";
    const std::string request = "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<int> refused{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          RawConnection peer(s.port, "127.0.0.2");
          if (!peer.send(request)) {
            ADD_FAILURE() << "the request could not be sent";
            continue;
          }
          const std::string answer = peer.read_all();
          if (!peer.closed_by_server()) ADD_FAILURE() << "the connection did not close: " << answer.substr(0, 200);
          if (answer.rfind("HTTP/1.1 200 ", 0) == 0) {
            served.fetch_add(1);
          } else {
            refused.fetch_add(1);
            ADD_FAILURE() << answer.substr(0, 2000);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0) << format << ": of " << kClients * kRounds;
    EXPECT_EQ(served.load(), kClients * kRounds) << format;
    auto speaker = s.table->held(SPEECH_TASK_SYNTHESIS);
    EXPECT_TRUE(Eventually([&] { return speaker->jobs.load() == 0; })) << format;
  }
  EXPECT_TRUE(Eventually([&] { return ending.load() == 0; }));
}

}  // namespace
}  // namespace speech::server
