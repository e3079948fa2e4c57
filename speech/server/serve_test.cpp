// `speech serve` as a child: its command line, IPv6 and signals, the official client, CORS and curl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/test_family.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace speech::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovami::testsupport::Eventually;
using tovami::testsupport::WriteFile;
using fixtures::TempDir;
using namespace testing_support;

// ---- `speech serve` as a child -------------------------------------------------------------

std::string node_command(const std::string& script, const std::string& args) {
  // The macros are string literals, joined with their neighbours at compile time. The variable is
  // set for this one node process, and 2>&1 puts its errors into the output that a failing test
  // prints.
  return "TOVAMI_NODE_MODULES=" TOVAMI_NODE "/node_modules node " + std::string(TOVAMI_SOURCE_DIR) +
         "/speech/server/clients/" + script + " " + args + " 2>&1";
}

// None of the named .gguf files exists in the test: each command line is refused before a model
// would be loaded, so the directory serves only for the log.
TEST(ServeCommand, RefusesBadCommandLines) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // The -1 case covers the unsigned comparison in run_serve, LOCALHOST the exact match of loopback
  // names, and the last one a fourth model where three are the most.
  for (const Case& c : {Case{{"serve"}, 2, "Or give --open, and pick the models on the page."},
                        Case{{"serve", "--port", "65536", "a.gguf"}, 2, "--port takes a port from 0 to 65535, not 65536"},
                        Case{{"serve", "--port", "-1", "a.gguf"}, 2, "--port takes a port from 0 to 65535, not -1"},
                        Case{{"serve", "--open", "--host", "LOCALHOST"}, 2, "not on LOCALHOST; leave --host out"},
                        Case{{"serve", "a.gguf", "b.gguf", "c.gguf", "d.gguf"}, 2, "there are more arguments than"}}) {
    ServeChild child(SPEECH_PROGRAM, c.args, {}, dir.path() / "log");
    // Waiting first means the child has ended by the time its log is searched.
    EXPECT_EQ(child.wait(), c.status) << c.args.back();
    EXPECT_NE(child.log().find(c.message), std::string::npos) << child.log();
  }
}

