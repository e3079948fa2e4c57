// Realtime sessions: event ids, the session cap and the upgrade, the query, commits and their job
// places, and the idle close; and their places over real sockets: a session the server has ended gives its place
// back at once and its connection within the close wait, whatever its client does; a client
// that closes and opens its next session at once finds its place free.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "speech/server/in_process_test_support.h"
#include "speech/server/model_table.h"
#include "speech/server/realtime.h"
#include "speech/server/server_test_support.h"
#include "speech/worker/base64.h"
#include "speech/worker/json.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

using namespace std::chrono_literals;
using tovami::testsupport::Eventually;
using namespace testing_support;

TEST(EventWriter, IdsShareOneCounterAndOneHex) {
  std::vector<std::string> out;
  realtime::EventWriter writer([&](const std::string& text) { out.push_back(text); });
  writer.write_event("session.created", "");
  worker::utterances::Event committed;
  committed.kind = worker::utterances::committed;
  committed.transcribed = true;
  writer.write(committed);
  worker::utterances::Event completed;
  completed.kind = worker::utterances::completed;
  completed.transcript.text = "hi";
  completed.transcript.languages = {"en", "zh"};
  completed.duration = 1.5;
  writer.write(completed);
  ASSERT_EQ(out.size(), 3u);
  const std::string hex = writer.session_id().substr(5);
  EXPECT_EQ(out[0], "{\"event_id\":\"event_" + hex + "000000\",\"type\":\"session.created\"}");
  EXPECT_EQ(out[1], "{\"event_id\":\"event_" + hex + "000002\",\"type\":\"input_audio_buffer.committed\","
                    "\"previous_item_id\":null,\"item_id\":\"item_" + hex + "000001\"}");
  EXPECT_NE(out[2].find("\"usage\":{\"type\":\"duration\",\"seconds\":1.5},\"languages\":[{\"code\":\"en\"},{\"code\":"
                        "\"zh\"}],\"stop\":\"complete\""),
            std::string::npos);
}

TEST(InProcessServer, SessionsPastTheCapAreRefusedBeforeTheUpgrade) {
  ServerLimits limits;
  limits.sessions_per_peer = 16;
  InProcess s(limits);
  std::vector<std::unique_ptr<httplib::ws::WebSocketClient>> open;
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime?model=x&model=Test%20Listener";
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<httplib::ws::WebSocketClient>(url);
    ASSERT_TRUE(c->connect()) << i;
    std::string created;
    ASSERT_EQ(c->read(created), httplib::ws::Text);
    EXPECT_NE(created.find("\"model\":\"Test Listener\""), std::string::npos);
    open.push_back(std::move(c));
  }
  httplib::ws::WebSocketClient extra(url);
  const auto refused = extra.connect();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.get_header_value("Retry-After"), "5");
  open.front()->close();
  open.erase(open.begin());
  EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 15; }));
  // Two upgrades race for the last slot: one gets a session, the other the 503 before any upgrade.
  httplib::ws::WebSocketClient first(url), second(url);
  bool connected[2] = {false, false};
  int statuses[2] = {0, 0};
  std::string created[2];
  std::thread racer([&] {
    const auto r = second.connect();
    connected[1] = static_cast<bool>(r);
    statuses[1] = r.status();
    if (connected[1]) second.read(created[1]);
  });
  {
    const auto r = first.connect();
    connected[0] = static_cast<bool>(r);
    statuses[0] = r.status();
    if (connected[0]) first.read(created[0]);
  }
  racer.join();
  EXPECT_NE(connected[0], connected[1]);
  const int winner = connected[0] ? 0 : 1;
  EXPECT_NE(created[winner].find("session.created"), std::string::npos) << created[winner];
  EXPECT_EQ(statuses[1 - winner], 503);
  first.close();
  second.close();
  for (auto& c : open) c->close();
}

TEST(InProcessServer, RealtimeCheckReadsTheLastModelAndRefusesOtherParameters) {
  InProcess s;
  auto c = s.client();
  httplib::Headers upgrade = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto other = c->Get("/v1/realtime?model=Test%20Listener&model=nope", upgrade);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_NE(other->body.find("\\\"nope\\\""), std::string::npos);
  auto extra = c->Get("/v1/realtime?model=Test%20Listener&voice=a", upgrade);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 400);
  EXPECT_NE(extra->body.find("\"param\":\"voice\""), std::string::npos);
  auto host = c->Get("/v1/realtime", httplib::Headers{{"Host", "example.com"}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403);
}

