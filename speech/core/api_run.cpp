// Running requests on their model's engine, and detection streams.
#include <cmath>
#include <cstring>

#include "speech/core/api_error.h"
#include "speech/core/api_records.h"
#include "speech/core/json_text.h"
#include "speech/core/wave.h"

using speech::ApiError;
using speech::guarded;
using speech::throw_null;

namespace speech {
namespace {

// Runs synthesis, transcription or whole-recording detection for a request on its model's engine,
// and feeds detection streams one piece of audio at a time. A run passes through prepare_run,
// which checks the request and resolves its options, then through run_locked, which calls the
// engine under the model's run lock and files the result on the request; RequestRun carries
// callbacks and cancellation into the engine. A stream goes through create, push and finish, with
// its audio converted to the model's rate on the way, and its regions can be read between pushes.
// Runs and stream steps share the model's run lock, so they take turns on the engine.
class RequestRun final : public Run {
 public:
  // Keeps a reference to the request, so the run has to end before the request is freed.
  RequestRun(speech_request& request, speech_audio_callback on_audio, void* user)
      : request_(request), on_audio_(on_audio), user_(user) {}

  // Two sources stop a run: a callback that returned non-zero, remembered in stopped_, and the
  // request's own cancel flag, which is loaded afresh at each call so that a cancel made during
  // the run is noticed.
  bool cancelled() override { return stopped_ || request_.cancel.load(); }

  // Gives a piece of speech to the caller; false tells the engine to stop. After a cancel no
  // further samples reach the callback.
  bool audio(const float* samples, size_t count) override {
    if (cancelled()) return false;
    for (size_t i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, samples + i, sizeof bits);
      // A float32 whose exponent bits are all ones is an infinity or a NaN: infinity is 0x7F800000
      // and matches, while 1.0 is 0x3F800000 and passes. The bit test also holds where the
      // compiler is allowed to assume finite math.
      if ((bits & 0x7F800000u) == 0x7F800000u) {
        // Thrown before this piece sets started_. If it is the first piece, run_locked leaves the
        // request runnable, so the caller can lower the scales and run it again; after earlier
        // audio the request is used up.
        throw ApiError(SPEECH_OUT_OF_RANGE,
                       "the speech came out as numbers that are not finite, which the model's float32 cannot hold: "
                       "the request's scales or settings are larger than the model computes with; give smaller ones");
      }
    }
    started_ = true;
    if (on_audio_ && on_audio_(samples, count, user_) != 0) stopped_ = true;
    return !cancelled();
  }

  // Counts as a start even when the caller set no progress callback, so a refusal after the first
  // report uses up the request just as one after audio does.
  bool progress(double fraction) override {
    if (cancelled()) return false;
    started_ = true;
    if (request_.progress && request_.progress(fraction, request_.progress_user) != 0) stopped_ = true;
    return !cancelled();
  }

  bool started() const { return started_; }

 private:
  speech_request& request_;
  speech_audio_callback on_audio_;
  void* user_;
  // Set by a non-zero return from a callback and not cleared again; a RequestRun serves one run.
  bool stopped_ = false;
  // Tells run_locked whether the caller may already have seen output, which decides if a refused
  // request can run again.
  bool started_ = false;
};

// The null check comes first because the rest reads through the request. The task is checked
// before the input, so a request on the wrong kind of model is told which function to use rather
// than that its text or audio is absent.
OptionValues prepare_run(speech_request* request, int32_t task) {
  if (!request) throw_null("request");
  const FileInfo& info = *request->model->info;
  if (info.family.task != task) {
    throw ApiError(SPEECH_UNSUPPORTED, info.general.name + " is a model of speech " + task_name(info.family.task) +
                                           "; use " + task_hint(info.family.task));
  }
  // has_run is set by run_locked, which leaves it false after a correctable refusal, so such a
  // request gets past this check again.
  if (request->has_run) throw ApiError(SPEECH_INVALID_ARGUMENT, "the request has run; make a new one for the next");
  if (task == task_synthesis) {
    if (!request->has_text) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the request has no text; set it with speech_request_set_text()", "text");
    }
  } else if (!request->has_audio()) {
    throw ApiError(SPEECH_INVALID_ARGUMENT, "the request has no audio; set it with speech_request_set_audio()", "audio");
  }
  return resolve_options(*request);
}

