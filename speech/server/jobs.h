// What the speech and transcription jobs share: the job record and its hand-over between the
// handler and the job's thread, the random seed source, the job-thread count that a stop waits
// on, and the start of a job's thread that gives its ticket back when the thread cannot start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/server/front.h"
#include "speech/server/model_table.h"
#include "speech/worker/cancellation.h"
#include "speech/worker/failure.h"

namespace speech::server {

// Job threads alive in the process.
std::atomic<int>& job_threads();
uint32_t random_u32();
double steady_seconds();

// Starts body on a thread of its own through the context's starter; when that fails, the
// ticket is given up untaken and the error goes on.
void start_job_thread(RouteContext& context, ModelQueue& queue, uint64_t ticket, std::function<void()> body);

// One request's job, shared by its handler and its job's thread: the hand-over state both
// endpoints keep. The endpoint's own job derives from it for its inputs and results.
struct Job {
  std::string method, path, client_address;
  std::shared_ptr<Served> served;
  // The job's count against its model's cap, given back once the job has ended and its answer
  // is whole, whichever comes last: before the job's thread ends and before the answer is
  // written or the connection closed, so that a client that sends its next request on reading
  // the answer finds its place free.
  JobPlace place;
  worker::Cancellation cancellation;
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  bool gone = false;
  std::atomic<bool> gone_flag{false};
  bool handed = false;  // the handler has left; the job writes its own log line
  std::string tail;
  std::optional<worker::Failure> failure;
  double created = 0, gone_at = 0;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job();
  // The client went away, or the server stops: the job is cancelled and its wait in the queue ends.
  void client_gone();
  // The handler's answer is whole (or there is none to give): the handler's hold on the place
  // goes. Called at most once.
  void answer_whole();
  // Under `lock`, once for the job's end and once for its answer: the place when both are done
  // with it, else nothing.
  JobPlace let_place_go();

 private:
  int place_holds_ = 2;
  bool answered_ = false;
};

// The job's turn in its model's queue. `turn` is false when its client left while it waited
// (its ticket is then given up); `skipped` when it is not to run at all.
struct JobTurn {
  bool turn = false;
  bool skipped = false;
};
JobTurn take_job_turn(Job& job, uint64_t ticket);
// Marks the job done under its lock (held by the caller), writes its request line when its
// handler has left ("gone", "failed", "200" or the status name of `result`), and passes the
// turn once the lock is let go.
void finish_job(Job& job, std::unique_lock<std::mutex>& guard, const JobTurn& turn, int result, std::string tail);
// Waits under the job's lock until `ready` holds, checking the connection and the job's place
// whenever the job hands something over and at least every 50 ms; false, with the job
// cancelled, when the client left, the server stops, or the place went to another address
// (`response` then says so).
bool wait_on_job(Job& job, std::unique_lock<std::mutex>& guard, RouteContext& context, const httplib::Request& request,
                 httplib::Response& response, const std::function<bool()>& ready);

// The log note of the request, from the thread that ran its handler: the job's own note when
// it is done, else the job's thread is told to write the line. With `whole`, the handler's
// answer is whole (a stream says so at its end instead).
void settle_log_note(Job& job, bool whole = true);

}  // namespace speech::server