// A Realtime session's commits take the job places of its address as a file's transcription
// does, one at a time for each session, so that a new address's file takes the place of a
// waiting utterance rather than waiting behind every commit.
TEST(InProcessServer, RealtimeCommitsTakeTheJobPlacesOfTheirAddress) {
  ServerLimits limits;
  limits.jobs_per_model = 4;
  InProcess s(limits);
  auto listener = s.table->held(1);
  // The model is busy until the test lets it go: every transcription waits for its turn.
  ModelQueue& queue = listener->queue();
  const uint64_t hold = queue.take_ticket();
  ASSERT_TRUE(queue.wait_turn(hold));
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime";
  std::vector<std::unique_ptr<httplib::ws::WebSocketClient>> sessions;
  std::string pcm(9600, '\0');
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<char>(i % 64);
  const std::string audio = worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  for (int i = 0; i < limits.sessions_per_peer; ++i) {
    sessions.push_back(std::make_unique<httplib::ws::WebSocketClient>(url));
    ASSERT_TRUE(sessions.back()->connect()) << i;
    // Three utterances each: the session waits with one place, whatever it commits.
    for (int n = 0; n < 3; ++n) {
      sessions.back()->send("{\"type\":\"input_audio_buffer.append\",\"audio\":\"" + audio + "\"}");
      sessions.back()->send("{\"type\":\"input_audio_buffer.commit\"}");
    }
  }
  const auto held_by = [&](const char* peer) { return listener->job_places.held_by(peer); };
  EXPECT_TRUE(Eventually([&] { return held_by("127.0.0.1") == 4; })) << held_by("127.0.0.1");
  EXPECT_EQ(listener->job_places.places(), 4u);
  // With its share taken by the sessions, 127.0.0.1's file is refused; another address's file
  // gets a place, and a session's waiting utterance gives its own up.
  auto own = s.client()->Post("/v1/audio/transcriptions", form_of(wave_bytes(16000, 0.2, 0.3), ""));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 503) << own->body;
  auto other = s.client();
  other->set_interface("127.0.0.2");
  httplib::Result file;
  std::thread asking([&] { file = other->Post("/v1/audio/transcriptions", form_of(wave_bytes(16000, 0.2, 0.3), "")); });
  EXPECT_TRUE(Eventually([&] { return held_by("127.0.0.2") == 1; }));
  EXPECT_EQ(held_by("127.0.0.1"), 3u);
  EXPECT_EQ(listener->job_places.places(), 4u);
  queue.pass();
  asking.join();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200) << file->body;
  // Every commit is transcribed all the same.
  for (auto& session : sessions) {
    int completed = 0;
    std::string message;
    while (completed < 3 && session->read(message) == httplib::ws::Text) {
      if (message.find("\"type\":\"conversation.item.input_audio_transcription.completed\"") != std::string::npos) {
        ++completed;
      }
      EXPECT_EQ(message.find("\"type\":\"error\""), std::string::npos) << message;
    }
    EXPECT_EQ(completed, 3);
    session->close();
  }
  EXPECT_TRUE(Eventually([&] { return listener->job_places.places() == 0 && listener->jobs.load() == 0; }));
}