// A token's text runs a few bytes; a text of more than this many bytes a token the model takes is
// refused as too long before the engine tokenises it whole, which costs seconds a few megabytes.
constexpr uint64_t text_bytes_per_token = 16;

void refuse_text_past_its_tokens(const speech_request& request) {
  const uint64_t tokens = request.model->info->description.max_text_tokens;
  // A max_text_tokens of 0 means no limit is applied here. With 512 tokens the bound is 512 * 16 =
  // 8192 bytes: 8192 pass and 8193 are refused. The size counts bytes, not characters.
  if (tokens == 0 || request.text.size() <= tokens * text_bytes_per_token) return;
  throw ApiError(SPEECH_OUT_OF_RANGE,
                 "the text is " + std::to_string(request.text.size()) + " bytes, more than the " +
                     std::to_string(tokens * text_bytes_per_token) + " (" + std::to_string(text_bytes_per_token) +
                     " a token) the model's " + std::to_string(tokens) + " tokens take; shorten it",
                 "text");
}

// Under the run lock: runs the engine call, files the result, and decides has_run when the call
// fails (a refusal before any audio or progress leaves the request runnable).
template <typename Call>
int32_t run_locked(speech_request& request, RequestRun& run, std::unique_ptr<speech_result> result, Call&& call) {
  // The same mutex guards detection_step and the start of a stream. rest is declared after hold
  // and so is destroyed before it, which means its work is done while the lock is still held.
  std::lock_guard<std::mutex> hold(request.model->run_lock);
  RestThreadsAfter rest{*request.model.get()};
  try {
    // A request cancelled while it waited for the lock skips the engine and still gets a result,
    // marked as cancelled below.
    if (!run.cancelled()) call(*result);
  } catch (const Error& e) {
    // Invalid arguments and values out of range are faults the caller can correct. If nothing had
    // started, has_run stays false and the request can be changed and run again; otherwise a
    // second run would repeat output already given.
    const bool correctable = e.code() == ErrorCode::invalid_argument || e.code() == ErrorCode::out_of_range;
    request.has_run = correctable ? run.started() : true;
    throw;
  } catch (const ApiError& e) {
    // The same rule for errors raised on this side of the engine, such as the one
    // RequestRun::audio throws for samples that are not finite.
    const bool correctable = e.status() == SPEECH_INVALID_ARGUMENT || e.status() == SPEECH_OUT_OF_RANGE;
    request.has_run = correctable ? run.started() : true;
    throw;
  } catch (...) {
    // Any other exception uses up the request, whether or not output had started.
    request.has_run = true;
    throw;
  }
  request.has_run = true;
  // Cancellation overrides the stop reason the engine returned.
  if (run.cancelled()) result->stop = SPEECH_STOP_CANCELLED;
  // Read before the move below, which leaves result null.
  const bool was_cancelled = result->stop == SPEECH_STOP_CANCELLED;
  request.result = std::move(result);
  // A cancelled run also has its result filed on the request, so the status and the result's stop
  // reason agree.
  return was_cancelled ? SPEECH_CANCELLED : SPEECH_OK;
}

// Fills the audio callback's place for tasks that take audio instead of making it; 0 means go on.
int32_t always_go_on(const float*, size_t, void*) { return 0; }

