#include "speech/worker/worker_loop.h"

#include <cmath>

#include <gtest/gtest.h>

#include <sstream>

#include "speech/worker/worker.h"

namespace speech::worker {
namespace {

TEST(WorkerLoop, BoundsOnLinesAndCollectedAudioNameTheirLimits) {
  std::ostringstream out;
  LineWriter writer(out);
  WorkerLimits limits;
  limits.line_bytes = 100;
  limits.collected_samples = 4;
  WorkerLoop loop(writer, WorkerLoop::recognize, "Test", [](const Job&) { return std::string("{}"); }, limits);
  std::istringstream in(std::string(150, ' ') + "\n" + R"({"type":"chunk","id":"a","seq":0,"pcm":"AQACAAMA"})" + "\n" +
                        R"({"type":"chunk","id":"a","seq":1,"pcm":"AQACAA=="})" + "\n" +
                        R"({"type":"chunk","id":"a","seq":0,"pcm":""})" + "\n");
  loop.read_lines(in);
  EXPECT_EQ(out.str(),
            "{\"type\":\"error\",\"error\":{\"code\":\"invalid_argument\",\"option\":null,\"message\":\"the line is longer "
            "than 100 bytes, the most one request line may hold; send a recognition's audio in several chunks\"}}\n"
            "{\"type\":\"error\",\"id\":\"a\",\"error\":{\"code\":\"invalid_argument\",\"option\":\"pcm\",\"message\":"
            "\"the request's audio would pass 4 samples (0 minutes at 48000 Hz), the most one request may collect; "
            "send the audio as several shorter requests\"}}\n");
  // The input ended with "a" collecting anew (its seq 0 chunk restarted it).
  Job job;
  EXPECT_FALSE(loop.next_job(job));
  out.str("");
  loop.fail_collecting();
  EXPECT_NE(out.str().find("\"id\":\"a\""), std::string::npos);
}

TEST(WorkerJobs, SynthesizedSamplesBecome16Bit) {
  EXPECT_EQ(pcm_sample(1.5f), 32767);
  EXPECT_EQ(pcm_sample(-2.0f), -32767);
  EXPECT_EQ(pcm_sample(0.5f), 16384);
  EXPECT_EQ(pcm_sample(NAN), 32767);
  EXPECT_EQ(pcm_sample(0.0f), 0);
}

TEST(WorkerLoop, NothingFollowsTheLastLine) {
  std::ostringstream out;
  LineWriter writer(out);
  writer.write_line("one");
  writer.write_last_line("fatal");
  writer.write_line("late");
  writer.write_last_line("later");
  EXPECT_EQ(out.str(), "one\nfatal\n");
  WorkerLoop loop(writer, WorkerLoop::recognize, "Test", [](const Job&) { return std::string("{}"); });
  loop.handle_line("[]");
  EXPECT_EQ(out.str(), "one\nfatal\n");
}

}  // namespace
}  // namespace speech::worker