TEST(InProcessServer, ARealtimeSessionThatSendsNoEventIsClosedAfterTheIdleTimeThoughItPings) {
  ServerLimits limits;
  limits.session_idle = 3s;
  InProcess s(limits);
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime";
  httplib::ws::WebSocketClient idle(url), busy(url);
  idle.set_read_timeout(120, 0);
  // Its pings, every second, are frames the server reads and answers, but no events.
  idle.set_websocket_ping_interval(1);
  ASSERT_TRUE(idle.connect());
  ASSERT_TRUE(busy.connect());
  std::string message;
  ASSERT_EQ(idle.read(message), httplib::ws::Text);
  ASSERT_EQ(busy.read(message), httplib::ws::Text);
  std::atomic<bool> idle_ended{false};
  std::thread reader([&] {
    std::string m;
    while (idle.read(m) != httplib::ws::Fail) {
    }
    idle_ended = true;
  });
  // The busy one sends an event now and then, and is answered each time.
  const auto update = [&] {
    if (!busy.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\"}}")) return false;
    std::string m;
    while (busy.read(m) == httplib::ws::Text) {
      if (m.find("\"type\":\"session.updated\"") != std::string::npos) return true;
    }
    return false;
  };
  // A third, over a raw connection, reads the close frame the server sends: 1008 and why.
  RawConnection raw(s.port);
  ASSERT_TRUE(raw.send("GET /v1/realtime HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n"));
  std::string frames;
  std::thread raw_reader([&] { frames = raw.read_all(60s); });
  bool answered = true;
  const auto start = std::chrono::steady_clock::now();
  while (answered && !idle_ended && std::chrono::steady_clock::now() - start < 60s) {
    answered = update();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(idle_ended);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(update());
  raw_reader.join();
  // The last frame: a close (0x88) of 1008 with its reason, after the upgrade and session.created.
  EXPECT_EQ(frames.rfind("HTTP/1.1 101 ", 0), 0u) << frames.substr(0, 200);
  const std::string reason = "no event for 3 s; open a new session to go on";
  const std::string close = std::string("\x88") + static_cast<char>(2 + reason.size()) + "\x03\xf0" + reason;
  EXPECT_GE(frames.size(), close.size());
  EXPECT_EQ(frames.substr(frames.size() - std::min(frames.size(), close.size())), close);
  EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 1; }));
  idle.close();
  reader.join();
  busy.close();
}

TEST(InProcessServer, RealtimeSessionTranscribesCommitsAndRefusesAnUpdateWhole) {
  InProcess s;
  httplib::ws::WebSocketClient c("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(c.connect());
  std::string message;
  auto next = [&](const std::string& type) {
    for (;;) {
      if (c.read(message) != httplib::ws::Text) return std::string();
      if (std::getenv("SERVER_TEST_TRACE") != nullptr) std::fprintf(stderr, "%s\n", message.substr(0, 300).c_str());
      if (message.find("\"type\":\"" + type + "\"") != std::string::npos) return message;
    }
  };
  ASSERT_FALSE(next("session.created").empty());
  // 0.5 s of quiet, 1 s of a loud tone, 1 s of quiet, at 24 kHz.
  std::string pcm;
  for (int i = 0; i < 60000; ++i) {
    const double x = i >= 12000 && i < 36000 ? 0.8 * std::sin(i * 0.05) : 0.0;
    const auto v = static_cast<int16_t>(std::lround(x * 32767));
    pcm += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    pcm += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  const std::string audio = worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  c.send("{\"type\":\"input_audio_buffer.append\",\"audio\":\"" + audio + "\"}");
  c.send("{\"type\":\"input_audio_buffer.commit\"}");
  const std::string completed = next("conversation.item.input_audio_transcription.completed");
  EXPECT_NE(completed.find("\"transcript\":\"heard 40000 samples\""), std::string::npos) << completed;
  EXPECT_NE(completed.find("\"usage\":{\"type\":\"duration\",\"seconds\":2.5}"), std::string::npos) << completed;
  c.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\",\"audio\":{\"input\":{"
         "\"turn_detection\":{\"type\":\"server_vad\",\"threshold\":0.3,\"prefix_padding_ms\":0,"
         "\"silence_duration_ms\":200}}}}}");
  // The stand-in detector takes no speech_pad_ms: the update is refused whole, under the
  // Realtime name of the option, and the session keeps cutting by commits.
  const std::string refused = next("error");
  EXPECT_NE(refused.find("\"param\":\"session.audio.input.turn_detection.prefix_padding_ms\""), std::string::npos)
      << refused;
  c.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\"}}");
  const std::string updated = next("session.updated");
  EXPECT_NE(updated.find("\"turn_detection\":null"), std::string::npos) << updated;
  c.close();
}

