/*
 * Tests the loop on one thread by feeding it lines and comparing what a LineWriter puts into a
 * string stream. No engine is involved: a stub answers "{}" where the loop would ask for an
 * immediate answer. The cases cover size limits, silence after the last line, and which of two
 * faults is reported.
 */
#include "speech/worker/worker_loop.h"

#include <cmath>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "speech/worker/worker.h"

namespace speech::worker {
namespace {

// The 150 spaces exceed the 100-byte limit and give an error without an id. The first chunk then
// holds 3 samples, and the second would add 2, passing the limit of 4. That refusal drops "a"
// until its next chunk numbered 0.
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
  // Returns at once because read_lines closed the input; on an open loop with an empty queue it
  // would wait for ever.
  EXPECT_FALSE(loop.next_job(job));
  // Emptied so that the search below sees only what fail_collecting writes.
  out.str("");
  loop.fail_collecting();
  EXPECT_NE(out.str().find("\"id\":\"a\""), std::string::npos);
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
  // An array is normally refused with an error line, so unchanged output shows that the loop's own
  // writes stop too.
  loop.handle_line("[]");
  EXPECT_EQ(out.str(), "one\nfatal\n");
}

// Each line has two faults; the check that comes first in the table of refusals names its option.
TEST(WorkerLoop, TheFirstFailingCheckDecides) {
  struct Case {
    WorkerLoop::Task task;
    std::string line;
    std::string option;
  };
  // Together the lines fix the order: type, unknown names, option values, then the request's own
  // members. For count_tokens "seed" is itself an unknown name, because that request takes no
  // options.
  const std::vector<Case> cases = {
      {WorkerLoop::speak, R"({"type":"synthesize","id":"a","speed":"x","bogus":1,"text":"hi"})", "bogus"},
      {WorkerLoop::speak, R"({"type":"synthesize","id":"a","bogus":1})", "bogus"},
      {WorkerLoop::speak, R"({"type":"synthesize","id":"a","speed":"x"})", "speed"},
      {WorkerLoop::speak, R"({"type":"synthesize","id":"a","text":5,"seed":1.5})", "seed"},
      {WorkerLoop::speak, R"({"type":"add_voice","id":"a","path":3,"x":1})", "x"},
      {WorkerLoop::speak, R"({"type":"count_tokens","id":"a","text":1,"seed":1})", "seed"},
      {WorkerLoop::speak, R"({"id":"a","x":1})", "type"},
      {WorkerLoop::recognize, R"({"type":"transcribe","id":"t","top_k":"x","bogus":1})", "bogus"},
      {WorkerLoop::recognize, R"({"type":"transcribe","id":"t","top_k":"x"})", "top_k"},
      {WorkerLoop::recognize, R"({"type":"transcribe","id":"t","sample_rate":0,"top_k":"x"})", "top_k"},
      {WorkerLoop::recognize, R"({"type":"chunk","id":"c","seq":-1,"x":1})", "x"},
      {WorkerLoop::recognize, R"({"type":"chunk","id":"c","pcm":"A","seq":1.0})", "seq"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    LineWriter writer(out);
    // Each case gets a new loop, since a refused chunk leaves its id marked as dropped and would
    // silence a later case that used it.
    WorkerLoop loop(writer, c.task, "Test", [](const Job&) { return std::string("{}"); }, WorkerLimits{});
    loop.handle_line(c.line);
    EXPECT_NE(out.str().find("\"option\":\"" + c.option + "\""), std::string::npos) << c.line << "\n" << out.str();
  }
}

}  // namespace
}  // namespace speech::worker
