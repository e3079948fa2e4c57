// What the speech and transcription jobs share: the random seed source, the job-thread count
// that a stop waits on, and the start of a job's thread that gives its ticket back when the
// thread cannot start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "speech/server/front.h"
#include "speech/server/model_table.h"

namespace speech::server {

// Job threads alive in the process.
std::atomic<int>& job_threads();
uint32_t random_u32();
double steady_seconds();

// Starts body on a thread of its own through the context's starter; when that fails, the
// ticket is given up untaken and the error goes on.
void start_job_thread(RouteContext& context, ModelQueue& queue, uint64_t ticket, std::function<void()> body);

// The log note of the request, from the thread that ran its handler: the job's own note when
// it is done, else the job's thread is told to write the line.
template <typename Job>
void settle_log_note(Job& job) {
  std::lock_guard lock(job.lock);
  if (job.done) {
    set_log_note(job.tail, false);
  } else {
    job.handed = true;
    set_log_note("", true);
  }
}

}  // namespace speech::server
