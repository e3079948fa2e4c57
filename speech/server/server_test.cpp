// The speech server over real sockets: in-process for the queue, the caps, the thread starter
// and the Realtime session; `speech serve` as a child for the official clients, curl and the
// signals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "speech/server/api_error.h"
#include "speech/server/connections.h"
#include "speech/worker/base64.h"
#include "speech/server/front.h"
#include "speech/server/jobs.h"
#include "speech/server/model_table.h"
#include "speech/server/page.h"
#include "speech/server/realtime.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/file_bytes.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/testing/test_family.h"
#include "speech/worker/json.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

namespace speech::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovami::testsupport::Eventually;
using tovami::testsupport::WriteFile;
using fixtures::TempDir;
using testing_support::run_shell;
using testing_support::ServeChild;
using testing_support::wave_of;

std::string wave_bytes(int rate, double seconds, double amplitude) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(static_cast<double>(i) * 0.05)));
  }
  return wave_of(pcm, static_cast<uint32_t>(rate));
}

// ---- pieces -----------------------------------------------------------------------------

TEST(ModelQueue, ServesInTicketOrderAndSkipsAbandonedTickets) {
  ModelQueue queue;
  EXPECT_EQ(queue.take_ticket(), 0u);
  for (int i = 1; i < 6; ++i) queue.take_ticket();
  EXPECT_TRUE(queue.wait_turn(0));
  queue.abandon(2);
  queue.abandon(3);
  queue.abandon(1);  // abandoned while it is not served yet
  queue.pass();      // 0 done: 1, 2, 3 are skipped in one pass
  EXPECT_EQ(queue.serving(), 4u);
  queue.abandon(4);  // the ticket being served: the turn passes at once
  EXPECT_EQ(queue.serving(), 5u);
  std::atomic<bool> stop{false};
  std::thread waiter([&] { EXPECT_FALSE(queue.wait_turn(6, &stop)); });
  stop = true;
  queue.wake();
  waiter.join();
}

TEST(ApiError, WritesOpenAIsObject) {
  EXPECT_EQ(error_document({503, "a \"q\" \\ \n \x01 é", "", "model_loading"}),
            "{\"error\":{\"message\":\"a \\\"q\\\" \\\\ \\n \\u0001 é\",\"type\":\"server_error\",\"param\":null,"
            "\"code\":\"model_loading\"}}");
  EXPECT_EQ(error_object({499, "m", "p", ""}),
            "{\"message\":\"m\",\"type\":\"invalid_request_error\",\"param\":\"p\",\"code\":null}");
  struct Case {
    const char* word;
    const char* option;
    int32_t status;
    const char* code;
    const char* param;
  };
  for (const Case& c : {Case{"invalid_argument", "text", 400, "invalid_value", "input"},
                        Case{"unsupported", "audio", 400, "unsupported_parameter", "file"},
                        Case{"out_of_range", "speed", 400, "unsupported_value", "speed"},
                        Case{"io", "", 500, "io", ""}}) {
    const openai::ApiError e = api_error_from_failure(worker::Failure(c.word, c.option, "why"));
    EXPECT_EQ(e.status, c.status) << c.word;
    EXPECT_EQ(e.code, c.code) << c.word;
    EXPECT_EQ(e.param, c.param) << c.word;
  }
  const openai::ApiError language =
      api_error_of(std::make_exception_ptr(worker::Failure("unsupported", "language", "no")));
  EXPECT_EQ(language.param, "session.audio.input.transcription.language");
  const openai::ApiError memory = api_error_of(std::make_exception_ptr(std::bad_alloc()));
  EXPECT_EQ(memory.status, 500);
  EXPECT_EQ(memory.code, "internal");
}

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

// ---- an in-process server over the stand-in families ---------------------------------------

struct InProcess {
  fixtures::TestFamilies families;
  TempDir dir;
  worker::ModelSettings settings;
  std::unique_ptr<ModelTable> table;
  std::unique_ptr<RequestGuard> guard;
  std::unique_ptr<RouteContext> context;
  RealtimeSessions sessions;
  std::unique_ptr<httplib::Server> made;
  std::thread loop;
  int port = 0;
  std::atomic<bool> fail_threads{false};

