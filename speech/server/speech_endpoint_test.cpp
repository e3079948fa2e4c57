// POST /v1/audio/speech: the synthesis families through speech tts, speech voice and speech
// serve, and a stop that ends a streamed speech.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <chrono>
#include <string>
#include <vector>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/testing/test_family.h"
#include "testsupport/files.h"

namespace speech::server {
namespace {

using namespace std::chrono_literals;
using fixtures::TempDir;
using namespace testing_support;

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
