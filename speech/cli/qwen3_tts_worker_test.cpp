// Qwen3-TTS through the real `speech worker`: streamed chunks, the end line, and a cancel.
#include <gtest/gtest.h>

#include <memory>

#include "platform/speech_child.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_tts_fixture.h"
#include "speech/worker/json.h"

namespace speech {
namespace {

using fixtures::Qwen3TtsFixture;
using fixtures::TempDir;
using tovami::platform::ChildProcess;
using worker::JsonValue;
using worker::parse_json;

std::unique_ptr<ChildProcess> start(const std::string& model) {
  auto worker = std::make_unique<ChildProcess>(
      SPEECH_PROGRAM, std::vector<std::string>{"worker", model, "--no-warmup", "--threads", "2", "--device", "cpu",
                                               "--voice", "aiden"},
      std::vector<std::pair<std::string, std::string>>{{"SPEECH_NO_UPDATE_CHECK", "1"}});
  const auto ready = worker->read_line();
  EXPECT_TRUE(ready.has_value()) << worker->error_output();
  return worker;
}

TEST(Qwen3TtsWorker, SpeaksInChunksThenEnds) {
  TempDir dir;
  Qwen3TtsFixture f;
  f.rigged_talker = true;
  f.talker_sample = false;
  f.codec_eos = 0;
  f.min_frames = 5;
  auto worker = start(fixtures::qwen3_tts_writer(f).write_to(dir.path(), "m.gguf"));
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"s","text":"hello there"})"
                            "\n"));
  int chunks = 0;
  for (;;) {
    const auto line = worker->read_line();
    ASSERT_TRUE(line.has_value()) << worker->error_output();
    const JsonValue v = parse_json(*line);
    const std::string type = v.find("type")->text;
    if (type == "progress") continue;
    if (type == "chunk") {
      EXPECT_EQ(v.find("seq")->text, std::to_string(chunks++));
      continue;
    }
    EXPECT_EQ(type, "end") << *line;
    EXPECT_EQ(v.find("samples")->text, "40");
    EXPECT_EQ(v.find("stop")->text, "complete");
    break;
  }
  EXPECT_GE(chunks, 1);
  worker->close_stdin();
  EXPECT_EQ(worker->wait(), 0) << worker->error_output();
}

TEST(Qwen3TtsWorker, CancelStopsALongSynthesis) {
  TempDir dir;
  Qwen3TtsFixture f;
  // Two thousand frames with the end code held back: far longer than the cancel takes.
  f.min_frames = 2000;
  f.max_frames = 2000;
  f.positions = 2100;
  auto worker = start(fixtures::qwen3_tts_writer(f).write_to(dir.path(), "m.gguf"));
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"long","text":"hello"})"
                            "\n"));
  bool cancel_sent = false;
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    const auto line = worker->read_line();
    ASSERT_TRUE(line.has_value()) << worker->error_output();
    last = *line;
    if (last.find("\"chunk\"") != std::string::npos) {
      if (!cancel_sent) {
        ASSERT_TRUE(worker->write(R"({"type":"cancel","id":"long"})"
                                  "\n"));
        cancel_sent = true;
      }
      continue;
    }
    if (last.find("\"progress\"") != std::string::npos) continue;
    break;
  }
  EXPECT_TRUE(cancel_sent);
  EXPECT_EQ(last, R"({"type":"cancelled","id":"long"})");
  worker->close_stdin();
  EXPECT_EQ(worker->wait(), 0) << worker->error_output();
}

}  // namespace
}  // namespace speech
