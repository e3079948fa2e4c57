// Qwen3-TTS through the real `speech worker`: streamed chunks, the end line, and a cancel.
#include <gtest/gtest.h>

#include "speech/cli/synthesis_worker_support.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_tts_fixture.h"

namespace speech {
namespace {

using cli::worker_testing::cancel_at_first;
using cli::worker_testing::expect_clean_exit;
using cli::worker_testing::read_to_end;
using fixtures::Qwen3TtsFixture;
using fixtures::TempDir;

auto start(const std::string& model) { return cli::worker_testing::start_worker(model, "2", "aiden"); }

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
  ASSERT_NO_FATAL_FAILURE(read_to_end(*worker, "40", "complete", chunks));
  EXPECT_GE(chunks, 1);
  expect_clean_exit(*worker);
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
  int chunks = 0;
  ASSERT_NO_FATAL_FAILURE(cancel_at_first(*worker, "long", "chunk", {"progress"}, 10000, chunks));
  expect_clean_exit(*worker);
}

}  // namespace
}  // namespace speech