int32_t run_audio_request(speech_request* request, int32_t task) {
  return guarded([&] {
    OptionValues options = prepare_run(request, task);
    auto result = std::make_unique<speech_result>();
    result->kind = task;
    RequestRun run(*request, always_go_on, nullptr);
    return run_locked(*request, run, std::move(result), [&](speech_result& r) {
      const int32_t rate = request->model->info->sample_rate;
      // The request keeps its audio for a run again after a refusal; the engine reads it there,
      // or its resampling, rather than a copy: a long recording would be held twice over.
      std::vector<float> made;
      // Audio held as pcm16 is converted here even when its rate equals the model's, because the
      // engine takes floats. Float audio is resampled only when the rates differ.
      if (!request->pcm16.empty()) {
        made = resample_pcm16(request->pcm16.data(), request->pcm16.size(), request->sample_rate, rate);
      } else if (request->sample_rate != rate) {
        made = Resampler(request->sample_rate, rate, resampler_high).resample(request->audio);
      }
      // Both choices are lvalues of one type, so the reference binds without a copy. made is
      // declared outside the branches because audio may refer to it for the whole engine call.
      const std::vector<float>& audio = request->pcm16.empty() && request->sample_rate == rate ? request->audio : made;
      Engine& engine = *request->model->engine;
      if (task == task_recognition) {
        Transcription t = engine.transcribe(audio, options, run);
        // A cancelled transcription leaves the text, segments and tokens of the result as they
        // were created, so part of a transcript isn't taken for a whole one.
        if (!run.cancelled()) {
          r.text = std::move(t.text);
          r.segments = std::move(t.segments);
          r.tokens = std::move(t.tokens);
          r.stop = t.stop;
          r.languages = std::move(t.languages);
        }
      } else {
        std::vector<TimedText> regions = engine.detect(audio, options, run);
        if (!run.cancelled()) r.segments = std::move(regions);
      }
    });
  });
}

}  // namespace
}  // namespace speech

extern "C" {

int32_t speech_synthesize(speech_request* request, speech_audio_callback on_audio, void* user) {
  return guarded([&] {
    if (!on_audio) throw ApiError(SPEECH_INVALID_ARGUMENT, "on_audio is NULL; give a callback that takes the audio");
    speech::OptionValues options = speech::prepare_run(request, speech::task_synthesis);
    // Has to follow prepare_run, which makes sure the request exists and has a text.
    speech::refuse_text_past_its_tokens(*request);
    auto result = std::make_unique<speech_result>();
    result->kind = speech::task_synthesis;
    // Records the seed from the resolved options, so the caller can read back which one the run
    // was given.
    if (options.has(speech::option_seed)) result->seed = std::get<int64_t>(options.value(speech::option_seed));
    speech::RequestRun run(*request, on_audio, user);
    return speech::run_locked(*request, run, std::move(result), [&](speech_result& r) {
      r.stop = request->model->engine->synthesize(request->text, options, run);
    });
  });
}

int32_t speech_transcribe(speech_request* request) {
  return speech::run_audio_request(request, speech::task_recognition);
}

int32_t speech_detect(speech_request* request) { return speech::run_audio_request(request, speech::task_detection); }

// The output is zeroed before any check, so a failed call leaves 0 there. The limit is asked for
// with the request's resolved options; neither audio nor an unused request is needed.
int32_t speech_request_max_audio(const speech_request* request, uint64_t* samples) {
  if (samples) *samples = 0;
  return guarded([&] {
    if (!request) throw_null("request");
    if (!samples) throw_null("samples");
    const speech::FileInfo& info = *request->model->info;
    if (info.family.task != speech::task_recognition) {
      throw ApiError(SPEECH_UNSUPPORTED, info.general.name + " is a model of speech " +
                                             speech::task_name(info.family.task) + " and transcribes no audio; use " +
                                             speech::task_hint(info.family.task));
    }
    *samples = request->model->engine->max_audio_samples(speech::resolve_options(*request));
  });
}

// Clears the output first, so the caller holds null after any failure. On success the caller owns
// the stream and gives it to speech_detection_free.
int32_t speech_detection_create(speech_request* request, int32_t sample_rate, speech_detection** detection) {
  if (detection) *detection = nullptr;
  return guarded([&] {
    if (!request) throw_null("request");
    if (!detection) throw_null("detection");
    const speech::FileInfo& info = *request->model->info;
    if (info.family.task != speech::task_detection) {
      throw ApiError(SPEECH_UNSUPPORTED, info.general.name + " is a model of speech " +
                                             speech::task_name(info.family.task) + " and detects no speech; use " +
                                             speech::task_hint(info.family.task));
    }
    if (request->has_audio()) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "the request has audio, which a detection of audio given a piece at a time leaves unused; give "
                     "the audio to speech_detection_push(), or run speech_detect() on the request",
                     "audio");
    }
    speech::OptionValues options = speech::resolve_options(*request);
    std::unique_ptr<speech_detection> made;
    // A rate the constructor refuses arrives as std::invalid_argument and is turned into a status
    // that names the audio parameter.
    try {
      made = std::make_unique<speech_detection>(request->model.get(), sample_rate, info.sample_rate);
    } catch (const std::invalid_argument& e) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, e.what(), "audio");
    }
    // Each piece of audio at a few hertz would be resampled into thousands of times its size.
    if (sample_rate < speech::least_audio_rate) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, speech::audio_shape_refusal(sample_rate, 0), "audio");
    }
    {
      // hold is declared after made, so if starting the stream throws, the mutex is unlocked
      // before the unfinished detection and its hold on the model are destroyed.
      std::lock_guard<std::mutex> hold(made->model->run_lock);
      speech::RestThreadsAfter rest{*made->model.get()};
      made->stream = made->model->engine->start_detection(options);
    }
    if (!made->stream) throw std::logic_error("a detection engine gave no stream");
    *detection = made.release();
  });
}

}  // extern "C"