TEST(ServeCommand, ListensOnIpv6AndStopsOnSigint) {
  TempDir dir;
  fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
  const std::string asr = fixtures::write_test_model(dir.path(), listener, "asr.gguf");
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // number is read back from the child below.
  ServeChild child(SPEECH_TESTING_PROGRAM, {"serve", asr, "--host", "::1", "--port", "0", "--no-warmup"}, {},
                   dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string port = std::to_string(child.port());
  const std::string log = child.log();
  // On a loopback host the first line gives the page's address and the second the API's; elsewhere
  // the API's address would take the first line.
  EXPECT_NE(log.find("Ready at http://[::1]:" + port + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("API at http://[::1]:" + port + "/v1; Ctrl-C stops the server"), std::string::npos) << log;
  std::string out;
  // -g keeps curl from reading the brackets of the address as a glob pattern, and -d makes the
  // request a POST. curl exits with 0 on an HTTP error too, so the text has to be checked
  // separately.
  ASSERT_EQ(run_shell("curl -s -g 'http://[::1]:" + port + "/v1/audio/speech' -d '{}'", &out), 0);
  EXPECT_NE(out.find("This server holds no speech synthesis model, which /v1/audio/speech is for; it holds Test "
                     "Listener, a speech recognition model, which /v1/audio/transcriptions is for. Give speech serve a "
                     "speech synthesis model, or pick one on its page."),
            std::string::npos)
      << out;
  child.signal(SIGINT);
  // Zero shows that the orderly close ran: a signal arriving before the stop function is set would
  // end the child with 130.
  EXPECT_EQ(child.wait(), 0) << child.log();
}

TEST(ServeCommand, TheOfficialClientAgainstTinyQwen3AsrAndSilero) {
  TempDir dir;
  const std::string asr = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world());
  const fs::path wave = dir.path() / "clip.wav";
  WriteFile(wave, wave_bytes(16000, 0.25, 0.3));
  // A recognition and a detection model are served together, and --asr.language becomes a default
  // of the recognition model, which the startup log must show.
  ServeChild child(SPEECH_PROGRAM,
                   {"serve", asr, SPEECH_SILERO_GGUF, "--port", "0", "--no-warmup", "--threads", "1", "--asr.language",
                    "en"},
                   {}, dir.path() / "log");
  ASSERT_TRUE(child.ready()) << child.log();
  const std::string log = child.log();
  EXPECT_NE(log.find("Qwen3-ASR Tiny by default --language \"en\""), std::string::npos) << log;
  std::string out;
  // EXPECT rather than ASSERT, so that after a failing client the child is still signalled and its
  // exit status checked.
  EXPECT_EQ(run_shell(node_command("openai_suite.cjs", std::to_string(child.port()) + " " + wave.string() + " asr"), &out), 0)
      << out << child.log();
  EXPECT_NE(out.find("realtime transcript: hello world"), std::string::npos) << out;
  // The IPv6 test stops its child with SIGINT; this one covers the other stop signal.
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

  // -D - writes the response headers to stdout and -o /dev/null drops the body, so the searches
  // below see headers only. The text ends in the port, and each case continues it with a path.
  const std::string base = "curl -s -o /dev/null -D - http://127.0.0.1:" + port;
  struct Case {
    std::string args;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The cases separate three kinds of caller. The configured origin gets the CORS headers, but
  // only in its exact spelling: APP.example is refused with 403. The server's own origin is
  // accepted, even as LOCALHOST, and gets no such headers, and neither does a request without an
  // Origin. A preflight is answered with 204 on any of these paths, even one that has no route.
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
    // This relies on run_shell replacing out on each call; headers left from an earlier case would
    // make it fail.
    for (const auto& h : c.lacks) EXPECT_EQ(out.find(h), std::string::npos) << c.args << "\n" << out;
  }
  ASSERT_EQ(run_shell("curl -s http://127.0.0.1:" + port + "/page/", &out), 0);
  EXPECT_EQ(out, "{\"error\":{\"message\":\"Invalid URL (GET /page/).\",\"type\":\"invalid_request_error\",\"param\":null,"
                 "\"code\":null}}");
  // A known path with the wrong method gets the same "Invalid URL" error as an unknown path.
  ASSERT_EQ(run_shell("curl -s http://127.0.0.1:" + port + "/v1/audio/transcriptions", &out), 0);
  EXPECT_NE(out.find("\"message\":\"Invalid URL (GET /v1/audio/transcriptions).\""), std::string::npos) << out;
  // The body is one byte over 25 MiB: 25 * 1048576 = 26214400. --data-binary sends the zero bytes
  // from stdin unchanged.
  ASSERT_EQ(run_shell("head -c 26214401 /dev/zero | curl -s -X POST -H 'Content-Type: application/json' "
                      "--data-binary @- http://127.0.0.1:" + port + "/v1/audio/speech",
                      &out), 0);
  EXPECT_NE(out.find("Payload Too Large."), std::string::npos) << out;

  // A stop cancels a running request, closes the sessions with 1001 and returns 0, though two
  // of their clients never answer the close.
  httplib::Client slow("127.0.0.1", child.port());
  slow.set_read_timeout(30, 0);
  // Post blocks until the server answers or the connection ends, so it runs on its own thread
  // while the test opens sessions and sends the signal.
  std::thread request([&] {
    (void)slow.Post("/v1/audio/transcriptions", form_of(wave_bytes(16000, 0.5, 0.3), "slow"));
  });
  httplib::ws::WebSocketClient session("ws://127.0.0.1:" + port + "/v1/realtime");
  ASSERT_TRUE(session.connect());
  std::string created;
  // The first message has to be read here, or the read after the signal would return it instead of
  // the failure expected there.
  ASSERT_EQ(session.read(created), httplib::ws::Text);
  // These connections speak the handshake by hand and never answer a close frame, so the server
  // has to stop without their reply. They stay open in the vector until the end of the test.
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
  // The close reaches this client as a failed read, not as a text message.
  EXPECT_EQ(session.read(last), httplib::ws::Fail);
  // The last frame each silent one reads: a close (0x88) of 1001 with its reason.
  const std::string reason = "the server stops";
  // The length byte counts the two bytes of the code and the 16 of the reason, so it is 18; 0x03e9
  // is 1001. The whole frame is 20 bytes, and a payload this short needs no extended length.
  const std::string close = std::string("\x88") + static_cast<char>(2 + reason.size()) + "\x03\xe9" + reason;
  for (const auto& raw : silent) {
    const std::string frames = raw->read_all(60s);
    // Only the tail is compared, as other frames may come before the close. std::min keeps the
    // start from wrapping round when fewer than 20 bytes were read; the comparison then fails
    // instead of substr throwing.
    EXPECT_EQ(frames.substr(frames.size() - std::min(frames.size(), close.size())), close);
  }
  // Joined before slow goes out of scope, since the thread uses it by reference.
  request.join();
  EXPECT_EQ(child.wait(), 0) << child.log();
  const std::string log = child.log();
  // Read after the child has exited, so the lines written while it was stopping are included:
  // "gone" for the cancelled request and "stopped" from the close.
  EXPECT_NE(log.find("gone"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace speech::server
