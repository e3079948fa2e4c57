// POST /v1/audio/speech: a text spoken by the held synthesis model as a WAVE file, raw PCM or
// server-sent events, one job at a time per model in ticket order.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "speech/core/options.h"
#include "speech/core/wave.h"
#include "speech/worker/base64.h"
#include "speech/server/front.h"
#include "speech/server/jobs.h"
#include "speech/server/speech_body.h"
#include "speech/worker/handles.h"
#include "speech/worker/text_synthesis.h"

namespace speech::server {

using worker::Failure;
using worker::json_quote;
using worker::OptionSettings;

namespace {

// One request's state, shared by the thread that synthesizes and the handler that answers. The
// text, options and sample rate are set before the thread starts; what changes afterwards is
// guarded by the job's lock. A status of 0 is success, -8 a failure, and 1 means that no result
// came.
struct SpeechJob : Job {
  int status = 1;
  double first_audio_at = 0;
  int32_t sample_rate = 0;
  std::string text;
  OptionSettings options;
  std::string pcm;
  bool started = false;
  uint64_t samples = 0;
  int64_t result_seed = -1;
  int32_t result_stop = SPEECH_STOP_COMPLETE;
  uint64_t result_requests = 0;
};

// Receives audio during synthesis, with the job as its user pointer. The samples are added to pcm
// as 16-bit data and the waiting handler is woken. The count in samples keeps growing while a
// stream empties pcm, so it, and not pcm, tells whether this is the first audio.
int32_t on_samples(const float* samples, size_t count, void* user) {
  auto* job = static_cast<SpeechJob*>(user);
  std::lock_guard guard(job->lock);
  job->started = true;
  if (job->samples == 0) job->first_audio_at = steady_seconds();
  append_pcm16(job->pcm, samples, count);
  job->samples += count;
  job->wake.notify_all();
  return 0;
}

// Progress marks the job as started before there is any audio, which lets a streamed answer send
// its headers early. A failure after that can no longer become an HTTP error status.
int32_t on_progress(double, void* user) {
  auto* job = static_cast<SpeechJob*>(user);
  std::lock_guard guard(job->lock);
  job->started = true;
  job->wake.notify_all();
  return 0;
}

// Body of the job's thread: waits for its turn, synthesizes, then stores the result and composes
// the log line. Exceptions from the synthesis end here as a Failure on the job, because the
// handler that reports them runs on another thread.
void run_speech_job(const std::shared_ptr<SpeechJob>& job, uint64_t ticket, const std::string& note) {
  const JobTurn turn = take_job_turn(*job, ticket);
  const double start = steady_seconds();
  const bool skipped = turn.skipped;
  int status = 1;
  std::optional<Failure> failure;
  if (!skipped) {
    try {
      // The job's lock is not held during this call, since both callbacks take it themselves.
      auto outcome = worker::synthesize_text(job->served->model(), job->text, job->options, false, on_samples,
                                             on_progress, job.get(), job->cancellation);
      // An empty outcome without an exception leaves the status at 1.
      if (outcome) {
        std::lock_guard guard(job->lock);
        job->result_seed = outcome->seed;
        job->result_stop = outcome->stop;
        job->result_requests = outcome->requests;
        status = 0;
      }
    } catch (const Failure& f) {
      failure = f;
      status = -8;
    } catch (const std::exception& e) {
      failure = Failure("internal", "", e.what());
      status = -8;
    }
  }
  // Held from here through finish_job, which is given the lock along with the finished note.
  std::unique_lock guard(job->lock);
  job->status = status;
  job->failure = failure;
  const double end = steady_seconds();
  char buf[128];
  std::string tail = note;
  std::snprintf(buf, sizeof buf, ": waited %.3f s", start - job->created);
  tail += buf;
  if (skipped) {
    tail += ", not started: the client went away while it waited";
  } else {
    // Without samples there is no first audio time to report. With 48000 samples at a rate of
    // 24000 the line says 2.00 s of audio.
    if (job->samples > 0) {
      std::snprintf(buf, sizeof buf, ", time to first audio %.3f s, %.2f s of audio", job->first_audio_at - start,
                    static_cast<double>(job->samples) / job->sample_rate);
      tail += buf;
      if (job->result_requests >= 2) tail += " from " + std::to_string(job->result_requests) + " requests";
    }
    std::snprintf(buf, sizeof buf, " in %.3f s", end - start);
    tail += buf;
    if (failure) tail += ", failed: " + failure->code() + ": " + failure->what();
    if (job->gone) {
      std::snprintf(buf, sizeof buf, ", stopped %.3f s after the client went away", end - job->gone_at);
      tail += buf;
    }
  }
  finish_job(*job, guard, turn, status, std::move(tail));
}

// The blank line at the end closes the event; base64 lets the raw PCM bytes travel inside a JSON
// string.
std::string speech_delta_event(const std::string& pcm) {
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" +
         worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) + "\"}\n\n";
}

std::string speech_done_event(int64_t seed, uint64_t samples, int32_t stop) {
  return "data: {\"type\":\"speech.audio.done\",\"seed\":" + std::to_string(seed) +
         ",\"samples\":" + std::to_string(samples) + ",\"stop\":\"" + speech_stop_name(stop) + "\"}\n\n";
}

std::string speech_error_event(const openai::ApiError& error) {
  return "data: {\"type\":\"error\",\"error\":" + error_object(error) + "}\n\n";
}

// A stream ends when the server stops, as every other request does: its job is cancelled, and
// a stream of events says why before it ends; raw audio is cut.
bool stop_stream(const std::shared_ptr<SpeechJob>& job, bool sse, httplib::DataSink& sink) {
  // Called with the job's lock released, as at the other places here that report a lost client.
  job->client_gone();
  if (!sse) return false;
  const std::string event =
      speech_error_event({503, "The server stops; send the request again once it is back.", "", ""});
  if (!sink.write(event.data(), event.size())) return false;
  sink.done();
  return true;
}

// Feeds one response from the job until it ends. Each round looks at the stop flag, then at
// waiting audio, then at done. Audio comes before done so that the last samples are sent ahead of
// the closing event.
bool stream_speech(const std::shared_ptr<SpeechJob>& job, bool sse, const std::atomic<bool>& stopping,
                   httplib::DataSink& sink) {
  std::unique_lock guard(job->lock);
  for (;;) {
    // A job that is already done is still sent to its end while the server stops.
    if (stopping.load() && !job->done) {
      guard.unlock();
      return stop_stream(job, sse, sink);
    }
    if (!job->pcm.empty()) {
      std::string piece = std::move(job->pcm);
      // A moved-from string has no guaranteed content; without the clear, audio could be sent
      // twice.
      job->pcm.clear();
      // Encoding and writing happen without the lock, so a slow client does not hold up
      // on_samples.
      guard.unlock();
      if (sse) piece = speech_delta_event(piece);
      if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
        job->client_gone();
        return false;
      }
      guard.lock();
      continue;
    }
    if (job->done) {
      // Copied while the lock is held, because the writes below run without it.
      const int status = job->status;
      const std::optional<Failure> failure = job->failure;
      const int64_t seed = job->result_seed;
      const uint64_t samples = job->samples;
      const int32_t stop = job->result_stop;
      guard.unlock();
      // What is left to write is in hand: the place goes before the stream's last bytes.
      job->answer_whole();
      if (!sse) {
        // Raw audio has no place for an error message, so a failed job cuts the stream instead of
        // ending it properly.
        if (status != 0) return false;
        sink.done();
        return true;
      }
      std::string event;
      if (status == 0) {
        event = speech_done_event(seed, samples, stop);
      } else if (failure) {
        event = speech_error_event(api_error_from_failure(*failure));
      } else {
        return false;
      }
      if (!sink.write(event.data(), event.size())) return false;
      sink.done();
      return true;
    }
    // The wait is limited to 50 ms so that a stop or a closed connection is noticed even when no
    // audio arrives. done and pcm are looked at again because either may have changed just as the
    // time ran out.
    if (job->wake.wait_for(guard, std::chrono::milliseconds(50)) == std::cv_status::timeout && !job->done &&
        job->pcm.empty()) {
      guard.unlock();
      if (!sink.is_writable()) {
        job->client_gone();
        return false;
      }
      guard.lock();
    }
  }
}

}  // namespace

