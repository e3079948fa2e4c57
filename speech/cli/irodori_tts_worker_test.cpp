// Irodori-TTS through the real `speech worker`: progress lines while it samples, the audio,
// the end line, and a cancel between sampling steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/speech_child.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/worker/json.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;
using tovami::platform::ChildProcess;
using worker::JsonValue;
using worker::parse_json;

std::unique_ptr<ChildProcess> start(const std::string& model) {
  auto worker = std::make_unique<ChildProcess>(
      SPEECH_PROGRAM, std::vector<std::string>{"worker", model, "--no-warmup", "--threads", "2", "--device", "cpu",
                                               "--voice", "none"},
      std::vector<std::pair<std::string, std::string>>{{"SPEECH_NO_UPDATE_CHECK", "1"}});
  const auto ready = worker->read_line();
  EXPECT_TRUE(ready.has_value()) << worker->error_output();
  return worker;
}

std::string model_file(const TempDir& dir) {
  IrodoriFixture f;
  f.null_speaker = true;
  return fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf");
}

TEST(IrodoriTtsWorker, ReportsProgressThenSpeaks) {
  TempDir dir;
  auto worker = start(model_file(dir));
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"s","text":"abc","seconds":0.5,"steps":300,"keep_tail":true})"
                            "\n"));
  std::vector<double> progress;
  int chunks = 0;
  for (;;) {
    const auto line = worker->read_line();
    ASSERT_TRUE(line.has_value()) << worker->error_output();
    const JsonValue v = parse_json(*line);
    const std::string type = v.find("type")->text;
    if (type == "progress") {
      EXPECT_EQ(chunks, 0) << "progress after audio: " << *line;
      progress.push_back(std::stod(v.find("done")->text));
      continue;
    }
    if (type == "chunk") {
      ++chunks;
      continue;
    }
    EXPECT_EQ(type, "end") << *line;
    EXPECT_EQ(v.find("samples")->text, "8000");
    EXPECT_EQ(v.find("stop")->text, "complete");
    break;
  }
  // Lines come at most once a second, as the sampling steps advance; 300 steps take seconds.
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], 0.0);
    EXPECT_LE(progress[i], 1.0);
    if (i > 0) {
      EXPECT_GT(progress[i], progress[i - 1]);
    }
  }
  EXPECT_GE(chunks, 1);
  worker->close_stdin();
  EXPECT_EQ(worker->wait(), 0) << worker->error_output();
}

TEST(IrodoriTtsWorker, CancelStopsBetweenSteps) {
  TempDir dir;
  auto worker = start(model_file(dir));
  // Far more steps than the cancel takes to arrive.
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"long","text":"abc","seconds":4,"steps":100000})"
                            "\n"));
  bool cancel_sent = false;
  std::string last;
  int steps = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto line = worker->read_line();
    ASSERT_TRUE(line.has_value()) << worker->error_output();
    last = *line;
    if (last.find("\"progress\"") != std::string::npos) {
      ++steps;
      if (!cancel_sent) {
        ASSERT_TRUE(worker->write(R"({"type":"cancel","id":"long"})"
                                  "\n"));
        cancel_sent = true;
      }
      continue;
    }
    break;
  }
  EXPECT_TRUE(cancel_sent);
  EXPECT_LT(steps, 100000);
  EXPECT_EQ(last, R"({"type":"cancelled","id":"long"})");
  worker->close_stdin();
  EXPECT_EQ(worker->wait(), 0) << worker->error_output();
}

}  // namespace
}  // namespace speech
