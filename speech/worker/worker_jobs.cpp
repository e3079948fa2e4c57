/*
 * Runs jobs against the speech engine and turns their results into JSON reply lines. A run
 * function claims its job with start_job, calls the engine, and hands the last line to finish_job.
 * Meanwhile the engine's callbacks write chunk and progress lines through a ReplyStream on the run
 * function's stack. Quick questions take another path: answer_now returns their line as a string
 * and touches no loop state.
 */
#include <chrono>
#include <cmath>

#include "speech/core/wave.h"
#include "speech/worker/base64.h"
#include "speech/worker/handles.h"
#include "speech/worker/text_synthesis.h"
#include "speech/worker/transcript.h"
#include "speech/worker/worker.h"

namespace speech::worker {
namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the engine's callbacks of one job write through.
struct ReplyStream {
  // Both references are borrowed, so the writer and the job's id must outlive the stream and the
  // id must stay unchanged while the engine runs.
  ReplyStream(LineWriter& w, const std::string& i) : writer(w), id(i) {}
  LineWriter& writer;
  const std::string& id;
  // Counting from the job's start means the first progress line comes after a full second of
  // silence at the earliest.
  int64_t last_line_ns = now_ns();
  uint32_t next_chunk = 0;
  uint64_t samples = 0;
};

int32_t chunk_line(const float* samples, size_t count, void* user) {
  auto& s = *static_cast<ReplyStream*>(user);
  std::string pcm;
  append_pcm16(pcm, samples, count);
  // Base64 has no character that JSON must escape, so the text goes between quotes without
  // json_quote.
  const std::string text = encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  s.writer.write_line("{\"type\":\"chunk\",\"id\":" + json_quote(s.id) + ",\"seq\":" + std::to_string(s.next_chunk) +
                      ",\"pcm\":\"" + text + "\"}");
  ++s.next_chunk;
  s.samples += count;
  s.last_line_ns = now_ns();
  return 0;
}

int32_t progress_line(double fraction, void* user) {
  auto& s = *static_cast<ReplyStream*>(user);
  const int64_t now = now_ns();
  // Chunk lines reset this clock too, so progress is reported only after a second without any
  // line: with a chunk at 0.0 s, a call at 0.6 s writes nothing and one at 1.1 s writes.
  if (now - s.last_line_ns >= 1'000'000'000) {
    s.writer.write_line("{\"type\":\"progress\",\"id\":" + json_quote(s.id) + ",\"done\":" + json_number(fraction) + "}");
    s.last_line_ns = now;
  }
  return 0;
}

std::string cancelled_line(const std::string& id) { return "{\"type\":\"cancelled\",\"id\":" + json_quote(id) + "}"; }

// Rethrows the stored exception to find its type. The Failure clause comes first so that its code
// and option survive; anything else becomes "internal" with no option.
Failure failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    return f;
  } catch (const std::exception& x) {
    return Failure("internal", "", x.what());
  } catch (...) {
    return Failure("internal", "", "");
  }
}

std::string error_line(const std::string& id, const std::exception_ptr& e) {
  const Failure f = failure_of(e);
  const std::string message = *f.what() != '\0' ? f.what() : "Unknown exception";
  return "{\"type\":\"error\",\"id\":" + json_quote(id) + ",\"error\":" + error_json(f.code(), f.option(), message) + "}";
}

}  // namespace

std::string answer_now(speech_model* model, const speech_model_info* info, const std::string& defaults_json,
                       const Job& job) {
  try {
    if (job.kind == job_info) {
      const InfoPtr fresh = model_info(model);
      return "{\"type\":\"end\",\"id\":" + json_quote(job.id) + ",\"defaults\":" + defaults_json +
             ",\"model\":" + speech_model_info_json(fresh.get()) + "}";
    }
    size_t tokens = 0;
    check_status(speech_count_tokens(info, job.text.c_str(), &tokens));
    return "{\"type\":\"end\",\"id\":" + json_quote(job.id) + ",\"tokens\":" + std::to_string(tokens) + "}";
  } catch (...) {
    return error_line(job.id, std::current_exception());
  }
}

void run_synthesis(WorkerLoop& loop, speech_model* model, Job& job) {
  Cancellation cancellation;
  // False means the job was cancelled while it waited; on_cancel has already written its answer,
  // so nothing more may be written here.
  if (!loop.start_job(job, &cancellation)) return;
  ReplyStream stream(loop.writer(), job.id);
  std::string last;
  try {
    const auto outcome = synthesize_text(model, job.text, job.options, true, chunk_line, progress_line, &stream, cancellation);
    if (outcome) {
      last = "{\"type\":\"end\",\"id\":" + json_quote(job.id) + ",\"seed\":" + std::to_string(outcome->seed) +
             ",\"samples\":" + std::to_string(stream.samples) + ",\"stop\":\"" + speech_stop_name(outcome->stop) + "\"}";
    } else {
      last = cancelled_line(job.id);
    }
  } catch (...) {
    last = error_line(job.id, std::current_exception());
  }
  // Erases the entry that points at the local cancellation, so this must run before that object
  // leaves scope.
  loop.finish_job(job, last);
}

void run_transcription(WorkerLoop& loop, speech_model* model, const speech_model_info* info, Job& job) {
  // A failure here leaves the job loop and ends the worker.
  const RequestPtr request = new_request(model);
  Cancellation cancellation;
  if (!loop.start_job(job, &cancellation)) return;
  ReplyStream stream(loop.writer(), job.id);
  std::string last;
  try {
    std::vector<float> audio(job.samples.size());
    // Maps 16-bit samples into -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives 0.5.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(job.samples[i]) / 32768.0f;
    // Swapping with an empty vector gives the memory back, which clear() need not do. At the
    // default limit of 86,400,000 samples that is about 173 MB not held during recognition.
    std::vector<int16_t>().swap(job.samples);
    check_status(speech_request_set_audio(request.get(), audio.data(), audio.size(), static_cast<int32_t>(job.sample_rate)));
    apply_options(request.get(), job.options);
    check_status(speech_request_set_progress(request.get(), progress_line, &stream));
    const int32_t status = run_under(cancellation, request.get(), [&] { return speech_transcribe(request.get()); });
    check_status(status);
    if (status == SPEECH_CANCELLED) {
      last = cancelled_line(job.id);
    } else {
      const bool timestamps = timestamps_on(info, job.options);
      // The transcript's text follows the id directly, so transcript_json has to supply its own
      // leading comma.
      last = "{\"type\":\"end\",\"id\":" + json_quote(job.id) +
             transcript_json(transcript_of(speech_request_result(request.get()), timestamps), timestamps) + "}";
    }
  } catch (...) {
    last = error_line(job.id, std::current_exception());
  }
  loop.finish_job(job, last);
}

void run_add_voice(WorkerLoop& loop, speech_model* model, Job& job) {
  // With no cancellation object, a cancel that arrives once this job runs has no effect.
  if (!loop.start_job(job, nullptr)) return;
  const int32_t status = speech_voice_add(model, job.voice_name.c_str(), job.voice_path.c_str());
  std::string last = "{\"type\":\"end\",\"id\":" + json_quote(job.id) + "}";
  if (status < 0) last = error_line(job.id, std::make_exception_ptr(failure_from_status(status)));
  loop.finish_job(job, last);
}

}  // namespace speech::worker
