// What the tests of the synthesis engines through the real `speech worker` share: starting it,
// reading one synthesis to its end line, and a cancel sent at the first line of a kind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/speech/speech_child.h"
#include "speech/worker/json.h"

namespace speech::cli::worker_testing {

using tovami::platform::ChildProcess;

// `speech worker` on the model on the CPU, once its ready line is there.
inline std::unique_ptr<ChildProcess> start_worker(const std::string& model, const std::string& threads,
                                                  const std::string& voice) {
  auto worker = std::make_unique<ChildProcess>(
      SPEECH_PROGRAM,
      std::vector<std::string>{"worker", model, "--no-warmup", "--threads", threads, "--device", "cpu", "--voice", voice},
      std::vector<std::pair<std::string, std::string>>{{"SPEECH_NO_UPDATE_CHECK", "1"}});
  const auto ready = worker->read_line();
  EXPECT_TRUE(ready.has_value()) << worker->error_output();
  return worker;
}

// Sees each progress line with the chunks read before it.
using ProgressCheck = std::function<void(const worker::JsonValue& line, const std::string& text, int chunks)>;

// Reads one synthesis through its chunks, whose seq counts up from 0, to the end line, which
// must carry the sample count and stop given; the chunks read go to `chunks`. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void read_to_end(ChildProcess& worker, const std::string& samples, const std::string& stop, int& chunks,
                        const ProgressCheck& on_progress = {}) {
  chunks = 0;
  for (;;) {
    const auto line = worker.read_line();
    ASSERT_TRUE(line.has_value()) << worker.error_output();
    const worker::JsonValue v = worker::parse_json(*line);
    const std::string type = v.find("type")->text;
    if (type == "progress") {
      if (on_progress) on_progress(v, *line, chunks);
      continue;
    }
    if (type == "chunk") {
      EXPECT_EQ(v.find("seq")->text, std::to_string(chunks++));
      continue;
    }
    EXPECT_EQ(type, "end") << *line;
    EXPECT_EQ(v.find("samples")->text, samples);
    EXPECT_EQ(v.find("stop")->text, stop);
    break;
  }
}

// Reads up to `most_lines` lines, sends a cancel of `id` at the first line of type `at`, passes
// over those and the `passed` types, and expects the first other line to be the cancelled line
// of `id`; how many `at` lines came goes to `count`. Call it under ASSERT_NO_FATAL_FAILURE.
inline void cancel_at_first(ChildProcess& worker, const std::string& id, const std::string& at,
                            const std::vector<std::string>& passed, int most_lines, int& count) {
  auto is = [](const std::string& line, const std::string& type) {
    return line.find("\"" + type + "\"") != std::string::npos;
  };
  bool cancel_sent = false;
  std::string last;
  count = 0;
  for (int i = 0; i < most_lines; ++i) {
    const auto line = worker.read_line();
    ASSERT_TRUE(line.has_value()) << worker.error_output();
    last = *line;
    if (is(last, at)) {
      ++count;
      if (!cancel_sent) {
        ASSERT_TRUE(worker.write(R"({"type":"cancel","id":")" + id + "\"}\n"));
        cancel_sent = true;
      }
      continue;
    }
    bool pass = false;
    for (const std::string& type : passed) pass = pass || is(last, type);
    if (pass) continue;
    break;
  }
  EXPECT_TRUE(cancel_sent);
  EXPECT_EQ(last, R"({"type":"cancelled","id":")" + id + "\"}");
}

// Ends the worker by closing its input; it must exit with 0.
inline void expect_clean_exit(ChildProcess& worker) {
  worker.close_stdin();
  EXPECT_EQ(worker.wait(), 0) << worker.error_output();
}

}  // namespace speech::cli::worker_testing