  // With `page`, the page's routes too, whose handlers read their bodies whole; `keep_alive` is
  // how long a connection may idle between requests, in seconds.
  explicit InProcess(ServerLimits limits = {}, bool page = false, time_t keep_alive = 5, time_t read_timeout = 5)
      : made(make_http_server(limits)) {
    httplib::Server& server = *made;
    server.set_keep_alive_timeout(keep_alive);
    server.set_read_timeout(read_timeout, 0);
    table = std::make_unique<ModelTable>(settings);
    fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
    fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
    fixtures::TestModel detector{"silero-vad", "Test Detector"};
    table->add(fixtures::write_test_model(dir.path(), speaker, "tts.gguf"), "");
    table->add(fixtures::write_test_model(dir.path(), listener, "asr.gguf"), "");
    table->add(fixtures::write_test_model(dir.path(), detector, "vad.gguf"), "");
    port = server.bind_to_any_port("127.0.0.1");
    guard = std::make_unique<RequestGuard>("127.0.0.1", port, std::vector<std::string>{});
    context.reset(new RouteContext{*table, *guard, limits, {}, &sessions, {}});
    context->start_thread = [this](std::function<void()> body) {
      if (fail_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      start_detached(std::move(body));
    };
    register_routes(*context, server);
    register_realtime_route(server, *context);
    if (page) add_page_routes(*context, server);
    loop = std::thread([this] { made->listen_after_bind(); });
    server.wait_until_ready();
  }
  ~InProcess() {
    context->stopping = true;
    sessions.close_all(context->limits.session_close_wait);
    made->stop();
    loop.join();
    Eventually([] { return job_threads().load() == 0; });
  }
  std::unique_ptr<httplib::Client> client(time_t read_timeout = 30) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(read_timeout, 0);
    return c;
  }
};

httplib::UploadFormDataItems form_of(const std::string& wave, const std::string& prompt) {
  httplib::UploadFormDataItems items = {{"file", wave, "a.wav", "audio/wav"}};
  if (!prompt.empty()) items.push_back({"prompt", prompt, "", ""});
  return items;
}

