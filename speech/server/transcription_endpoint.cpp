// POST /v1/audio/transcriptions: a WAVE file of a multipart form transcribed by the held
// recognition model, whole or region by region, one job at a time per model in ticket order.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "speech/core/options.h"
#include "speech/core/wave.h"
#include "speech/core/error.h"
#include "speech/server/front.h"
#include "speech/server/jobs.h"
#include "speech/server/speech_body.h"
#include "speech/server/transcription_form.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"
#include "speech/worker/transcript.h"

namespace speech::server {

using worker::Failure;
using worker::json_number;
using worker::json_quote;
using worker::OptionSettings;

namespace {

// One upload's work, filled in by handle_transcriptions before its thread starts. A whole-file job
// has request and wave set; a region job has detection_request, samples and options instead, and a
// null detection_request is what tells the two apart. The outcome is written under lock.
struct TranscriptionJob : Job {
  worker::RequestPtr request;
  // Becomes 0 only with a finished transcript. At 1 the job either has a failure to report or
  // ended without one.
  int work_result = 1;
  double duration = 0;
  int32_t sample_rate = 0;
  // Shares ownership of the detection model for the job's life, since detection_request was made
  // from that model.
  std::shared_ptr<Served> detection_served;
  worker::RequestPtr detection_request;
  // The upload, decoded into the request when the job's turn comes.
  std::string wave;
  std::string wave_name;
  std::vector<float> samples;
  OptionSettings options;
  bool with_segments = false;
  uint64_t region_count = 0;
  worker::Transcript transcript;
};

// Runs on the job's thread: it waits for its turn, works without holding the lock, then stores the
// outcome and a log note under it. The skipped path must reach finish_job as well as the worked
// one, because the handler waits for done.
void run_transcription_job(const std::shared_ptr<TranscriptionJob>& job, uint64_t ticket, const std::string& label) {
  const JobTurn turn = take_job_turn(*job, ticket);
  const double started = steady_seconds();
  const bool skipped = turn.skipped;
  int result = 1;
  std::optional<Failure> failure;
  worker::Transcript transcript;
  const bool by_regions = job->detection_request != nullptr;
  if (!skipped) {
    try {
      if (!by_regions) {
        {
          // The block ends before speech_transcribe runs, so the upload's bytes and these local
          // samples are both freed by then. Swapping with an empty string gives the memory back,
          // where clear() could keep the capacity.
          const std::vector<float> samples = decode_form_audio(job->wave, job->wave_name);
          std::string().swap(job->wave);
          worker::check_status(
              speech_request_set_audio(job->request.get(), samples.data(), samples.size(), job->sample_rate));
        }
        const int32_t status = worker::run_under(job->cancellation, job->request.get(),
                                                 [&] { return speech_transcribe(job->request.get()); });
        worker::check_status(status);
        // A status that passes check_status without being SPEECH_OK leaves result at 1 with no
        // failure, and the handler then sets no content.
        if (status == SPEECH_OK) {
          transcript = worker::transcript_of(speech_request_result(job->request.get()), job->with_segments);
          result = 0;
        }
      } else {
        auto regions = worker::detect_regions(job->detection_request.get(), job->cancellation);
        // No value from detect_regions, or below from transcribe_regions, ends the same way:
        // result 1 and no failure.
        if (regions) {
          job->region_count = regions->size();
          auto joined = worker::transcribe_regions(job->served->model(), job->samples, job->sample_rate, *regions,
                                                   job->options, job->with_segments, job->cancellation);
          if (joined) {
            transcript = std::move(*joined);
            result = 0;
          }
        }
      }
    } catch (const Failure& f) {
      failure = f;
    } catch (const std::exception& e) {
      // Other exceptions are turned into a failure too, so that finish_job is still reached and
      // the handler has something to answer with.
      failure = Failure("internal", "", e.what());
    }
  }
  // From here the handler's fields are shared, so the lock is held until finish_job takes the
  // guard over.
  std::unique_lock guard(job->lock);
  job->work_result = result;
  job->failure = failure;
  job->transcript = std::move(transcript);
  const double finished = steady_seconds();
  char buf[128];
  std::string note = label;
  // The wait counts from created, which the handler sets before it decodes a chunked upload, so
  // that decoding is part of the figure.
  std::snprintf(buf, sizeof buf, ": waited %.3f s", started - job->created);
  note += buf;
  if (skipped) {
    note += ", not started: the client went away while it waited";
  } else {
    if (by_regions) {
      note += ", " + std::to_string(job->region_count) + " regions";
      if (result == 0) note += ", " + std::to_string(job->transcript.text.size()) + " bytes of text";
    }
    std::snprintf(buf, sizeof buf, " in %.3f s", finished - started);
    note += buf;
    if (failure) note += ", failed: " + failure->code() + ": " + failure->what();
    // gone and gone_at are read under the lock. Work finished at 12.5 for a client gone at 12.0 is
    // noted as stopped 0.500 s after.
    if (job->gone) {
      std::snprintf(buf, sizeof buf, ", stopped %.3f s after the client went away", finished - job->gone_at);
      note += buf;
    }
  }
  finish_job(*job, guard, turn, result, std::move(note));
}

// Builds the verbose_json body by hand. The language member is left out when the transcript names
// none, while segments is present, even if empty, whenever it was asked for.
std::string verbose_transcription_json(const worker::Transcript& t, double duration, bool with_segments) {
  std::string out = "{\"task\":\"transcribe\"";
  std::string languages;
  // Several languages share one string: "en" and "de" become "en,de".
  for (const auto& l : t.languages) languages += (languages.empty() ? "" : ",") + l;
  if (!languages.empty()) out += ",\"language\":" + json_quote(languages);
  out += ",\"duration\":" + json_number(duration) + ",\"text\":" + json_quote(t.text);
  if (with_segments) {
    out += ",\"segments\":[";
    for (size_t i = 0; i < t.segments.size(); ++i) {
      const auto& s = t.segments[i];
      if (i > 0) out += ",";
      out += "{\"id\":" + std::to_string(i) + ",\"start\":" + json_number(s.start) + ",\"end\":" + json_number(s.end) +
             ",\"text\":" + json_quote(s.text) + "}";
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace

// Reads and checks the form, prepares the job, queues it by ticket and waits for its outcome.
// Refusals found before the ticket is taken cost the queue nothing.
void handle_transcriptions(RouteContext& context, JobPlace place, const httplib::Request& request,
                           httplib::Response& response, const httplib::ContentReader& body) {
  // Held in a local of its own because place is moved into the job further down, while the queue
  // is still needed after that.
  const std::shared_ptr<Served> served = place.served();
  const InfoRef info = served->info();
  const bool takes_timestamps = speech_model_takes_option(info.get(), option_timestamps) != 0;
  const std::string name = speech_model_name(info.get()) != nullptr ? speech_model_name(info.get()) : "";
  std::vector<FormPart> parts;
  if (!read_form_parts(request, body, parts)) {
    // The library has set 413 for a body past the cap; anything else is a malformed body or a
    // client that went away.
    if (response.status < 400) response.status = 400;
    return;
  }
  std::string media = request.get_header_value("Content-Type");
  // "multipart/form-data; boundary=b" is cut at the semicolon to "multipart/form-data". Without a
  // semicolon find gives npos and the whole value stays.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  TranscriptionForm form;
  try {
    form = read_transcription_form(media == "multipart/form-data", parts, name, takes_timestamps);
  } catch (const openai::ApiError& error) {
    send_api_error(response, error);
    return;
  }
  // The file's bytes are in the form; the rest of the parts go.
  std::vector<FormPart>().swap(parts);
  const OptionSettings options = worker::merge_options(served->defaults, form.options);
  auto job = std::make_shared<TranscriptionJob>();
  job->method = request.method;
  job->path = request.path;
  job->client_address = request.remote_addr;
  job->created = steady_seconds();
  job->sample_rate = form.sample_rate;
  // 8000 frames at 16000 Hz give 0.5 s. The test on the rate keeps a zero from being divided by.
  job->duration = form.sample_rate > 0 ? static_cast<double>(form.frames) / form.sample_rate : 0;
  job->with_segments = form.with_segments;
  std::vector<float> samples;
  try {
    if (form.chunking) {
      auto detection = find_detection_model(context.table, name, response);
      if (!detection) return;
      // Names the failing option as the client wrote it: a failure on speech_pad_ms gets the param
      // chunking_strategy[prefix_padding_ms]. An option without such a name keeps the param that
      // api_error_from_failure gave.
      const auto refuse_chunking = [&response](const Failure& failure) {
        openai::ApiError error = api_error_from_failure(failure);
        const std::string openai_name = openai_option_name(failure.option());
        if (!openai_name.empty()) error.param = "chunking_strategy[" + openai_name + "]";
        send_api_error(response, error);
      };
      OptionSettings detection_options;
      try {
        detection_options = worker::region_detection_options(*form.chunking, detection->defaults);
      } catch (const Failure& failure) {
        refuse_chunking(failure);
        return;
      }
      // Regions are found on the whole audio at once, so it is decoded now.
      samples = decode_form_audio(form.wave, form.wave_name);
      std::string().swap(form.wave);
      try {
        job->detection_request =
            worker::make_audio_request(detection->model(), samples.data(), samples.data() + samples.size(),
                                       form.sample_rate, detection_options);
      } catch (const Failure& failure) {
        refuse_chunking(failure);
        return;
      }
      job->detection_served = detection;
    }
    // Built for a region job too, though only a whole-file job keeps it: applying the options here
    // lets a failure be answered before a ticket is taken.
    worker::RequestPtr recognition = worker::new_request(served->model());
    worker::apply_options(recognition.get(), options);
    if (form.chunking) {
      // Moving the vector keeps its buffer in place, so the pointers given to make_audio_request
      // still point at the samples.
      job->samples = std::move(samples);
      job->options = options;
    } else {
      job->wave = std::move(form.wave);
      job->wave_name = form.wave_name;
      job->request = std::move(recognition);
    }
  } catch (const Failure& failure) {
    send_api_error(response, api_error_from_failure(failure));
    return;
  }
  job->served = place.served();
  job->place = std::move(place);
  // Taken on the handler's thread, so a job's place in the order does not depend on when its own
  // thread gets to run.
  const uint64_t ticket = served->queue().take_ticket();
  char label[96];
  std::snprintf(label, sizeof label, "%.2f s of audio at %d Hz", job->duration, job->sample_rate);
  // The lambda shares ownership of the job, which therefore outlives this handler if it returns
  // early. The label is copied out of the stack buffer for the same reason.
  start_job_thread(context, served->queue(), ticket,
                   [job, ticket, label = std::string(label)] { run_transcription_job(job, ticket, label); });
  // Calls settle_log_note on whichever return is taken below. It is declared before guard, so
  // guard is destroyed first and the lock is free by the time the destructor runs.
  struct Settle {
    TranscriptionJob& job;
    ~Settle() { settle_log_note(job); }
  } settle{*job};
  std::unique_lock guard(job->lock);
  if (!wait_on_job(*job, guard, context, request, response, [&] { return job->done; })) return;
  if (job->failure) {
    // Copied while the lock is held, so that the answer can be sent after unlocking.
    const openai::ApiError error = api_error_from_failure(*job->failure);
    guard.unlock();
    send_api_error(response, error);
    return;
  }
  if (job->work_result != 0) return;
  response.set_header("X-Speech-Stop", speech_stop_name(job->transcript.stop));
  if (form.response_format == "text") {
    response.set_content(job->transcript.text, "text/plain; charset=utf-8");
  } else if (form.response_format == "verbose_json") {
    response.set_content(verbose_transcription_json(job->transcript, job->duration, job->with_segments),
                         "application/json");
  } else {
    response.set_content("{\"text\":" + json_quote(job->transcript.text) + "}", "application/json");
  }
}

}  // namespace speech::server