namespace {

// failed and ended are separate so that the caller learns which of the two closed the stream. A
// finish that throws sets failed and leaves ended false.
void check_open(const speech_detection& d) {
  if (d.failed) {
    throw ApiError(SPEECH_INVALID_ARGUMENT,
                   "the detection failed in an earlier call and takes no more audio; free it and start a new one");
  }
  if (d.ended) throw ApiError(SPEECH_INVALID_ARGUMENT, "the detection has ended; start a new one for more audio");
}

// Runs one push or finish under the model's lock. Any exception marks the stream failed for good,
// since the converter or the engine's stream may already have taken part of the piece and a retry
// would feed it twice. Clearing the buffer keeps samples of an earlier step from being passed on
// again.
template <typename Step>
void detection_step(speech_detection& d, Step&& step) {
  std::lock_guard<std::mutex> hold(d.model->run_lock);
  speech::RestThreadsAfter rest{*d.model.get()};
  try {
    d.buffer.clear();
    step();
  } catch (...) {
    d.failed = true;
    throw;
  }
}

}  // namespace

extern "C" {

int32_t speech_detection_push(speech_detection* detection, const float* samples, size_t count) {
  return guarded([&] {
    if (!detection) throw_null("detection");
    // Null samples are allowed with a count of 0. The argument checks stand outside
    // detection_step, so a refused pointer doesn't fail the stream.
    if (!samples && count > 0) throw_null("samples", "audio");
    check_open(*detection);
    detection_step(*detection, [&] {
      if (count > 0) detection->converter.push(samples, count, detection->buffer);
      detection->stream->push(detection->buffer.data(), detection->buffer.size());
    });
  });
}

int32_t speech_detection_finish(speech_detection* detection) {
  return guarded([&] {
    if (!detection) throw_null("detection");
    check_open(*detection);
    detection_step(*detection, [&] {
      // The order matters: the converter first gives up the samples it still holds, these go to
      // the stream, and then the stream is finished. Finishing the stream earlier would cut off
      // the end of the audio.
      detection->converter.finish(detection->buffer);
      detection->stream->push(detection->buffer.data(), detection->buffer.size());
      detection->stream->finish();
    });
    // Reached only when the step succeeded.
    detection->ended = true;
  });
}

size_t speech_detection_region_count(const speech_detection* detection) {
  return detection ? detection->stream->regions().size() : 0;
}

// Indexes run from 0 to the count less one. Either output may be null when the caller wants just
// the other.
int32_t speech_detection_region(const speech_detection* detection, size_t index, double* start, double* end) {
  return guarded([&] {
    if (!detection) throw_null("detection");
    const auto& regions = detection->stream->regions();
    if (index >= regions.size()) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "there is no region " + std::to_string(index) +
                                                  "; the detection has given " + std::to_string(regions.size()));
    }
    if (start) *start = regions[index].start;
    if (end) *end = regions[index].end;
  });
}

// Returns 1 when a region is open, and 0 for a null detection, no open region or an error, so
// these can't be told apart by the return value. On 0 the outputs are left untouched.
int32_t speech_detection_open_region(const speech_detection* detection, double* start, int32_t* confirmed) {
  if (!detection) return 0;
  std::optional<speech::RegionStart> open;
  if (guarded([&] { open = detection->stream->open_region(); }) != 0 || !open) return 0;
  if (start) *start = open->start;
  if (confirmed) *confirmed = open->confirmed ? 1 : 0;
  return 1;
}

void speech_detection_free(speech_detection* detection) { delete detection; }

}  // extern "C"