// A port in use is refused to a second server instead of shared with it.
TEST(InProcessServer, ASecondServerCannotListenOnAPortInUse) {
  InProcess s;
  const std::unique_ptr<httplib::Server> second = make_http_server({});
  EXPECT_FALSE(second->bind_to_port("127.0.0.1", s.port));
  auto health = s.client()->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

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

// A client on a bare socket, which sends what it likes when it likes.
class RawConnection {
 public:
  // From `from`, an address of 127.0.0.0/8, when given: a peer of its own to the server.
  explicit RawConnection(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      inet_pton(AF_INET, from, &own.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What the server sends until its answer's head is whole, it closes, or the time is up.
  std::string read_head(std::chrono::milliseconds limit = 30s) { return read_until("\r\n\r\n", limit); }
  // What the server sends until `end` has come, it closes, or the time is up.
  std::string read_until(const std::string& end, std::chrono::milliseconds limit = 30s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // All the server sends until it closes or the time is up.
  std::string read_all(std::chrono::milliseconds limit = 30s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the server has closed its side (an end of stream or a reset is waiting).
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sends the connections a start, then one byte each every 100 ms until it is stopped, as a slow
// client does: by default the start of a header that never ends, or a head whose declared body
// then trickles.
class Dribbler {
 public:
  explicit Dribbler(std::vector<RawConnection*> connections,
                    const std::string& start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
      : connections_(std::move(connections)) {
    for (RawConnection* c : connections_) c->send(start);
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopped_) {
        for (RawConnection* c : connections_) c->send("a");
        wake_.wait_for(lock, 100ms);
      }
    });
  }
  ~Dribbler() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::vector<RawConnection*> connections_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// `n` connections to the server, each connected.
std::vector<std::unique_ptr<RawConnection>> connections(int port, int n) {
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < n; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(open.back()->connected());
  }
  return open;
}

std::vector<RawConnection*> pointers(const std::vector<std::unique_ptr<RawConnection>>& connections) {
  std::vector<RawConnection*> raw;
  for (const auto& c : connections) raw.push_back(c.get());
  return raw;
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

std::string slow_form_head(const std::string& path, int port, uint64_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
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

// ---- WebSocket frames as a network delivers them -------------------------------------------

// A client's frame, masked as a client's must be: its header takes 2 bytes, then 2 or 8 of
// length past 125 and 65535 bytes, then the 4 of the mask.
std::string client_frame(uint8_t first, const std::string& payload, const std::string& mask = "\x37\xfa\x21\x3d") {
  std::string out(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  out += mask;
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// What is still unread on the server's side of the loopback connection between the two ports,
// from the kernel's table; -1 when the connection is not there.
long server_unread(int server_port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues;
    fields >> slot >> own >> peer >> state >> queues;
    const bool ours = own.size() >= 5 && peer.size() >= 5 && own.substr(own.size() - 5) == local &&
                      peer.substr(peer.size() - 5) == remote;
    if (!ours) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
  }
  return -1;
}

// A Realtime session over a raw socket, which writes its frames in the pieces it is told and
// reads the server's frames one by one.
class FrameClient {
 public:
  explicit FrameClient(int port, const std::string& version = "13",
                       const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                       const std::string& connection = "Upgrade")
      : server_port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size);
    own_port_ = ntohs(own.sin_port);
    send_all("GET /v1/realtime HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: " + connection + "\r\nSec-WebSocket-Key: " + key +
             "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n");
    while (got_.find("\r\n\r\n") == std::string::npos && receive()) {
    }
    const size_t end = got_.find("\r\n\r\n");
    head_ = got_.substr(0, end == std::string::npos ? got_.size() : end + 4);
    got_.erase(0, head_.size());
  }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient() { ::close(fd_); }
  const std::string& head() const { return head_; }
  bool upgraded() const { return head_.rfind("HTTP/1.1 101 ", 0) == 0; }

  bool send_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The bytes in two writes cut at `at`, the second only once the server has read the first.
  bool send_cut(const std::string& bytes, size_t at) {
    if (!send_all(bytes.substr(0, at))) return false;
    if (!Eventually([&] { return server_unread(server_port_, own_port_) == 0; })) return false;
    return send_all(bytes.substr(at));
  }
  // The bytes in writes of `piece` bytes each, one after the other.
  bool send_pieces(const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!send_all(bytes.substr(at, piece))) return false;
    }
    return true;
  }

  struct Frame {
    int opcode = -1;  // -1: the connection ended (or the time was up) first
    std::string payload;
  };
  Frame next(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (got_.size() >= 2) {
        const auto* b = reinterpret_cast<const uint8_t*>(got_.data());
        uint64_t n = b[1] & 0x7f;
        size_t head = 2;
        if (n == 126) head = 4;
        if (n == 127) head = 10;
        if (got_.size() >= head) {
          if (head > 2) {
            n = 0;
            for (size_t i = 2; i < head; ++i) n = (n << 8) | b[i];
          }
          if (got_.size() >= head + n) {
            Frame frame{b[0] & 0x0f, got_.substr(head, n)};
            got_.erase(0, head + n);
            return frame;
          }
        }
      }
      if (std::chrono::steady_clock::now() >= deadline || !receive()) return {};
    }
  }
  // The next text frame that holds `text`; empty when none came.
  std::string text_with(const std::string& text, std::chrono::milliseconds limit = 30s) {
    for (;;) {
      const Frame frame = next(limit);
      if (frame.opcode < 0 || frame.opcode == 8) return "";
      if (frame.opcode == 1 && frame.payload.find(text) != std::string::npos) return frame.payload;
    }
  }
  // The close the server sends, skipping what comes before it; opcode -1 when none came.
  Frame close_frame() {
    for (;;) {
      const Frame frame = next();
      if (frame.opcode < 0 || frame.opcode == 8) return frame;
    }
  }
  // Whether the server ended the connection: nothing more comes, the end does.
  bool ended() {
    while (receive()) {
    }
    return closed_;
  }

 private:
  bool receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int server_port_ = 0;
  int own_port_ = 0;
  std::string head_;
  std::string got_;
  bool closed_ = false;
};

// One valid frame of each length kind, cut by the network anywhere in its header, is answered;
// so is a burst of small appends written as a LAN delivers them.
TEST(InProcessServer, ARealtimeFrameIsReadWholeHoweverTheNetworkCutsIt) {
  InProcess s;
  struct Kind {
    const char* name;
    size_t padding;  // of the event id, for a payload of 7-bit, 16-bit or 64-bit length
  };
  size_t completed = 0, cases = 0;
  std::string lost;
  for (const Kind& kind : {Kind{"short", 0}, Kind{"medium", 300}, Kind{"long", 70000}}) {
    for (size_t at = 1; at <= 9; ++at) {
      ++cases;
      const std::string id = std::string(kind.name) + "_cut_at_" + std::to_string(at) + std::string(kind.padding, 'x');
      // An unknown event, whose error names its event id: the answer the frame gets.
      const std::string frame = client_frame(0x81, "{\"type\":\"nope\",\"event_id\":\"" + id + "\"}");
      FrameClient c(s.port);
      ASSERT_TRUE(c.upgraded()) << c.head();
      ASSERT_FALSE(c.text_with("session.created").empty());
      const bool sent = c.send_cut(frame, at);
      const std::string answer = sent ? c.text_with("\"event_id\":\"" + id + "\"") : "";
      if (!answer.empty()) {
        ++completed;
      } else {
        lost += std::string(" ") + kind.name + "@" + std::to_string(at);
      }
    }
  }
  EXPECT_EQ(completed, cases) << "answered " << completed << " of " << cases << "; lost:" << lost;

  // 2,000 appends of 10 ms back to back and a commit, in pieces of 1,448 bytes and in one write.
  std::string pcm;
  for (int i = 0; i < 240; ++i) {
    const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(i * 0.05)));
    pcm += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    pcm += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  const std::string append = client_frame(
      0x81, "{\"type\":\"input_audio_buffer.append\",\"audio\":\"" +
                worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) + "\"}");
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += append;
  burst += client_frame(0x81, "{\"type\":\"input_audio_buffer.commit\"}");
  size_t transcribed = 0;
  for (const size_t piece : {size_t{1448}, burst.size()}) {
    EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 0; }));
    FrameClient c(s.port);
    ASSERT_TRUE(c.upgraded()) << c.head();
    ASSERT_FALSE(c.text_with("session.created").empty());
    ASSERT_TRUE(c.send_pieces(burst, piece));
    // 20 s at 24 kHz, heard at 16 kHz.
    const std::string done = c.text_with("conversation.item.input_audio_transcription.completed");
    EXPECT_NE(done.find("\"transcript\":\"heard 320000 samples\""), std::string::npos) << piece << ": " << done;
    if (!done.empty()) ++transcribed;
  }
  EXPECT_EQ(transcribed, 2u);
}