// An append that would take the uncommitted audio past what one recognition by the model takes is
// refused as it comes, naming the bound, and leaves the buffer as it was; a commit or a clear
// makes room again.
TEST(InProcessServer, AnAppendPastWhatTheModelTakesIsRefusedAtTheAppend) {
  // One second at the stand-in's 16 kHz: 24,000 samples at the session's 24 kHz.
  InProcess s({}, false, 5, 5, 16000);
  httplib::ws::WebSocketClient c("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(c.connect());
  std::string message;
  auto next = [&](const std::string& type) {
    for (;;) {
      if (c.read(message) != httplib::ws::Text) return std::string();
      if (message.find("\"type\":\"" + type + "\"") != std::string::npos) return message;
      EXPECT_EQ(message.find("\"type\":\"error\""), std::string::npos) << message;
    }
  };
  auto append = [&](size_t samples) {
    const std::string pcm(2 * samples, '\x01');
    c.send("{\"type\":\"input_audio_buffer.append\",\"audio\":\"" +
           worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) + "\"}");
  };
  ASSERT_FALSE(next("session.created").empty());
  append(14400);
  append(14400);
  const std::string refused = next("error");
  EXPECT_NE(refused.find("\"code\":\"input_audio_buffer_full\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"param\":\"audio\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("to 1.20 s, past the 1.00 s one recognition by \\\"Test Listener\\\" takes"),
            std::string::npos)
      << refused;
  // The refused append left the buffer as it was: the commit takes the first 0.6 s alone.
  c.send("{\"type\":\"input_audio_buffer.commit\"}");
  EXPECT_NE(next("conversation.item.input_audio_transcription.completed").find("heard 9600 samples"), std::string::npos)
      << message;
  // Up to the bound itself, the buffer takes it.
  append(14400);
  append(9600);
  c.send("{\"type\":\"input_audio_buffer.commit\"}");
  EXPECT_NE(next("conversation.item.input_audio_transcription.completed").find("heard 16000 samples"), std::string::npos)
      << message;
  append(14400);
  c.send("{\"type\":\"input_audio_buffer.clear\"}");
  ASSERT_FALSE(next("input_audio_buffer.cleared").empty());
  append(24000);
  c.send("{\"type\":\"input_audio_buffer.commit\"}");
  EXPECT_NE(next("conversation.item.input_audio_transcription.completed").find("heard 16000 samples"), std::string::npos)
      << message;
  c.close();
}

// Upgrades the library refuses hold no Realtime place: a good one from the same address is
// accepted right after them.
TEST(InProcessServer, RefusedUpgradesGiveTheirRealtimePlacesBackAtOnce) {
  InProcess s;
  struct Case {
    std::string version, key, connection;
  };
  const std::vector<Case> refused = {
      {"8", "dGhlIHNhbXBsZSBub25jZQ==", "Upgrade"},
      {"13", "c2hvcnQ=", "Upgrade"},
      {"13", "dGhlIHNhbXBsZSBub25jZQ==", "keep-alive"},
  };
  for (int round = 0; round < 6; ++round) {
    for (const Case& c : refused) {
      FrameClient client(s.port, c.version, c.key, c.connection);
      EXPECT_FALSE(client.upgraded()) << c.version << " " << c.key << " " << c.connection;
      EXPECT_EQ(client.head().rfind("HTTP/1.1 ", 0), 0u) << client.head();
    }
  }
  for (int i = 0; i < 4; ++i) {
    FrameClient good(s.port);
    EXPECT_TRUE(good.upgraded()) << good.head();
  }
}

