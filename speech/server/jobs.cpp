#include "speech/server/jobs.h"

#include <httplib.h>

#include <chrono>
#include <random>

#include "platform/freed_memory.h"
#include "speech/core/speech.h"

namespace speech::server {

std::atomic<int>& job_threads() {
  static std::atomic<int> count{0};
  return count;
}

uint32_t random_u32() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  return static_cast<uint32_t>(device());
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void start_job_thread(RouteContext& context, ModelQueue& queue, uint64_t ticket, std::function<void()> body) {
  job_threads().fetch_add(1);
  auto wrapped = [body = std::move(body)] {
    body();
    // The last job to end gives back what the jobs freed (audio, prompts, decoded uploads).
    if (job_threads().fetch_sub(1) == 1) tovami::platform::GiveBackFreedMemory();
  };
  try {
    if (context.start_thread) {
      context.start_thread(std::move(wrapped));
    } else {
      start_detached(std::move(wrapped));
    }
  } catch (...) {
    job_threads().fetch_sub(1);
    queue.abandon(ticket);
    throw;
  }
}

Job::~Job() = default;

void Job::client_gone() {
  {
    std::lock_guard guard(lock);
    if (!gone) gone_at = steady_seconds();
    gone = true;
    gone_flag.store(true);
    cancellation.cancel();
  }
  served->queue().wake();
}

JobTurn take_job_turn(Job& job, uint64_t ticket) {
  ModelQueue& queue = job.served->queue();
  JobTurn t;
  t.turn = queue.wait_turn(ticket, &job.gone_flag);
  if (!t.turn) queue.abandon(ticket);
  // Its place may have gone to another address while it waited; from its turn on it is its own.
  const bool kept = t.turn && job.place.keep();
  std::lock_guard guard(job.lock);
  t.skipped = job.gone || !kept;
  return t;
}

JobPlace Job::let_place_go() {
  if (--place_holds_ > 0) return {};
  return std::move(place);
}

void Job::answer_whole() {
  JobPlace freed;
  std::lock_guard guard(lock);
  if (answered_) return;
  answered_ = true;
  freed = let_place_go();
}

void finish_job(Job& job, std::unique_lock<std::mutex>& guard, const JobTurn& turn, int result, std::string tail) {
  // Let go after the lock, before the turn passes.
  JobPlace freed = job.let_place_go();
  job.done = true;
  job.wake.notify_all();
  job.tail = std::move(tail);
  if (job.handed) {
    const std::string word = job.gone ? "gone" : job.failure ? "failed" : result == 0 ? "200" : speech_status_name(result);
    write_request_line(job.method, job.path, word, job.tail, job.client_address);
  }
  guard.unlock();
  freed.release();
  if (turn.turn) job.served->queue().pass();
}

bool wait_on_job(Job& job, std::unique_lock<std::mutex>& guard, RouteContext& context, const httplib::Request& request,
                 httplib::Response& response, const std::function<bool()>& ready) {
  // A place gives way only before the job's turn, so a job whose place went never ran.
  const auto given_away = [&] {
    if (!job.place.gave_way()) return false;
    guard.unlock();
    job.client_gone();
    response.set_header("Retry-After", "5");
    send_api_error(response, place_given_away(request.remote_addr));
    guard.lock();
    return true;
  };
  while (!ready()) {
    // Checked whenever the job hands something over too, not only when a wait runs out: a
    // synthesis hands audio over more often than every 50 ms.
    job.wake.wait_for(guard, std::chrono::milliseconds(50));
    if (ready()) break;
    if (given_away()) return false;
    guard.unlock();
    const bool left = request.is_connection_closed() || context.stopping.load();
    if (left) {
      job.client_gone();
      guard.lock();
      return false;
    }
    guard.lock();
  }
  return !given_away();
}

void settle_log_note(Job& job, bool whole) {
  {
    std::lock_guard lock(job.lock);
    // Refused for another address: the answer's line says so, and the job writes none.
    if (job.place.gave_way()) {
      set_log_note("", false);
    } else if (job.done) {
      set_log_note(job.tail, false);
    } else {
      job.handed = true;
      set_log_note("", true);
    }
  }
  if (whole) job.answer_whole();
}

}  // namespace speech::server
