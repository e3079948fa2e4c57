// The worker's request lines, one per input line, on a recognizing or a speaking worker (the
// first byte picks), with the queued jobs drained; and its JSON reader's round trip of each line,
// read again within bounds (the first byte's upper bits), which either refuse it or read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "speech/worker/json.h"
#include "speech/worker/line_writer.h"
#include "speech/worker/worker_loop.h"

namespace worker = speech::worker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("request lines the worker answers without an error");
  if (size == 0) return 0;
  bool read = false;
  const std::string_view input = tovami::fuzz::Text(data + 1, size - 1);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    try {
      const worker::JsonValue value = worker::parse_json(input.substr(start, end - start));
      const std::string text = worker::json_text(value);
      if (worker::json_text(worker::parse_json(text)) != text) std::abort();
      read = true;
      const worker::JsonBounds bounds{size_t{data[0]} * 4, size_t{data[0]} >> 2, (data[0] >> 5) + 1};
      try {
        if (worker::json_text(worker::parse_json(input.substr(start, end - start), bounds)) != text) std::abort();
      } catch (const std::invalid_argument&) {
      }
    } catch (const std::invalid_argument&) {
    }
    start = end + 1;
  }

  std::ostringstream out;
  worker::LineWriter writer(out);
  worker::WorkerLimits limits;
  limits.collected_samples = 48000;
  worker::WorkerLoop loop(writer, (data[0] & 1) ? worker::WorkerLoop::recognize : worker::WorkerLoop::speak,
                          "Fuzz", [](const worker::Job&) { return std::string("{}"); }, limits);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    loop.handle_line(input.substr(start, end - start));
    start = end + 1;
  }
  loop.close_input();
  worker::Job job;
  while (loop.next_job(job)) {
    if (loop.start_job(job, nullptr)) loop.finish_job(job, "{}");
  }
  if (read && out.str().find("{\"type\":\"error\"") == std::string::npos) reach.Hit();
  reach.Note(out.str());
  return 0;
}