// Through a port forward (ssh -L, a container's published port) the Host names the forward's
// port: a loopback name at any port is upgraded, another name refused as before.
TEST(InProcessServer, ARealtimeUpgradeThroughAPortForwardIsAccepted) {
  InProcess s;
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : {Case{"localhost:18080", 101}, Case{"127.0.0.1:1", 101}, Case{"[::1]:443", 101},
                        Case{"evil.example:" + std::to_string(s.port), 403}}) {
    RawConnection raw(s.port);
    ASSERT_TRUE(raw.send("GET /v1/realtime HTTP/1.1\r\nHost: " + c.host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n"));
    const std::string head = raw.read_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.host << "\n" << head;
  }
}

// Sixteen sessions from four addresses whose clients then go quiet: the connection stays open,
// nothing is read and no ping is answered; one kind first has the server write more than the
// socket buffers hold. Every new session was refused until the library's read timeout of five
// minutes ended them; now the server ends each after two unanswered pings (or a send its client
// does not take), its place free at once, and shuts its connection within the close wait.
TEST(RealtimePlaces, SessionsWhoseClientsGoQuietEndAfterTwoMissedPingsAndFreeTheirPlaces) {
  struct Case {
    const char* name;
    bool flood;
  };
  for (const Case c : {Case{"silent", false}, Case{"stops reading", true}}) {
    ServerLimits limits;
    limits.ping_interval = 1s;
    InProcess s(limits);
    std::vector<std::unique_ptr<FrameClient>> quiet;
    for (int i = 0; i < 16; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i / 4);
      auto peer = std::make_unique<FrameClient>(s.port, ClientEnd{from.c_str(), 4096});
      ASSERT_TRUE(peer->connected()) << c.name;
      ASSERT_TRUE(peer->upgraded()) << c.name << " " << i << ": " << peer->head();
      quiet.push_back(std::move(peer));
    }
    ASSERT_TRUE(Eventually([&] { return s.sessions.count() == 16; })) << c.name;
    if (c.flood) {
      // Each event is answered by an error that quotes its 64 KiB type: megabytes the client
      // never reads. A send that cannot go on is left where it stopped.
      const std::string event = client_frame(0x81, "{\"type\":\"" + std::string(65536, 'x') + "\"}");
      std::string burst;
      for (int i = 0; i < 96; ++i) burst += event;
      std::vector<std::thread> floods;
      for (auto& peer : quiet) floods.emplace_back([&peer, &burst] { (void)peer->send_all(burst, 3s); });
      for (auto& t : floods) t.join();
    }
    const auto quiet_at = std::chrono::steady_clock::now();
    // A new session, from an address of its own, is taken once a place is free.
    std::unique_ptr<FrameClient> fresh;
    std::string refused;
    while (std::chrono::steady_clock::now() - quiet_at < 120s) {
      auto peer = std::make_unique<FrameClient>(s.port, ClientEnd{"127.0.0.9"});
      if (peer->upgraded()) {
        fresh = std::move(peer);
        break;
      }
      refused = peer->head() + peer->unread();
      EXPECT_NE(refused.find("HTTP/1.1 503 "), std::string::npos) << c.name << ": " << refused;
      std::this_thread::sleep_for(200ms);
    }
    const auto waited = std::chrono::steady_clock::now() - quiet_at;
    ASSERT_TRUE(fresh) << c.name << ": " << refused;
    // Two missed pings of 1 s, the 5 s write timeout of a send that is not taken, and room for
    // a loaded machine; the fault held the places for 300 s.
    EXPECT_LT(waited, 40s) << c.name;
    EXPECT_NE(fresh->text_with("session.created"), "") << c.name;
    fresh.reset();
    // Every quiet connection ends: what the server sent comes, then the end of the stream.
    for (size_t i = 0; i < quiet.size(); ++i) {
      EXPECT_TRUE(quiet[i]->ended(60s)) << c.name << " " << i;
      if (!c.flood) {
        EXPECT_NE(quiet[i]->unread().find("pong timeout"), std::string::npos) << c.name << " " << i;
      }
    }
    EXPECT_TRUE(Eventually([&] { return s.sessions.connections() == 0; })) << c.name;
  }
}

// Four clients of one address, its share of sessions, each sending its close and opening its next
// session at once, without waiting for the server's echo: the place of the session it closed is
// free by the time the next upgrade is decided.
TEST(RealtimePlaces, AClientThatClosesAndOpensItsNextSessionAtOnceIsNotRefused) {
  InProcess s;
  constexpr int kClients = 4;
  constexpr int kRounds = 25;
  std::atomic<int> refused{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      std::unique_ptr<FrameClient> previous;
      for (int round = 0; round < kRounds; ++round) {
        auto peer = std::make_unique<FrameClient>(s.port, ClientEnd{"127.0.0.2"});
        if (!peer->upgraded()) {
          refused.fetch_add(1);
          ADD_FAILURE() << peer->head() << peer->unread();
          continue;
        }
        if (peer->text_with("session.created").empty()) {
          ADD_FAILURE() << "no session.created";
          continue;
        }
        opened.fetch_add(1);
        // The old connection goes only now, after the next one is open.
        previous.reset();
        peer->send_all(client_close());
        previous = std::move(peer);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0) << "of " << kClients * kRounds;
  EXPECT_EQ(opened.load(), kClients * kRounds);
  EXPECT_TRUE(Eventually([&] { return s.sessions.connections() == 0; }));
}

}  // namespace
}  // namespace speech::server