// A frame the protocol forbids, or a close code no client may send, is answered with a close of
// 1002 (1009 for a message too large) that says why, and the connection ends.
TEST(InProcessServer, AWebSocketProtocolFaultIsAnsweredWithACloseThatSaysWhy) {
  InProcess s;
  const std::string mask = "\x11\x22\x33\x44";
  const auto close_of = [&](unsigned code) {
    return client_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + "bye", mask);
  };
  struct Case {
    std::string name, bytes;
    unsigned code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unmasked", std::string("\x81\x05hello"), 1002, "a client's frames must be masked"},
      {"length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10) + mask, 1002,
       "the frame's length has its top bit set"},
      {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p'), mask), 1002,
       "a control frame carries at most 125 bytes"},
      {"opcode 3", client_frame(0x83, "", mask), 1002, "opcode 3 is none of WebSocket's"},
      {"RSV1", client_frame(0xc1, "{}", mask), 1002, "the frame sets a reserved bit, and no extension was agreed"},
      {"fragmented ping", client_frame(0x09, "", mask), 1002, "a control frame cannot be fragmented"},
      {"lone continuation", client_frame(0x80, "x", mask), 1002,
       "a continuation frame came with no message to continue"},
      {"message inside a message", client_frame(0x01, "{", mask) + client_frame(0x81, "{}", mask), 1002,
       "a new message began before the last one ended"},
      {"over 16 MiB", std::string("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10) + mask, 1009,
       "a message carries at most 16 MiB"},
      {"close code 999", close_of(999), 1002, "close code 999 is not one a client may send"},
      {"close code 1005", close_of(1005), 1002, "close code 1005 is not one a client may send"},
      {"close code 5000", close_of(5000), 1002, "close code 5000 is not one a client may send"},
      {"close of one byte", client_frame(0x88, "\x03", mask), 1002, "a close frame's code takes two bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Eventually([&] { return s.sessions.count() == 0; })) << c.name;
    FrameClient client(s.port);
    ASSERT_TRUE(client.upgraded()) << client.head();
    ASSERT_FALSE(client.text_with("session.created").empty()) << c.name;
    ASSERT_TRUE(client.send_all(c.bytes)) << c.name;
    const FrameClient::Frame close = client.close_frame();
    const std::string expected =
        std::string{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)} + c.reason;
    EXPECT_EQ(close.opcode, 8) << c.name;
    EXPECT_EQ(close.payload, expected) << c.name;
    EXPECT_TRUE(client.ended()) << c.name;
  }
  // A close with a code a client may send is echoed, as before.
  FrameClient fine(s.port);
  ASSERT_TRUE(fine.upgraded());
  ASSERT_FALSE(fine.text_with("session.created").empty());
  ASSERT_TRUE(fine.send_all(close_of(1000)));
  const FrameClient::Frame echoed = fine.close_frame();
  EXPECT_EQ(echoed.opcode, 8);
  EXPECT_EQ(echoed.payload, std::string("\x03\xe8" "bye"));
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

// A JSON text costs its tree some hundred bytes a value: a body or an event of many small values
// is refused at the first value past what its route takes, and a speech body past its bytes
// before it is read at all.
TEST(InProcessServer, JsonOfManyValuesOrBytesIsRefusedByItsRoutesBounds) {
  InProcess s;
  const auto zeros = [](size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  struct Case {
    std::string body;
    std::string said;
  };
  const Case cases[] = {
      {zeros(300000), "the text holds more than the 256 values it may at byte 511"},
      {"{\"input\":\"" + std::string(2 << 20, 'a') + "\"}", "the text is 2097164 bytes, more than the 1048576 it may be"},
      {std::string(9, '[') + std::string(9, ']'), "the values nest more than 8 deep at byte 8"},
  };
  for (const Case& c : cases) {
    const auto answer = s.client()->Post("/v1/audio/speech", c.body, "application/json");
    ASSERT_TRUE(answer) << c.said;
    EXPECT_EQ(answer->status, 400) << answer->body.substr(0, 200);
    EXPECT_NE(answer->body.find(c.said), std::string::npos) << answer->body.substr(0, 200);
  }
  httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(ws.connect());
  std::string message;
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  ASSERT_TRUE(ws.send(zeros(500000)));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_NE(message.find("the text holds more than the 256 values it may at byte 511"), std::string::npos) << message;
  // The session goes on.
  ASSERT_TRUE(ws.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\"}}"));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_NE(message.find("\"type\":\"session.updated\""), std::string::npos) << message;
  ws.close();
}

// A WAVE of a few hertz is small, yet resampled it would be thousands of times larger: it is
// refused from its format, with or without chunking; 8000 Hz is transcribed.
TEST(InProcessServer, AWaveBelowTheLeastRateIsRefusedFromItsFormat) {
  InProcess s;
  const std::string slow = wave_bytes(4, 15000, 0.5);
  for (const bool chunked : {false, true}) {
    httplib::UploadFormDataItems form = form_of(slow, "");
    if (chunked) form.push_back({"chunking_strategy", "auto", "", ""});
    const auto answer = s.client()->Post("/v1/audio/transcriptions", form);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_NE(answer->body.find("a.wav\\\" cannot be transcribed: audio at 4 Hz is below the 8000 Hz a "
                                "recording of speech has at least; convert it to 8000 Hz or more."),
              std::string::npos)
        << answer->body;
  }
  const auto heard = s.client()->Post("/v1/audio/transcriptions", form_of(wave_bytes(8000, 0.5, 0.5), ""));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->status, 200) << heard->body;
}

