/*
 * Prepares what surrounds a model run and carries out recognition region by region. Before
 * loading, the command line is checked against the model file's information and the settings
 * become load parameters. For long audio, detection options are merged and checked, detection
 * yields regions in seconds, and each region becomes its own request whose transcript is shifted
 * back to its place in the whole recording. Refusals leave as exceptions, while cancellation comes
 * back as an empty optional, so callers have to tell the two apart.
 */
#include "speech/worker/front_end.h"

#include <cmath>
#include <cstdio>

#include "platform/speech/speech_files.h"
#include "speech/core/json_text.h"
#include "speech/worker/regions.h"

namespace speech::worker {

// An output of "-" names no file and is let through. The first input that matches is the one
// reported.
void refuse_writing_over(const std::string& option, const std::string& output, const std::vector<NamedInput>& inputs) {
  if (output == "-") return;
  for (const NamedInput& input : inputs) {
    if (tovami::platform::same_existing_file(output, input.path)) {
      throw UsageError(option + " " + output + " is " + input.what + " " + input.path +
                       ", which writing would destroy; give another file to write");
    }
  }
}

void require_options(const std::string& path, const ParsedCommand& command) {
  speech_model_info* raw = nullptr;
  check_status(speech_model_file_info(path.c_str(), &raw));
  // Owned from here on, so the Failure thrown below still frees the information.
  const InfoPtr info(raw);
  const size_t count = speech_model_info_option_count(info.get());
  for (size_t i = 0; i < count; ++i) {
    const int32_t id = speech_model_info_option(info.get(), i);
    bool given = false;
    for (const OptionSetting& v : command.options) given = given || v.id == id;
    // Only a positive answer counts as required; zero and negative ones are passed over.
    if (given || speech_model_info_option_required(info.get(), id) <= 0) continue;
    const std::string name = option_name(id);
    std::string message = std::string(speech_model_name(info.get())) + " needs --" + name;
    // A missing voice gets a message listing the choices, such as "M needs --voice NAME: one of
    // its voices (anna, bo) or one added with --add-voice NAME=FILE". Other options point to
    // `speech info`.
    if (name == "voice") {
      std::vector<std::string> voices;
      for (size_t v = 0; v < speech_model_info_voice_count(info.get()); ++v) {
        voices.emplace_back(speech_model_info_voice_name(info.get(), v));
      }
      // Voices added on this command line can be chosen too, so they join the list. For anna=a.wav
      // the name is anna; a text without = is kept whole, since find then gives npos.
      for (const std::string& v : command.values("--add-voice")) voices.push_back(v.substr(0, v.find('=')));
      message += " NAME: ";
      if (!voices.empty()) {
        message += "one of its voices (";
        for (size_t v = 0; v < voices.size(); ++v) message += (v > 0 ? ", " : "") + voices[v];
        message += ")";
      }
      if (speech_model_info_takes_voice_files(info.get()) > 0) {
        message += std::string(voices.empty() ? "" : " or ") + "one added with --add-voice NAME=FILE";
      }
    } else {
      // Prefers the MODEL argument as the user typed it, so that the suggested command can be
      // repeated; the path serves when there are no positionals.
      const std::string model = command.positionals.empty() ? path : command.positionals.front();
      message += "; `speech info " + model + "` says what it takes";
    }
    throw Failure("invalid_argument", name, message);
  }
}

std::string threads_note(const speech_model_info* info) {
  const JsonValue json = parse_json(speech_model_info_json(info));
  const JsonValue* threads = json.find("threads");
  // JSON numbers are kept as text, hence the comparison with "0" and "1" as strings. A missing
  // member, one that is not a number, and zero all give an empty note.
  if (threads == nullptr || threads->kind != JsonValue::number || threads->text == "0") return "";
  return ", " + threads->text + (threads->text == "1" ? " thread" : " threads");
}

std::string loaded_message(const std::vector<const speech_model_info*>& infos, double seconds) {
  std::string out = "Loaded";
  for (size_t i = 0; i < infos.size(); ++i) {
    out += std::string(i == 0 ? " " : " and ") + speech_model_name(infos[i]) + " on " +
           speech_model_info_device(infos[i]);
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, " in %.2f s", seconds);
  return out + tail;
}

ParamsPtr model_params_of(const ModelSettings& settings) {
  speech_model_params* raw = nullptr;
  check_status(speech_model_params_create(&raw));
  // Takes ownership before the first setter, so a setter's failure cannot leak the parameters; raw
  // stays usable as long as params lives.
  ParamsPtr params(raw);
  // A device or thread count that was not given is not set at all, which leaves the choice to the
  // library.
  if (settings.device) check_status(speech_model_params_set_device(raw, settings.device->c_str()));
  if (settings.threads) check_status(speech_model_params_set_threads(raw, *settings.threads));
  check_status(speech_model_params_set_warmup(raw, settings.warm_up ? 1 : 0));
  return params;
}

// Overrides even a device and thread count the user gave. The argument is a copy, so the caller's
// settings for the main model stay as they were, and warm-up and voices carry over.
ModelSettings detection_settings(ModelSettings settings) {
  settings.device = "cpu";
  settings.threads = 1;
  return settings;
}

OptionSettings region_detection_options(const OptionSettings& given, const OptionSettings& base) {
  OptionSettings out;
  const auto add = [&](const char* name, std::variant<std::string, int64_t, double, bool> value) {
    // A name the option table does not know is skipped, so its default is simply absent.
    if (const auto id = option_by_name(name)) out.push_back({*id, std::move(value)});
  };
  add("threshold", 0.5);
  add("speech_pad_ms", int64_t{300});
  add("min_silence_duration_ms", int64_t{500});
  add("max_speech_duration_s", 10.0);
  // Matching is by option id. An option among the four defaults is replaced where it stands, and
  // any other is appended, so no default ends up beside its replacement.
  for (const OptionSetting& v : merge_options(base, given)) {
    bool replaced = false;
    for (OptionSetting& o : out) {
      if (o.id == v.id) {
        o = v;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(v);
  }
  const auto pad = option_by_name("speech_pad_ms");
  const auto longest = option_by_name("max_speech_duration_s");
  // These point into out, which must not grow after this. get_if leaves them null when an option
  // holds another type, and the check below is then skipped.
  const int64_t* pad_ms = nullptr;
  const double* longest_s = nullptr;
  for (const OptionSetting& o : out) {
    if (pad && o.id == *pad) pad_ms = std::get_if<int64_t>(&o.value);
    if (longest && o.id == *longest) longest_s = std::get_if<double>(&o.value);
  }
  // An infinite longest speech sets no limit on the padding, so there is nothing to check.
  if (pad_ms != nullptr && longest_s != nullptr && std::isfinite(*longest_s)) {
    // The padding is compared as it was given: one near 2^63 never enters a product.
    const double room = *longest_s * 1000.0 - static_cast<double>(kLeastSpeechRoomMs);
    // With the default 10 s the room is 10000 - 100 = 9900 ms, so up to 4950 ms of padding at each
    // end passes. With 0.5 s it is 400 ms, at most 200 at each end, and the default padding of 300
    // is refused. A room of zero or less allows no padding.
    const int64_t most = room > 0 ? static_cast<int64_t>(std::floor(room / 2)) : 0;
    if (*pad_ms > most) {
      throw Failure("invalid_argument", "speech_pad_ms",
                    "a padding of " + std::to_string(*pad_ms) + " ms at each end leaves no room for speech in a region "
                    "of at most " + json_number(*longest_s) + " s, which keeps " + std::to_string(kLeastSpeechRoomMs) +
                    " ms between its paddings; give a padding of at most " + std::to_string(most) + " ms");
    }
  }
  return out;
}

// The end pointer is exclusive, so the sample count is end - first. The returned request belongs
// to the caller.
RequestPtr make_audio_request(speech_model* model, const float* first, const float* end, int32_t rate,
                              const OptionSettings& options) {
  RequestPtr request = new_request(model);
  check_status(speech_request_set_audio(request.get(), first, static_cast<size_t>(end - first), rate));
  apply_options(request.get(), options);
  return request;
}

// An empty vector means that detection ran and found no segments; an empty optional means that it
// was cancelled.
std::optional<std::vector<Region>> detect_regions(speech_request* detection, Cancellation& cancellation) {
  const int32_t status = run_under(cancellation, detection, [&] { return speech_detect(detection); });
  // Errors are raised first; a cancelled status is one that check_status lets through, and it must
  // be caught before the result is read.
  check_status(status);
  if (status == SPEECH_CANCELLED) return std::nullopt;
  const speech_result* result = speech_request_result(detection);
  std::vector<Region> regions(speech_result_segment_count(result));
  for (size_t i = 0; i < regions.size(); ++i) {
    check_status(speech_result_segment(result, i, &regions[i].first, &regions[i].second, nullptr));
  }
  return regions;
}

// Checks the task, then applies the options to a request that is thrown away, so that an option
// the model refuses is reported before any region is processed, and even when there are no
// regions.
void require_recognition_model(speech_model* model, const OptionSettings& options) {
  const InfoPtr info = model_info(model);
  const int32_t task = speech_model_task(info.get());
  if (task != SPEECH_TASK_RECOGNITION) {
    throw Failure("unsupported", "",
                  std::string(speech_model_name(info.get())) + " is a model of speech " + task_name(task) +
                      "; transcription by regions recognizes them with a speech recognition model");
  }
  const RequestPtr request = new_request(model);
  apply_options(request.get(), options);
}

std::optional<Transcript> transcribe_regions(speech_model* model, const std::vector<float>& samples, int32_t rate,
                                             const std::vector<Region>& regions, const OptionSettings& options,
                                             bool timestamps, Cancellation& cancellation) {
  require_recognition_model(model, options);
  Transcript joined;
  for (const Region& region : regions) {
    // Turns the region's seconds into sample indexes within the recording; end is exclusive.
    const auto [first, end] = region_sample_span(region.first, region.second, rate, samples.size());
    const RequestPtr request =
        make_audio_request(model, samples.data() + first, samples.data() + end, rate, options);
    const int32_t status = run_under(cancellation, request.get(), [&] { return speech_transcribe(request.get()); });
    check_status(status);
    // Cancelling drops the regions already transcribed as well; no partial transcript is returned.
    if (status == SPEECH_CANCELLED) return std::nullopt;
    const Transcript part = transcript_of(speech_request_result(request.get()), timestamps);
    // The offset comes from the first sample actually used, not from the region's own seconds, so
    // times match the audio that was sent: sample 48000 at 16000 Hz gives 3.0 s.
    append_transcript(joined, part, static_cast<double>(first) / rate);
  }
  return joined;
}

}  // namespace speech::worker
