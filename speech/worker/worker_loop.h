// The worker's state between the stdin reader and the job loop: request lines read and
// refused, recognition chunks collected, requests in flight by id, the job queue and cancels.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/worker/cancellation.h"
#include "speech/worker/json.h"
#include "speech/worker/line_writer.h"
#include "speech/worker/options.h"

namespace speech::worker {

inline constexpr int kProtocolVersion = 3;
// Bounds on what a client can make the worker hold, far above what the desktop sends.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;
inline constexpr int kMaxAudioMinutes = 30;
inline constexpr uint64_t kMaxAudioRate = 48000;
inline constexpr uint64_t kMaxCollectedSamples = kMaxAudioMinutes * 60 * kMaxAudioRate;

enum JobKind : int32_t { job_synthesize = 0, job_transcribe = 1, job_add_voice = 2, job_info = 3, job_count_tokens = 4 };

struct Job {
  int32_t kind = job_synthesize;
  std::string id;
  uint64_t serial = 0;
  std::string text;
  std::string voice_name;
  std::string voice_path;
  OptionSettings options;
  std::vector<int16_t> samples;
  uint32_t sample_rate = 0;
};

struct InFlight {
  enum State { collecting = 0, queued = 1, running = 2 };
  uint64_t serial = 0;
  State state = queued;
  uint64_t next_chunk = 0;
  std::vector<int16_t> samples;
  Cancellation* cancellation = nullptr;  // not owned; set only while its job runs
};

// What one client can make the worker hold.
struct WorkerLimits {
  size_t line_bytes = kMaxLineBytes;
  uint64_t collected_samples = kMaxCollectedSamples;
};

class WorkerLoop {
 public:
  enum Task : int32_t { speak = 0, recognize = 1 };
  using Answer = std::function<std::string(const Job&)>;

  WorkerLoop(LineWriter& writer, int32_t task, std::string model_name, Answer answer_now, WorkerLimits limits = {});

  // The reader thread's body: one line at a time until the input ends.
  void read_lines(std::istream& in);
  // Handles one line; the loop mutex must be held.
  void on_line(std::string_view line);
  // Locks, then on_line; for callers outside the reader.
  void handle_line(std::string_view line);

  bool next_job(Job& job);
  bool start_job(const Job& job, Cancellation* cancellation);
  void finish_job(const Job& job, const std::string& last_line);
  void fail_collecting();
  // Marks the input ended, as the reader does at its end.
  void close_input();

  LineWriter& writer() { return writer_; }

 private:
  bool in_flight(const std::string& id) const { return requests_.count(id) > 0; }
  void enqueue(Job job);
  void write_error(const std::optional<std::string>& id, std::string_view code, std::string_view option,
                   std::string_view message);
  void fail_request(const std::string& id, std::string_view option, std::string_view message);
  void on_request(int32_t kind, const std::string& type, const std::string& id, const JsonValue& line);
  void on_chunk(const std::string& id, const JsonValue& line);
  // The collecting request under `id`, begun when there is none; null, its error written, when
  // the id is that of a request past collecting (`busy` says why) or the model recognizes no
  // speech.
  InFlight* collecting(const std::string& id, const std::string& busy);
  void on_transcribe(const std::string& id, const JsonValue& line);
  void on_cancel(const std::string& id);

  LineWriter& writer_;
  int32_t task_;
  std::string model_name_;
  Answer answer_now_;
  WorkerLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::map<std::string, InFlight> requests_;
  std::set<std::string> dropped_;
  uint64_t next_serial_ = 0;
  bool closed_ = false;
};

// A member as a whole number from least to 2147483647, or the message that refuses it.
std::optional<int64_t> whole_number(const JsonValue& line, const std::string& name, int64_t least,
                                    const std::string& description, std::string& message);
// A member as a string; none without a message when absent.
std::optional<std::string> string_member(const JsonValue& line, const std::string& name, std::string& message);
// Every member is one of the names or (with options) a request option of the right kind.
bool check_members(const JsonValue& line, const std::vector<std::string>& names, bool options_allowed,
                   OptionSettings& options, std::string& option, std::string& message);

}  // namespace speech::worker