// A padding of half the longest region or more makes every detection window a region of its own:
// it is refused under each caller's name, with the largest padding a region of 10 s takes.
TEST(InProcessServer, APaddingThatLeavesARegionNoRoomIsRefusedWithTheBound) {
  InProcess s;
  struct Case {
    std::string padding;
    bool refused;
  };
  const Case cases[] = {{"4950", false}, {"4951", true}, {"5000", true}, {"9223372036854775807", true}};
  const std::string wave = wave_bytes(16000, 0.5, 0.5);
  const std::string bound = " ms at each end leaves no room for speech in a region of at most 10 s, which keeps 100 ms "
                            "between its paddings; give a padding of at most 4950 ms";
  httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(ws.connect());
  std::string message;
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  for (const Case& c : cases) {
    httplib::UploadFormDataItems form = form_of(wave, "");
    form.push_back({"chunking_strategy[type]", "server_vad", "", ""});
    form.push_back({"chunking_strategy[prefix_padding_ms]", c.padding, "", ""});
    const auto answer = s.client()->Post("/v1/audio/transcriptions", form);
    ASSERT_TRUE(answer);
    const bool said = answer->body.find("a padding of " + c.padding + bound) != std::string::npos;
    EXPECT_EQ(said, c.refused) << answer->body;
    if (c.refused) {
      EXPECT_EQ(answer->status, 400);
      EXPECT_NE(answer->body.find("\"param\":\"chunking_strategy[prefix_padding_ms]\""), std::string::npos) << answer->body;
    }
    ASSERT_TRUE(ws.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\",\"audio\":{\"input\":{"
                        "\"turn_detection\":{\"type\":\"server_vad\",\"prefix_padding_ms\":" + c.padding + "}}}}}"));
    ASSERT_EQ(ws.read(message), httplib::ws::Text);
    EXPECT_EQ(message.find("a padding of " + c.padding + bound) != std::string::npos, c.refused) << message;
    if (c.refused) {
      EXPECT_NE(message.find("\"param\":\"session.audio.input.turn_detection.prefix_padding_ms\""), std::string::npos)
          << message;
    }
  }
  ws.close();
}

// ---- `speech serve` as a child -------------------------------------------------------------

std::string node_command(const std::string& script, const std::string& args) {
  return "TOVAMI_NODE_MODULES=" TOVAMI_NODE "/node_modules node " + std::string(TOVAMI_SOURCE_DIR) +
         "/speech/server/clients/" + script + " " + args + " 2>&1";
}

TEST(ServeCommand, RefusesBadCommandLines) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  for (const Case& c : {Case{{"serve"}, 2, "Or give --open, and pick the models on the page."},
                        Case{{"serve", "--port", "65536", "a.gguf"}, 2, "--port takes a port from 0 to 65535, not 65536"},
                        Case{{"serve", "--port", "-1", "a.gguf"}, 2, "--port takes a port from 0 to 65535, not -1"},
                        Case{{"serve", "--open", "--host", "LOCALHOST"}, 2, "not on LOCALHOST; leave --host out"},
                        Case{{"serve", "a.gguf", "b.gguf", "c.gguf", "d.gguf"}, 2, "there are more arguments than"}}) {
    ServeChild child(SPEECH_PROGRAM, c.args, {}, dir.path() / "log");
    EXPECT_EQ(child.wait(), c.status) << c.args.back();
    EXPECT_NE(child.log().find(c.message), std::string::npos) << child.log();
  }
}

