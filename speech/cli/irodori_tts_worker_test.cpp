// Irodori-TTS through the real `speech worker`: progress lines while it samples, the audio,
// the end line, and a cancel between sampling steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/cli/synthesis_worker_support.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/worker/json.h"

namespace speech {
namespace {

using cli::worker_testing::cancel_at_first;
using cli::worker_testing::expect_clean_exit;
using cli::worker_testing::read_to_end;
using fixtures::IrodoriFixture;
using fixtures::TempDir;
using worker::JsonValue;

auto start(const std::string& model) { return cli::worker_testing::start_worker(model, "2", "none"); }

std::string model_file(const TempDir& dir) {
  IrodoriFixture f;
  f.null_speaker = true;
  return fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf");
}

TEST(IrodoriTtsWorker, ReportsProgressThenSpeaks) {
  TempDir dir;
  auto worker = start(model_file(dir));
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"s","text":"abc","seconds":0.5,"steps":1500,"keep_tail":true})"
                            "\n"));
  std::vector<double> progress;
  int chunks = 0;
  ASSERT_NO_FATAL_FAILURE(read_to_end(*worker, "8000", "complete", chunks,
                                      [&](const JsonValue& v, const std::string& line, int chunks_before) {
                                        EXPECT_EQ(chunks_before, 0) << "progress after audio: " << line;
                                        progress.push_back(std::stod(v.find("done")->text));
                                      }));
  // Lines come at most once a second, as the sampling steps advance; 1500 steps take seconds
  // even on a fast machine.
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], 0.0);
    EXPECT_LE(progress[i], 1.0);
    if (i > 0) {
      EXPECT_GT(progress[i], progress[i - 1]);
    }
  }
  EXPECT_GE(chunks, 1);
  expect_clean_exit(*worker);
}

TEST(IrodoriTtsWorker, CancelStopsBetweenSteps) {
  TempDir dir;
  auto worker = start(model_file(dir));
  // Far more steps than the cancel takes to arrive.
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"long","text":"abc","seconds":4,"steps":100000})"
                            "\n"));
  int steps = 0;
  ASSERT_NO_FATAL_FAILURE(cancel_at_first(*worker, "long", "progress", {}, 200000, steps));
  EXPECT_LT(steps, 100000);
  expect_clean_exit(*worker);
}

}  // namespace
}  // namespace speech
