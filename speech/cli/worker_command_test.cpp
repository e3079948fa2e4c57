// The real `speech` program serves its worker command.
#include <gtest/gtest.h>

#include "platform/speech_child.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"

namespace speech::cli {
namespace {

using tovami::platform::ChildProcess;

TEST(WorkerCommand, AnswersWithOneFatalLineWhenItCannotStart) {
  ChildProcess missing(SPEECH_PROGRAM, {"worker"});
  const auto line = missing.read_line();
  ASSERT_TRUE(line.has_value());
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

}  // namespace
}  // namespace speech::cli