// The three synthesis families' tiny files through `speech tts`, `speech voice` and
// /v1/audio/speech of `speech serve`.
TEST(ServeCommand, TheSynthesisFamiliesSpeakThroughTtsVoiceAndTheSpeechEndpoint) {
  TempDir dir;
  struct Family {
    std::string name, path, flags, body;
  };
  fixtures::IrodoriFixture irodori;
  irodori.null_speaker = true;
  fixtures::Drama3Fixture drama3;
  drama3.end = fixtures::Drama3End::never;
  const std::vector<Family> families = {
      {"qwen3-tts", fixtures::qwen3_tts_writer(fixtures::Qwen3TtsFixture{}).write_to(dir.path(), "qwen3-tts.gguf"),
       "--voice aiden 'Hello.'", R"({"input":"Hello.","voice":"aiden"})"},
      {"irodori-tts", fixtures::irodori_writer(irodori).write_to(dir.path(), "irodori-tts.gguf"),
       "--voice none --seconds 0.5 abc", R"({"input":"abc","voice":"none","seconds":0.5})"},
      {"drama3", fixtures::drama3_writer(drama3).write_to(dir.path(), "drama3.gguf"),
       "--voice none --max-seconds 0.0025 'Hello there.'", R"({"input":"Hello there.","voice":"none","max_seconds":0.0025})"},
  };
  for (const Family& f : families) {
    const std::string wav = (dir.path() / (f.name + ".wav")).string();
    std::string out;
    // The random tiny talkers may speak to the longest the model makes: exit status 3.
    const int status = run_shell(
        "SPEECH_NO_UPDATE_CHECK=1 " + std::string(SPEECH_PROGRAM) + " tts " + f.path + " -o " + wav + " " + f.flags + " 2>&1",
        &out);
    EXPECT_TRUE(status == 0 || status == 3) << f.name << ": " << status << " " << out;
    const std::string written = tovami::testsupport::ReadFile(wav);
    EXPECT_GT(written.size(), 44u) << f.name;
    EXPECT_EQ(written.rfind("RIFF", 0), 0u) << f.name;

    ServeChild child(SPEECH_PROGRAM, {"serve", f.path, "--port", "0", "--no-warmup"}, {}, dir.path() / (f.name + ".log"));
    ASSERT_TRUE(child.ready()) << child.log();
    httplib::Client client("127.0.0.1", child.port());
    client.set_read_timeout(60, 0);
    const auto spoken = client.Post("/v1/audio/speech", f.body, "application/json");
    ASSERT_TRUE(spoken) << f.name;
    EXPECT_EQ(spoken->status, 200) << f.name << ": " << spoken->body;
    EXPECT_EQ(spoken->body.rfind("RIFF", 0), 0u) << f.name;
    EXPECT_GT(spoken->body.size(), 44u) << f.name;
  }
  // Irodori-TTS makes a voice file of a recording, and speaks with it.
  const std::string raw = (dir.path() / "raw.wav").string();
  const std::string reference = (dir.path() / "reference.wav").string();
  ASSERT_EQ(run_shell("espeak-ng -w '" + raw + "' 'Good morning, this is my voice.' && sox '" + raw + "' -r 24000 '" +
                      reference + "'"),
            0);
  const std::string voice = (dir.path() / "me.gguf").string();
  fixtures::IrodoriFixture speaking;
  const std::string model = fixtures::irodori_writer(speaking).write_to(dir.path(), "irodori-voice.gguf");
  std::string out;
  ASSERT_EQ(run_shell("SPEECH_NO_UPDATE_CHECK=1 " + std::string(SPEECH_PROGRAM) + " voice " + model + " " + reference +
                          " " + voice + " 2>&1",
                      &out),
            0)
      << out;
  const std::string wav = (dir.path() / "with-voice.wav").string();
  EXPECT_EQ(run_shell("SPEECH_NO_UPDATE_CHECK=1 " + std::string(SPEECH_PROGRAM) + " tts " + model + " --add-voice me=" +
                          voice + " --voice me --seconds 0.5 -o " + wav + " abc 2>&1",
                      &out),
            0)
      << out;
  EXPECT_GT(tovami::testsupport::ReadFile(wav).size(), 44u);
}

