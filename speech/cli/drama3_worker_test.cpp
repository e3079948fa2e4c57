// DRAMA-3 through the real `speech worker`: streamed chunks and the end line, and a cancel.
#include <gtest/gtest.h>

#include "speech/cli/synthesis_worker_support.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using cli::worker_testing::cancel_at_first;
using cli::worker_testing::expect_clean_exit;
using cli::worker_testing::read_to_end;
using fixtures::Drama3End;
using fixtures::Drama3Fixture;
using fixtures::TempDir;

auto start(const std::string& model) { return cli::worker_testing::start_worker(model, "1", "none"); }

TEST(Drama3EngineWorker, SpeaksInChunksThenEnds) {
  TempDir dir;
  Drama3Fixture f;
  f.end = Drama3End::never;
  // The default length: 40 frames of 4 samples, delivered after 4, 12 and 28 frames and at the end.
  auto worker = start(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"));
  ASSERT_TRUE(worker->write(R"({"type":"synthesize","id":"s","text":"hello there"})"
                            "\n"));
  int chunks = 0;
  ASSERT_NO_FATAL_FAILURE(read_to_end(*worker, "160", "max_seconds", chunks));
  EXPECT_GE(chunks, 1);
  expect_clean_exit(*worker);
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
  int chunks = 0;
  ASSERT_NO_FATAL_FAILURE(cancel_at_first(*worker, "long", "chunk", {"progress"}, 10000, chunks));
  expect_clean_exit(*worker);
}

}  // namespace
}  // namespace speech
