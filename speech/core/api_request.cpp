// Requests, their checked options, and their results.
#include <cmath>
#include <cstdio>
#include <random>

#include "speech/core/api_error.h"
#include "speech/core/api_records.h"
#include "speech/core/conventions.h"
#include "speech/core/json_text.h"
#include "speech/core/wave.h"

using speech::ApiError;
using speech::guarded;
using speech::throw_null;

namespace speech {

// Each phrase is worded to follow "use " in a refusal, as in "use speech_transcribe() to recognize
// speech with it". An unknown number throws std::logic_error rather than ApiError, since no
// caller's argument is being judged here.
std::string task_hint(int32_t task) {
  switch (task) {
    case 0: return "speech_synthesize() to speak with it";
    case 1: return "speech_transcribe() to recognize speech with it";
    case 2: return "speech_detect() to find where someone speaks";
    default: throw std::logic_error("a task the library does not know");
  }
}

namespace {

// The phrases carry their article so that they fit after both "takes" and "not" in the wrong-type
// message of check_option_value.
std::string value_type_name(int32_t type) {
  switch (type) {
    case 0: return "a string";
    case 1: return "an integer";
    case 2: return "a number";
    case 3: return "a boolean";
    default: return "";
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

std::string format_g(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Integers avoid %g, which keeps six significant digits and would print 9007199254740991 as
// 9.0072e+15. With %.0f the digits stay whole, and any int64_t fits the buffer.
std::string format_option_number(double v, int32_t type) {
  if (type == SPEECH_OPTION_INT) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", std::trunc(v));
    return text;
  }
  return format_g(v);
}

// Tells whether a value asks nothing special of a model, so that one without the option can still
// accept it: speed 1, timestamps off, language auto. The std::get calls need the value to hold the
// option's own type, which check_option_value has settled before it asks.
bool is_neutral(int32_t id, const OptionValue& value) {
  switch (id) {
    case option_language: return is_auto(std::get<std::string>(value));
    case option_speed:
    case option_duration_scale: return std::get<double>(value) == 1.0;
    case option_timestamps: return !std::get<bool>(value);
    case option_prompt:
    case option_instructions: return std::get<std::string>(value).empty();
    default: return false;
  }
}

// Shared by the setters of text, audio and options, which are closed once has_run is set. Being
// noreturn, it ends the caller's path like a throw written in place.
[[noreturn]] void has_run_refusal() {
  throw ApiError(SPEECH_INVALID_ARGUMENT, "the request has run; make a new one for the next");
}

// Returns when the model accepts the value and throws ApiError otherwise. The checks go from
// general to particular: known id, type, finite number, option offered by the model, range, then
// voice, choices, prompt and language. Later steps rely on earlier ones, so their order matters.
void check_option_value(const speech_request& request, int32_t id, int32_t type, const OptionValue& value) {
  const char* known = option_name(id);
  if (!known) {
    // Ids count from 0, so with 47 options the id 47 is the first unknown one. There is no name to
    // pass as the error's parameter yet.
    throw ApiError(SPEECH_INVALID_ARGUMENT, "the option " + std::to_string(id) + " is not one Vosquet knows; it knows " +
                                                std::to_string(option_vocabulary_size) + " options, from 0");
  }
  const std::string name = known;
  const int32_t table_type = option_type(id);
  // The types must match exactly, without conversion: the integer 2 for speed is refused. The
  // std::get calls below depend on this, as they throw on a variant that holds another type.
  if (table_type != type) {
    throw ApiError(SPEECH_INVALID_ARGUMENT,
                   "the option " + name + " takes " + value_type_name(table_type) + ", not " + value_type_name(type) +
                       "; set it with its own setter",
                   name);
  }
  // This must come before the range check, which skips infinite bounds: a NaN or an infinity could
  // pass there when the model sets no limit on that side.
  if (type == SPEECH_OPTION_FLOAT && !std::isfinite(std::get<double>(value))) {
    throw ApiError(SPEECH_INVALID_ARGUMENT, "the option " + name + " is not a finite number", name);
  }
  const FileInfo& info = *request.model->info;
  const std::string& model = info.general.name;
  const OptionDescription* d = find_option_description(info, id);
  if (!d) {
    // Accepted but not kept: set_option stores a value only if the model describes the option.
    if (is_neutral(id, value)) return;
    if (const RefusedChoice* refused = find_refused_choice(info, id, "")) {
      throw ApiError(SPEECH_UNSUPPORTED, refused->message, name);
    }
    // These are the two numeric options is_neutral accepts at 1, so the message must say that this
    // one value would have passed.
    const bool at_one = id == option_speed || id == option_duration_scale;
    throw ApiError(SPEECH_UNSUPPORTED,
                   model + " does not take the option " + name + (at_one ? " but at 1" : "") + "; leave it out", name);
  }
  if (type == SPEECH_OPTION_INT || type == SPEECH_OPTION_FLOAT) {
    // Both number types share one comparison in double. Integers beyond 2^53 may round, but with a
    // maximum of 2^53 - 1 a larger integer still compares as above it.
    const double v = type == SPEECH_OPTION_INT ? static_cast<double>(std::get<int64_t>(value)) : std::get<double>(value);
    // An exclusive minimum of 0 refuses 0 itself, while an inclusive minimum of 1 takes 1.
    const bool below = d->exclusive_minimum ? !(v > d->minimum) : !(v >= d->minimum);
    // An infinite bound stands for no bound: it is neither tested nor named in the message.
    const bool low_bound = std::isfinite(d->minimum);
    const bool high_bound = std::isfinite(d->maximum);
    if ((low_bound && below) || (high_bound && v > d->maximum)) {
      std::string bounds;
      // The pieces join as "from 1 to 10", "above 0" or "up to 10". At least one bound is finite
      // here, so the text is not empty.
      if (low_bound) bounds = (d->exclusive_minimum ? "above " : "from ") + format_option_number(d->minimum, type);
      if (high_bound) bounds += (bounds.empty() ? "up to " : " to ") + format_option_number(d->maximum, type);
      throw ApiError(SPEECH_OUT_OF_RANGE,
                     "the option " + name + " is " + format_option_number(v, type) + "; " + model + " takes it " + bounds,
                     name);
    }
  }
  // Voices are asked of the loaded model, not only of its description, because voices can be added
  // to it. For an unknown one, a refusal written for that name wins over the general list of
  // names.
  if (id == option_voice) {
    const std::string& voice = std::get<std::string>(value);
    if (!has_voice(*request.model.get(), voice)) {
      if (const RefusedChoice* refused = find_refused_choice(info, id, voice)) {
        throw ApiError(SPEECH_OUT_OF_RANGE, refused->message, name);
      }
      std::vector<std::string> names;
      for (const VoiceInfo& v : info.description.voices) names.push_back(v.name);
      for (const VoiceInfo& v : added_voices(*request.model.get())) names.push_back(v.name);
      const std::string hint = names.empty() ? "add one with speech_voice_add()" : "its voices are " + join_names(names);
      throw ApiError(SPEECH_OUT_OF_RANGE, model + " has no voice named \"" + voice + "\"; " + hint, name);
    }
  }
  // Choices are compared as strings, exactly and with case. An option described with choices must
  // therefore be a string option, or std::get would throw.
  if (!d->choices.empty()) {
    const std::string& text = std::get<std::string>(value);
    bool found = false;
    for (const std::string& c : d->choices) found = found || c == text;
    if (!found) {
      throw ApiError(SPEECH_OUT_OF_RANGE,
                     "the option " + name + " is \"" + text + "\"; " + model + " takes one of " + join_names(d->choices),
                     name);
    }
  }
  // The model may bring its own check of the prompt; an empty answer from it means the prompt is
  // taken.
  if (id == option_prompt && info.description.prompt_refusal) {
    const std::string refusal = info.description.prompt_refusal(std::get<std::string>(value));
    if (!refusal.empty()) throw ApiError(SPEECH_OUT_OF_RANGE, refusal, name);
  }
  if (id == option_language) {
    const std::string& text = std::get<std::string>(value);
    if (is_auto(text)) return;
    for (const std::string& language : info.languages) {
      // A region or script may follow a listed language: with "en" listed, "EN-gb" passes and
      // "english" does not.
      if (starts_with_ignoring_case(text, language)) return;
    }
    const char* verb = info.family.task == task_synthesis ? " speaks " : " recognizes ";
    throw ApiError(SPEECH_OUT_OF_RANGE,
                   model + verb + join_names(info.languages) + ", not \"" + text +
                       "\"; give one of them, a region or script of one, or auto",
                   name);
  }
}

// The one path behind the four typed setters. The null check precedes any use of the request, and
// a refused value throws before the map is touched, so the value set earlier stays.
int32_t set_option(speech_request* request, int32_t id, int32_t type, OptionValue value) {
  return guarded([&] {
    if (!request) throw_null("request");
    if (request->has_run) has_run_refusal();
    check_option_value(*request, id, type, value);
    // A neutral value for an option the model does not describe succeeds but is dropped here, so
    // the map holds only described options. Setting an option again replaces its value.
    if (find_option_description(*request->model->info, id)) request->options[id] = std::move(value);
  });
}

}  // namespace

// Settles the value of each option the model describes: the caller's first, then the default, then
// a drawn seed. A missing required option throws, and an option with none of these stays absent
// from the result.
OptionValues resolve_options(const speech_request& request) {
  const FileInfo& info = *request.model->info;
  OptionValues values;
  for (const OptionDescription& d : info.description.options) {
    auto given = request.options.find(d.id);
    if (given != request.options.end()) {
      values.values[d.id] = given->second;
      // Recorded apart from the value, because a caller's value equal to the default could not be
      // told from the default afterwards.
      values.set_by_caller.insert(d.id);
    } else if (d.required) {
      const std::string name = option_name(d.id);
      throw ApiError(SPEECH_INVALID_ARGUMENT, info.general.name + " needs the option " + name + "; set it", name);
    } else if (d.default_value) {
      values.values[d.id] = *d.default_value;
    } else if (d.id == option_seed) {
      std::random_device source;
      // The draws are widened to 64 bits before the shift by 32, which a 32-bit type could not
      // take.
      const uint64_t a = source();
      const uint64_t b2 = source();
      // The mask keeps 53 bits, 21 from the first draw and 32 from the second. The seed thus lies
      // from 0 to 9007199254740991, is never negative, and is exact as a double.
      const int64_t seed = static_cast<int64_t>(((a << 32) | (b2 & 0xFFFFFFFFu)) & ((uint64_t{1} << 53) - 1));
      values.values[d.id] = seed;
    }
  }
  return values;
}

}  // namespace speech

extern "C" {

int32_t speech_request_create(speech_model* model, speech_request** request) {
  // Cleared before anything can fail, so a failed call leaves the caller with NULL instead of an
  // old pointer.
  if (request) *request = nullptr;
  return guarded([&] {
    if (!model) throw_null("model");
    if (!request) throw_null("request");
    *request = new speech_request(model);
  });
}

// Deleting NULL does nothing. Results and texts obtained from the request must not be used after
// this call.
void speech_request_free(speech_request* request) { delete request; }

int32_t speech_request_set_text(speech_request* request, const char* text) {
  return guarded([&] {
    if (!request) throw_null("request");
    const speech::FileInfo& info = *request->model->info;
    // The task is checked before the text, so a recognition model given NULL reports that it wants
    // audio, not that the text is missing.
    if (info.family.task != speech::task_synthesis) {
      throw ApiError(SPEECH_UNSUPPORTED,
                     info.general.name + " is a model of speech " + speech::task_name(info.family.task) +
                         " and takes no text; give it audio",
                     "text");
    }
    if (!text) throw_null("text", "text");
    if (!*text) throw ApiError(SPEECH_INVALID_ARGUMENT, "the text is empty; give a text to speak", "text");
    if (request->has_run) speech::has_run_refusal();
    request->text = text;
    request->has_text = true;
  });
}

namespace {

// The checks both ways of giving audio make before taking it.
void check_audio(speech_request* request, const void* samples, size_t count, int32_t sample_rate) {
  if (!request) throw_null("request");
  const speech::FileInfo& info = *request->model->info;
  if (info.family.task == speech::task_synthesis) {
    throw ApiError(SPEECH_UNSUPPORTED, info.general.name + " speaks text and takes no audio; give it a text", "audio");
  }
  // The count comes before the pointer: NULL with 0 samples is reported as empty audio, NULL with
  // 3 samples as a NULL pointer.
  if (count == 0) throw ApiError(SPEECH_INVALID_ARGUMENT, "the audio has no samples; give at least one", "audio");
  if (!samples) throw_null("samples", "audio");
  if (request->has_run) speech::has_run_refusal();
  try {
    // Built only for its constructor's check of the two rates; the object is dropped at once. Its
    // std::invalid_argument becomes an error about the audio.
    speech::Resampler check(sample_rate, info.sample_rate, speech::resampler_high);
  } catch (const std::invalid_argument& e) {
    throw ApiError(SPEECH_INVALID_ARGUMENT, e.what(), "audio");
  }
  // Judges by rate and count alone, before the callers copy anything from the buffer.
  if (const std::string refusal = speech::audio_shape_refusal(sample_rate, count); !refusal.empty()) {
    throw ApiError(SPEECH_INVALID_ARGUMENT, refusal, "audio");
  }
}

}  // namespace

int32_t speech_request_set_audio(speech_request* request, const float* samples, size_t count, int32_t sample_rate) {
  return guarded([&] {
    check_audio(request, samples, count, sample_rate);
    // Swapping with an empty vector gives the memory back, which clear() need not do. It also
    // leaves just one of the two sample formats filled.
    std::vector<int16_t>().swap(request->pcm16);
    // The samples are copied, so the caller may release its buffer after the call.
    request->audio.assign(samples, samples + count);
    request->sample_rate = sample_rate;
  });
}

int32_t speech_request_set_audio_pcm16(speech_request* request, const int16_t* samples, size_t count,
                                       int32_t sample_rate) {
  return guarded([&] {
    check_audio(request, samples, count, sample_rate);
    std::vector<float>().swap(request->audio);
    // Samples stay 16-bit here, half the size of floats, and are not converted at this point.
    request->pcm16.assign(samples, samples + count);
    request->sample_rate = sample_rate;
  });
}

int32_t speech_request_set_string(speech_request* request, int32_t option, const char* value) {
  // A NULL value is reported before the request is looked at, so it wins even when the request is
  // NULL too. The message names the option if its id has a name.
  if (!value) {
    return guarded([&] {
      const char* name = speech_option_name(option);
      if (name) throw ApiError(SPEECH_INVALID_ARGUMENT, "the value of " + std::string(name) + " is NULL", name);
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the value of the option is NULL");
    });
  }
  std::string copy;
  // Building the string can run out of memory, and no exception may cross the C interface, so the
  // copy is made inside guarded.
  const int32_t status = guarded([&] { copy = value; });
  if (status != 0) return status;
  return speech::set_option(request, option, SPEECH_OPTION_STRING, std::move(copy));
}

int32_t speech_request_set_int(speech_request* request, int32_t option, int64_t value) {
  return speech::set_option(request, option, SPEECH_OPTION_INT, value);
}

int32_t speech_request_set_float(speech_request* request, int32_t option, double value) {
  return speech::set_option(request, option, SPEECH_OPTION_FLOAT, value);
}

int32_t speech_request_set_bool(speech_request* request, int32_t option, int32_t value) {
  // The comparison yields a real bool, which is the type is_neutral reads; any nonzero number
  // counts as true.
  return speech::set_option(request, option, SPEECH_OPTION_BOOL, value != 0);
}

int32_t speech_request_set_progress(speech_request* request, speech_progress_callback progress, void* user) {
  return guarded([&] {
    // Unlike the other setters this one does not look at has_run, so it also succeeds after a run.
    if (!request) throw_null("request");
    request->progress = progress;
    request->progress_user = user;
  });
}

void speech_request_cancel(speech_request* request) {
  // An atomic write without a lock, so another thread can call this during a run. Nothing here
  // clears the flag, so a cancel given before the run still counts.
  if (request) request->cancel.exchange(true);
}

const speech_result* speech_request_result(const speech_request* request) {
  // The result belongs to the request. It is NULL before a run and stays NULL when the run fails,
  // but a cancelled run has one.
  return request ? request->result.get() : nullptr;
}

int32_t speech_result_stop(const speech_result* result) { return result ? result->stop : 0; }
// -1 cannot be mistaken for a drawn seed, since those start at 0.
int64_t speech_result_seed(const speech_result* result) { return result ? result->seed : -1; }
const char* speech_result_text(const speech_result* result) {
  // NULL marks a result that is not of recognition; a recognition that heard nothing gives an
  // empty string instead.
  return result && result->kind == speech::task_recognition ? result->text.c_str() : nullptr;
}
size_t speech_result_language_count(const speech_result* result) { return result ? result->languages.size() : 0; }
const char* speech_result_language(const speech_result* result, size_t index) {
  if (!result || index >= result->languages.size()) return nullptr;
  return result->languages[index].c_str();
}
size_t speech_result_segment_count(const speech_result* result) { return result ? result->segments.size() : 0; }
size_t speech_result_token_count(const speech_result* result) { return result ? result->tokens.size() : 0; }

}  // extern "C"

namespace {

// Serves segments and tokens alike, as both lists hold TimedText. The outputs are written only
// after the checks, so a failed call leaves them as they were.
int32_t timed_item(const speech_result* result, bool segments, size_t index, double* start, double* end,
                   const char** text) {
  return guarded([&] {
    if (!result) throw_null("result");
    const auto& list = segments ? result->segments : result->tokens;
    // An index equal to the size is already past the end: with two tokens, 0 and 1 are valid and 2
    // is refused.
    if (index >= list.size()) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, std::string("there is no ") + (segments ? "segment" : "token") + " " +
                                                  std::to_string(index) + "; the result has " +
                                                  std::to_string(list.size()));
    }
    const speech::TimedText& item = list[index];
    if (start) *start = item.start;
    if (end) *end = item.end;
    // Points into the result's own string, so it is valid only as long as the result. Each of the
    // three outputs may be NULL if not wanted.
    if (text) *text = item.text.c_str();
  });
}

}  // namespace

extern "C" {

int32_t speech_result_segment(const speech_result* result, size_t index, double* start, double* end, const char** text) {
  return timed_item(result, true, index, start, end, text);
}

int32_t speech_result_token(const speech_result* result, size_t index, double* start, double* end, const char** text) {
  return timed_item(result, false, index, start, end, text);
}

}  // extern "C"