TEST(ServeCommand, ListensOnIpv6AndStopsOnSigint) {
  TempDir dir;
  fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
  const std::string asr = fixtures::write_test_model(dir.path(), listener, "asr.gguf");
  ServeChild child(SPEECH_TESTING_PROGRAM, {"serve", asr, "--host", "::1", "--port", "0", "--no-warmup"}, {},
                   dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string port = std::to_string(child.port());
  const std::string log = child.log();
  EXPECT_NE(log.find("Ready at http://[::1]:" + port + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("API at http://[::1]:" + port + "/v1; Ctrl-C stops the server"), std::string::npos) << log;
  std::string out;
  ASSERT_EQ(run_shell("curl -s -g 'http://[::1]:" + port + "/v1/audio/speech' -d '{}'", &out), 0);
  EXPECT_NE(out.find("This server holds no speech synthesis model, which /v1/audio/speech is for; it holds Test "
                     "Listener, a speech recognition model, which /v1/audio/transcriptions is for. Give speech serve a "
                     "speech synthesis model, or pick one on its page."),
            std::string::npos)
      << out;
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.log();
}

TEST(ServeCommand, TheOfficialClientAgainstTinyQwen3AsrAndSilero) {
  TempDir dir;
  const std::string asr = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world());
  const fs::path wave = dir.path() / "clip.wav";
  WriteFile(wave, wave_bytes(16000, 0.25, 0.3));
  ServeChild child(SPEECH_PROGRAM,
                   {"serve", asr, SPEECH_SILERO_GGUF, "--port", "0", "--no-warmup", "--threads", "1", "--asr.language",
                    "en"},
                   {}, dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string log = child.log();
  EXPECT_NE(log.find("Qwen3-ASR Tiny by default --language \"en\""), std::string::npos) << log;
  std::string out;
  EXPECT_EQ(run_shell(node_command("openai_suite.cjs", std::to_string(child.port()) + " " + wave.string() + " asr"), &out), 0)
      << out << child.log();
  EXPECT_NE(out.find("realtime transcript: hello world"), std::string::npos) << out;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.log();
}

// A prompt past what the model's positions hold is refused by session.update as by a
// transcription request, with the model's own message, and the session keeps its settings.
TEST(ServeCommand, APromptPastTheModelsPositionsIsRefusedByASessionUpdate) {
  TempDir dir;
  fixtures::Qwen3AsrFixture f = fixtures::qwen3_asr_hello_world();
  f.max_positions = 1024;
  const std::string asr = fixtures::write_qwen3_asr_model(dir.path(), f);
  ServeChild child(SPEECH_PROGRAM, {"serve", asr, "--port", "0", "--no-warmup", "--threads", "1"}, {},
                   dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string said = "the prompt is 5000000 bytes, more than the 16384 (16 a position) the model's 1024 "
                           "positions take; shorten it";
  const std::string prompt(5000000, 'x');
  httplib::Client client("127.0.0.1", child.port());
  client.set_read_timeout(60, 0);
  const auto answer = client.Post("/v1/audio/transcriptions", form_of(wave_bytes(16000, 0.25, 0.3), prompt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400) << answer->body.substr(0, 300);
  EXPECT_NE(answer->body.find(said), std::string::npos) << answer->body.substr(0, 300);
  httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(child.port()) + "/v1/realtime");
  ASSERT_TRUE(ws.connect());
  std::string message;
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  const std::string update = "{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\",\"audio\":{"
                             "\"input\":{\"transcription\":{\"prompt\":\"";
  ASSERT_TRUE(ws.send(update + prompt + "\"}}}}}"));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_LT(message.size(), 1000u);
  EXPECT_NE(message.find("\"type\":\"error\""), std::string::npos) << message;
  EXPECT_NE(message.find(said), std::string::npos) << message;
  EXPECT_NE(message.find("\"param\":\"session.audio.input.transcription.prompt\""), std::string::npos) << message;
  ASSERT_TRUE(ws.send(update + "names\"}}}}}"));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_NE(message.find("\"prompt\":\"names\""), std::string::npos) << message;
  ws.close();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.log();
}

TEST(ServeCommand, SpeechRawFramesHeadersAndSignalsOverTheStandInFamilies) {
  TempDir dir;
  fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
  fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
  const std::string tts = fixtures::write_test_model(dir.path(), speaker, "tts.gguf");
  const std::string asr = fixtures::write_test_model(dir.path(), listener, "asr.gguf");
  ServeChild child(SPEECH_TESTING_PROGRAM,
                   {"serve", tts, asr, "--port", "0", "--no-warmup", "--cors-origin", "https://app.example"}, {},
                   dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string port = std::to_string(child.port());
  std::string out;
  EXPECT_EQ(run_shell(node_command("openai_suite.cjs", port + " - speech"), &out), 0) << out << child.log();
  EXPECT_EQ(run_shell(node_command("ws_suite.cjs", port), &out), 0) << out << child.log();

  const std::string base = "curl -s -o /dev/null -D - http://127.0.0.1:" + port;
  struct Case {
    std::string args;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/models -H 'Origin: https://app.example'",
            {"HTTP/1.1 200", "Access-Control-Allow-Origin: https://app.example", "Vary: Origin",
             "Access-Control-Expose-Headers: X-Sample-Rate, X-Speech-Seed, X-Speech-Stop"},
            {}},
           {"/v1/models -H 'Origin: https://APP.example'", {"HTTP/1.1 403"}, {"Access-Control-Allow-Origin"}},
           {"/v1/models -H 'Origin: http://LOCALHOST:" + port + "'", {"HTTP/1.1 200"}, {"Access-Control-Allow-Origin"}},
           {"/v1/models", {"HTTP/1.1 200"}, {"Access-Control"}},
           {"/anything -X OPTIONS -H 'Origin: https://app.example'",
            {"HTTP/1.1 204", "Access-Control-Allow-Methods: GET, POST, OPTIONS",
             "Access-Control-Allow-Headers: Content-Type, Authorization", "Access-Control-Max-Age: 86400"},
            {}},
           {"/x -X OPTIONS -H 'Origin: http://localhost:" + port + "'", {"HTTP/1.1 204"}, {"Access-Control"}},
       }) {
    ASSERT_EQ(run_shell(base + c.args, &out), 0);
    for (const auto& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << c.args << "\n" << out;
    for (const auto& h : c.lacks) EXPECT_EQ(out.find(h), std::string::npos) << c.args << "\n" << out;
  }
  ASSERT_EQ(run_shell("curl -s http://127.0.0.1:" + port + "/page/", &out), 0);
  EXPECT_EQ(out, "{\"error\":{\"message\":\"Invalid URL (GET /page/).\",\"type\":\"invalid_request_error\",\"param\":null,"
                 "\"code\":null}}");
  ASSERT_EQ(run_shell("curl -s http://127.0.0.1:" + port + "/v1/audio/transcriptions", &out), 0);
  EXPECT_NE(out.find("\"message\":\"Invalid URL (GET /v1/audio/transcriptions).\""), std::string::npos) << out;
  ASSERT_EQ(run_shell("head -c 26214401 /dev/zero | curl -s -X POST -H 'Content-Type: application/json' "
                      "--data-binary @- http://127.0.0.1:" + port + "/v1/audio/speech",
                      &out), 0);
  EXPECT_NE(out.find("Payload Too Large."), std::string::npos) << out;

  // A stop cancels a running request, closes the sessions with 1001 and returns 0, though two
  // of their clients never answer the close.
  httplib::Client slow("127.0.0.1", child.port());
  slow.set_read_timeout(30, 0);
  std::thread request([&] {
    (void)slow.Post("/v1/audio/transcriptions", form_of(wave_bytes(16000, 0.5, 0.3), "slow"));
  });
  httplib::ws::WebSocketClient session("ws://127.0.0.1:" + port + "/v1/realtime");
  ASSERT_TRUE(session.connect());
  std::string created;
  ASSERT_EQ(session.read(created), httplib::ws::Text);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<RawConnection>(child.port()));
    ASSERT_TRUE(silent.back()->send("GET /v1/realtime HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    const std::string opened = silent.back()->read_until("session.created");
    ASSERT_NE(opened.find("session.created"), std::string::npos) << opened.substr(0, 200);
  }
  ASSERT_TRUE(Eventually([&] { return child.log().find("opened") != std::string::npos; }));
  // The server shows no sign of the request until it ends; give it time to be read and running
  // on a loaded machine, as the "gone" below needs.
  std::this_thread::sleep_for(2s);
  child.signal(SIGTERM);
  std::string last;
  EXPECT_EQ(session.read(last), httplib::ws::Fail);
  // The last frame each silent one reads: a close (0x88) of 1001 with its reason.
  const std::string reason = "the server stops";
  const std::string close = std::string("\x88") + static_cast<char>(2 + reason.size()) + "\x03\xe9" + reason;
  for (const auto& raw : silent) {
    const std::string frames = raw->read_all(60s);
    EXPECT_EQ(frames.substr(frames.size() - std::min(frames.size(), close.size())), close);
  }
  request.join();
  EXPECT_EQ(child.wait(), 0) << child.log();
  const std::string log = child.log();
  EXPECT_NE(log.find("gone"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// A stop ends a streamed speech as it ends every other request: the events say why, raw audio
// is cut, and the server is gone within its wait though the stream had a minute to go.
TEST(ServeCommand, AStopEndsAStreamedSpeech) {
  TempDir dir;
  fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
  const std::string tts = fixtures::write_test_model(dir.path(), speaker, "tts.gguf");
  for (const std::string format : {"sse", "audio"}) {
    ServeChild child(SPEECH_TESTING_PROGRAM, {"serve", tts, "--port", "0", "--no-warmup"}, {},
                     dir.path() / ("log-" + format));
    ASSERT_TRUE(child.ready()) << child.log();
    RawConnection stream(child.port());
    // The stand-in hands audio over every 10 ms for a minute unless it is stopped.
    const std::string body =
        R"({"input":"steady","voice":"alice","response_format":"pcm","stream_format":")" + format + "\"}";
    ASSERT_TRUE(stream.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port()) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    const std::string head = stream.read_head();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(20s), 0) << format << "\n" << child.log();
    const std::string rest = stream.read_all(20s);
    if (format == "sse") {
      EXPECT_NE(rest.find("The server stops; send the request again once it is back."), std::string::npos)
          << rest.substr(rest.size() - std::min<size_t>(rest.size(), 400));
    } else {
      // Cut: the chunked answer never reaches its last chunk.
      EXPECT_EQ(rest.find("\r\n0\r\n\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace speech::server
