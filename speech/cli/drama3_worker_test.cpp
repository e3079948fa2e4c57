// DRAMA-3 through the real `speech worker`: streamed chunks and the end line, and a cancel.
#include <gtest/gtest.h>

#include <memory>

#include "platform/speech_child.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/worker/json.h"

namespace speech {
namespace {

using fixtures::Drama3End;
using fixtures::Drama3Fixture;
using fixtures::TempDir;
using tovami::platform::ChildProcess;
using worker::JsonValue;
using worker::parse_json;

std::unique_ptr<ChildProcess> start(const std::string& model) {
  auto worker = std::make_unique<ChildProcess>(
      SPEECH_PROGRAM, std::vector<std::string>{"worker", model, "--no-warmup", "--threads", "1", "--device", "cpu",
                                               "--voice", "none"},
      std::vector<std::pair<std::string, std::string>>{{"SPEECH_NO_UPDATE_CHECK", "1"}});
  const auto ready = worker->read_line();
  EXPECT_TRUE(ready.has_value()) << worker->error_output();
  return worker;
}

TEST(Drama3EngineWorker, SpeaksInChunksThenEnds) {
  TempDir dir;
  Drama3Fixture f;
  f.end = Drama3End::never;
  // The default length: 40 frames of 4 samples, delivered after 4, 12 and 28 frames and at the end.
  auto worker = start(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"));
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
    EXPECT_EQ(v.find("samples")->text, "160");
    EXPECT_EQ(v.find("stop")->text, "max_seconds");
    break;
  }
  EXPECT_GE(chunks, 1);
  worker->close_stdin();
  EXPECT_EQ(worker->wait(), 0) << worker->error_output();
}

TEST(Drama3EngineWorker, CancelStopsALongSynthesis) {
  TempDir dir;
  Drama3Fixture f;
  f.end = Drama3End::never;
  // Five thousand frames without an end: far longer than the cancel takes.
  f.default_frames = 5000;
  f.max_frames = 5000;
  auto worker = start(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"));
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
