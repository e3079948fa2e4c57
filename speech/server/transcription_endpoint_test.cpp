// POST /v1/audio/transcriptions: refusals from the WAVE's format, the padding and the prompt.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <string>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech::server {
namespace {

using fixtures::TempDir;
using namespace testing_support;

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

// Forms whose preamble or boundary is crafted to cost a reader time are read as any form is.
TEST(InProcessServer, CraftedPreamblesAndBoundariesAreReadAsFormsAre) {
  InProcess s;
  const std::string wave = wave_bytes(16000, 0.5, 0.3);
  const std::string dashes(4000, '-');
  struct Case {
    std::string name, boundary, preamble;
  };
  for (const Case& c : {Case{"preamble without CRLF", "b", std::string(200000, 'x') + "\r\n"},
                        Case{"preamble of dashes", "b", std::string(200000, '-') + "\r\n"},
                        Case{"dash boundary after dashes", dashes, std::string(200000, '-') + "x\r\n"}}) {
    const std::string body = c.preamble + "--" + c.boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" + wave + "\r\n--" + c.boundary + "--\r\n";
    const auto answer =
        s.client()->Post("/v1/audio/transcriptions", body, "multipart/form-data; boundary=" + c.boundary);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name << ": " << answer->body;
    EXPECT_EQ(answer->body, "{\"text\":\"heard 8000 samples\"}") << c.name;
  }
  // A form that never closes is a bad request, as before.
  const auto open = s.client()->Post("/v1/audio/transcriptions",
                                     "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wave,
                                     "multipart/form-data; boundary=b");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 400);
  EXPECT_NE(open->body.find("Bad Request."), std::string::npos) << open->body;
}

}  // namespace
}  // namespace speech::server
