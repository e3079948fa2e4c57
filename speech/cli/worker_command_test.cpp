// The real `speech` program serves its worker command.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/speech/speech_child.h"
#include "speech/worker/base64.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/test_family.h"
#include "speech/worker/json.h"

namespace speech::cli {
namespace {

using tovami::platform::ChildProcess;

// Covers two ways of failing to start: a missing model exits with 2, a model of the wrong kind
// with 1. In both, standard output carries a single line and then ends, so a parent program can
// read the reason there.
TEST(WorkerCommand, AnswersWithOneFatalLineWhenItCannotStart) {
  ChildProcess missing(SPEECH_PROGRAM, {"worker"});
  const auto line = missing.read_line();
  ASSERT_TRUE(line.has_value());
  // rfind from position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(line->rfind(R"({"type":"fatal","error":{"code":"invalid_argument","option":null,"message":"the model is missing: speech worker MODEL [options])", 0), 0u) << *line;
  EXPECT_FALSE(missing.read_line().has_value());
  EXPECT_EQ(missing.wait(), 2);

  // A detection model is refused before it is loaded.
  fixtures::TempDir dir;
  fixtures::TestModel vad;
  vad.architecture = "silero-vad";
  const std::string path = fixtures::write_test_model(dir.path(), vad, "vad.gguf");
  ChildProcess detection(SPEECH_PROGRAM, {"worker", path});
  const auto fatal = detection.read_line();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_NE(fatal->find(R"("type":"fatal")"), std::string::npos);
  EXPECT_FALSE(detection.read_line().has_value());
  EXPECT_EQ(detection.wait(), 1);
  EXPECT_NE(detection.error_output().find("speech: "), std::string::npos);
}

// A dictation as the desktop program sends it: one chunk of 16 kHz audio, then transcribe with a
// prompt, on a tiny Qwen3-ASR model whose rigged decoder says "hello world".
TEST(WorkerCommand, TranscribesWithATinyQwen3AsrModel) {
  fixtures::TempDir dir;
  fixtures::Qwen3AsrFixture f;
  f.chains = {{"<asr_text>", "\u0120hello", "\u0120world", "<|im_end|>"},
              {fixtures::qwen3_asr_byte_token('\n'), "language", "\u0120Chinese", "\u0120None"}};
  const std::string path = fixtures::write_qwen3_asr_model(dir.path(), f);
  ChildProcess worker(SPEECH_PROGRAM, {"worker", path, "--threads", "2", "--no-warmup", "--device", "cpu"},
                      {{"SPEECH_NO_UPDATE_CHECK", "1"}});
  const auto ready_line = worker.read_line(std::chrono::seconds(90));
  ASSERT_TRUE(ready_line.has_value()) << worker.error_output();
  const worker::JsonValue ready = worker::parse_json(*ready_line);
  ASSERT_EQ(ready.find("type")->text, "ready") << *ready_line;
  EXPECT_EQ(ready.find("protocol")->text, "3");
  bool takes_context = false;
  for (const worker::JsonValue& option : ready.find("model")->find("options")->elements) {
    // The name is tested first, so "steers" is looked up only on a string option called prompt,
    // and other options may lack the field.
    takes_context = takes_context || (option.find("name")->text == "prompt" && option.find("type")->text == "string" &&
                                      option.find("steers")->kind == worker::JsonValue::boolean && option.find("steers")->flag);
  }
  EXPECT_TRUE(takes_context) << *ready_line;

  std::vector<uint8_t> pcm;
  // One second of a sine at 0.3 of full scale. Each sample goes in low byte first; the cast to
  // uint16_t makes the shift plain for negative values, so -2 (0xFFFE) becomes FE FF.
  for (int i = 0; i < 16000; ++i) {
    const auto s = static_cast<int16_t>(std::lround(0.3 * 32767 * std::sin(0.05 * i)));
    pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  ASSERT_TRUE(worker.write(R"({"type":"chunk","id":"1","seq":0,"pcm":")" + worker::encode_base64(pcm.data(), pcm.size()) +
                           "\"}\n"));
  // The request carries no audio itself: it shares the id "1" with the chunk, which therefore has
  // to be sent first.
  ASSERT_TRUE(worker.write(R"({"type":"transcribe","id":"1","sample_rate":16000,"prompt":"","language":"en"})" "\n"));
  std::optional<std::string> line = worker.read_line(std::chrono::seconds(60));
  while (line && line->find("\"progress\"") != std::string::npos) line = worker.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value()) << worker.error_output();
  // Any number of progress lines may come before this one. The whole line is compared, so the
  // order of the fields counts as well.
  EXPECT_EQ(*line, R"({"type":"end","id":"1","text":"hello world","stop":"complete","languages":["en"]})");
  // Closing its input is how the worker is told to finish: it must then write nothing more and
  // exit with 0.
  worker.close_stdin();
  EXPECT_FALSE(worker.read_line().has_value());
  EXPECT_EQ(worker.wait(), 0) << worker.error_output();
}

}  // namespace
}  // namespace speech::cli