// Checks the request completely before it queues a job, then answers in one of two ways: a WAVE
// file once the whole job is done, or a stream that begins as soon as the job has started.
void handle_speech(RouteContext& context, JobPlace place, const httplib::Request& request,
                   httplib::Response& response) {
  const std::shared_ptr<Served> served = place.served();
  const InfoRef info = served->info();
  const int32_t rate = speech_model_sample_rate(info.get());
  const std::string name = speech_model_name(info.get()) != nullptr ? speech_model_name(info.get()) : "";
  SpeechBody body;
  try {
    body = read_speech_body(request.body, name);
  } catch (const openai::ApiError& error) {
    send_api_error(response, error);
    return;
  }
  OptionSettings options = worker::merge_options(served->defaults, body.options);
  std::string voice;
  int64_t seed = -1;
  bool has_seed = false;
  for (const auto& value : options) {
    if (value.id == option_voice) voice = std::get<std::string>(value.value);
    if (value.id == option_seed) {
      seed = std::get<int64_t>(value.value);
      has_seed = true;
    }
  }
  // A seed is drawn here only when none is set and the model takes one. Being put into the
  // options, it is both used for the synthesis and reported to the client.
  if (!has_seed && speech_model_takes_option(info.get(), option_seed) != 0) {
    const uint64_t first = random_u32();
    const uint64_t second = random_u32();
    // The mask keeps the seed below 2^53, so a JSON reader that stores numbers as doubles gets it
    // exactly. The low 21 bits of first become bits 32 to 52, and second fills the 32 bits
    // beneath.
    seed = static_cast<int64_t>(((first << 32) & ((uint64_t{1} << 53) - 1)) | second);
    // Set in place: GCC's flow analysis misreads a moved temporary variant here.
    options.emplace_back();
    options.back().id = option_seed;
    options.back().value = seed;
    has_seed = true;
  }
  try {
    // This request is never run: it makes the model refuse a bad text or option now, before a
    // ticket is taken.
    worker::RequestPtr trial = worker::new_request(served->model());
    worker::check_status(speech_request_set_text(trial.get(), body.input.c_str()));
    worker::apply_options(trial.get(), options);
  } catch (const Failure& failure) {
    send_api_error(response, api_error_from_failure(failure));
    return;
  }
  auto job = std::make_shared<SpeechJob>();
  // Has to be read before the next line moves place away.
  job->served = place.served();
  job->place = std::move(place);  // from here the job gives the count back
  job->created = steady_seconds();
  job->sample_rate = rate;
  job->text = body.input;
  job->options = options;
  char note_buf[256];
  std::snprintf(note_buf, sizeof note_buf, "voice %s, seed %lld", voice.c_str(), static_cast<long long>(seed));
  const std::string note = note_buf;
  job->method = request.method;
  job->path = request.path;
  job->client_address = request.remote_addr;
  // Taken here and not in the new thread, so the order of jobs does not depend on which thread
  // runs first.
  const uint64_t ticket = served->queue().take_ticket();
  start_job_thread(context, served->queue(), ticket, [job, ticket, note] { run_speech_job(job, ticket, note); });
  // Settles the log note on every return below. The locks taken later live in inner scopes, so
  // they are released before this destructor runs.
  struct Settle {
    SpeechJob& job;
    bool streamed = false;
    ~Settle() { settle_log_note(job, !streamed); }
  } settle{*job};
  const bool wave = body.response_format == "wav";
  {
    std::unique_lock guard(job->lock);
    // A WAVE header states the size of its data, so that answer needs the finished job; a stream
    // needs only its start.
    if (!wait_on_job(*job, guard, context, request, response, [&] { return job->done || (!wave && job->started); })) return;
    // The job was skipped or gave no outcome: there is neither audio nor an error to send.
    if (job->done && job->status == 1 && !job->failure) return;
    // Once a stream's job has started, its failure is left to stream_speech, which can still send
    // it as an event.
    if (job->failure && (wave || !job->started)) {
      const openai::ApiError error = api_error_from_failure(*job->failure);
      guard.unlock();
      send_api_error(response, error);
      return;
    }
  }
  response.set_header("X-Sample-Rate", std::to_string(rate));
  if (has_seed) response.set_header("X-Speech-Seed", std::to_string(seed));
  if (wave) {
    std::lock_guard guard(job->lock);
    response.set_header("X-Speech-Stop", speech_stop_name(job->result_stop));
    std::string out = speech::wave_header(rate, static_cast<uint32_t>(job->pcm.size()));
    out += job->pcm;
    response.set_content(out, "audio/wav");
    return;
  }
  const bool sse = body.sse;
  if (sse) response.set_header("Cache-Control", "no-cache");
  // Set before the handler returns, since the stream is written after that and the log note must
  // be settled differently.
  settle.streamed = true;
  response.set_chunked_content_provider(
      sse ? "text/event-stream" : "audio/pcm",
      [job, sse, &stopping = context.stopping](size_t, httplib::DataSink& sink) {
        return stream_speech(job, sse, stopping, sink);
      },
      [job](bool success) {
        // Runs when the stream is over, however it ended. After a normal end stream_speech has
        // already called answer_whole, so that call comes twice for one job.
        if (!success) job->client_gone();
        job->answer_whole();
      });
}

}  // namespace speech::server
