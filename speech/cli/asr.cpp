// `speech asr`: the text of WAVE files, whole or by the regions a detection model finds.
#include <chrono>
#include <cstdio>
#include <optional>

#include "speech/cli/commands.h"
#include "speech/cli/streaming.h"
#include "speech/core/json_text.h"
#include "speech/core/speech.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"
#include "speech/worker/transcript.h"

namespace speech::cli {
namespace {

using worker::InfoPtr;
using worker::ModelPtr;
using worker::OptionSettings;
using worker::Transcript;

// snprintf cuts the result at 255 characters, so callers here pass numbers only and join file
// names and texts on outside.
std::string format_text(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Gives the path of the --vad model, or nothing without the option. It reads the file's info and
// opens no model, so run_asr can refuse a model of another task before the slow loading starts.
// The path goes on to open_vad_model.
std::optional<std::string> check_vad_model(const ParsedCommand& command) {
  const auto value = command.value("--vad");
  if (!value) return std::nullopt;
  const std::string path = worker::resolve_model(*value);
  speech_model_info* raw = nullptr;
  worker::check_status(speech_model_file_info(path.c_str(), &raw));
  // Owned from here on, so the throw below releases it too.
  const InfoPtr info(raw);
  const int32_t task = speech_model_task(info.get());
  if (task != SPEECH_TASK_DETECTION) {
    throw UsageError("--vad takes a model of speech detection, such as silero-vad, and " + *value + " is a speech " +
                     task_name(task) + " model");
  }
  return path;
}

// The text of one option's value, whichever type the variant holds. A double goes through
// json_number, so the help reads 10 and 0.5 without trailing zeros. The last line takes what
// remains as a string and would throw for a type not tested above it.
std::string option_value_text(const worker::OptionSetting& v) {
  if (const auto* i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v.value)) return worker::json_number(*d);
  if (const auto* b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
  return std::get<std::string>(v.value);
}

// Recognizes one file, whole when vad is null and otherwise region by region. audio_seconds is set
// as soon as the file is read; region_count is written only with vad, so the caller must start it
// at 0.
Transcript recognize_file(const std::string& file, speech_model* model, const OptionSettings& options,
                          const VadModel* vad, bool timestamps, double& audio_seconds, size_t& region_count) {
  try {
    Audio audio = read_audio(file);
    // The cast keeps the fraction: 24000 samples at 16000 Hz are 1.5 s.
    audio_seconds = static_cast<double>(audio.mono.size()) / audio.sample_rate;
    if (vad != nullptr) {
      // Nothing in this function cancels it; both calls below take one, and a run over files goes
      // through to its end.
      worker::Cancellation cancellation;
      // The detector gets the whole file with its own options. The recognition options go to
      // transcribe_regions instead, so neither model sees a setting meant for the other.
      const worker::RequestPtr detection =
          worker::make_audio_request(vad->model.get(), audio.mono.data(), audio.mono.data() + audio.mono.size(),
                                     audio.sample_rate, vad->options);
      const auto regions = worker::detect_regions(detection.get(), cancellation);
      region_count = regions->size();
      // With no regions the transcript's text is empty, which is a result and not an error.
      return *worker::transcribe_regions(model, audio.mono, audio.sample_rate, *regions, options, timestamps,
                                         cancellation);
    }
    // Without a detector the file is one request: audio, options, recognition, each status checked
    // before the next step. The request must live until transcript_of has built the Transcript
    // from its result.
    const worker::RequestPtr request = worker::new_request(model);
    worker::check_status(
        speech_request_set_audio(request.get(), audio.mono.data(), audio.mono.size(), audio.sample_rate));
    worker::apply_options(request.get(), options);
    worker::check_status(speech_transcribe(request.get()));
    return worker::transcript_of(speech_request_result(request.get()), timestamps);
  } catch (const Failure& f) {
    // Keeps the code and the option and puts the file's name before the message, so a run over
    // several files says which one failed: invalid_argument (audio): bad.wav: and the reason.
    throw Failure(f.code(), f.option(), file + ": " + f.what());
  }
}

}  // namespace

// Asks for the detection options with none given, which leaves the defaults, and writes them as
// flags. The help text is built from this, so it follows region_detection_options when a default
// changes.
std::string detection_defaults_text() {
  const OptionSettings defaults = worker::region_detection_options({});
  std::string out;
  for (size_t i = 0; i < defaults.size(); ++i) {
    // The separator goes before each item but the first. Of four items the second and third get a
    // comma and the last gets the word: a, b, c and d.
    if (i > 0) out += i + 1 == defaults.size() ? " and " : ", ";
    out += worker::option_flag(defaults[i].id) + " " + option_value_text(defaults[i]);
  }
  return out;
}

// Opens the detection model and divides the request options between the two models. On return,
// options holds only what is left for recognition; without a file it is untouched and the result
// is empty.
std::optional<VadModel> open_vad_model(const ParsedCommand& command, const std::optional<std::string>& file,
                                       const speech_model_info* recognition, OptionSettings& options) {
  if (!file) return std::nullopt;
  const worker::ModelSettings settings = worker::detection_settings(command.model_settings(false, std::nullopt));
  VadModel vad;
  vad.model.reset(worker::open_model(*file, settings));
  // Read from the opened model, so it has to follow the reset above; the loop below asks it which
  // options the detector takes.
  vad.info = worker::model_info(vad.model.get());
  OptionSettings detection;
  OptionSettings kept;
  for (const worker::OptionSetting& v : options) {
    // An option moves to the detector only if the detector takes it and the recognizer does not.
    // One that both take stays with recognition, and so does one that neither takes.
    const bool to_detection = speech_model_takes_option(vad.info.get(), v.id) > 0 &&
                              speech_model_takes_option(recognition, v.id) <= 0;
    (to_detection ? detection : kept).push_back(v);
  }
  // The user's detection options, completed with the defaults that the help lists.
  vad.options = worker::region_detection_options(detection);
  // Replaced only after the loop, which is still reading options while it fills the two lists.
  options = std::move(kept);
  return vad;
}

// Describes the subcommand to the command-line frame: its help, its options and the function that
// runs it.
Subcommand asr_command() {
  Subcommand s;
  s.name = "asr";
  s.usage = "asr MODEL [options] AUDIO.wav...|-|--live";
  s.summary = "write the text of WAVE files, or of speech as it is said";
  s.help =
      "Recognizes each WAVE file (16-, 24- or 32-bit PCM or 32-bit float, any rate, channels averaged) and writes\n"
      "its text to stdout in the order given: with --format text one line per file, or with --timestamps one line\n"
      "per segment, FILE<TAB>START<TAB>END<TAB>TEXT, times in seconds; with --format json one object per file,\n"
      "{\"file\", \"text\", \"stop\"}, with \"languages\", the tags of the languages the model heard, where it names\n"
      "any, and \"segments\" and \"tokens\" when --timestamps is given. It exits with 3 when a recognition stopped at\n"
      "the most the model writes, after writing every file's text.\n"
      "With --vad, a detection model, on the CPU, finds where someone speaks in each file, each region is recognized\n"
      "alone and the texts are joined, the times of the whole file. The detection options are those of speech vad,\n"
      "with OpenAI's server_vad defaults and a longest region:\n" +
      detection_defaults_text() +
      ".\nA file in which no one speaks gives an empty text.\n"
      "With --vad, - reads 16-bit little-endian mono PCM at --rate from stdin until it ends, and --live the default\n"
      "microphone until Ctrl-C, and each region is written as it ends: with --format text its text as a line, which\n"
      "on a terminal shows the text agreed so far while it is said; with --format json OpenAI's Realtime server\n"
      "events, one per line: input_audio_buffer.speech_started, .speech_stopped and .committed, and\n"
      "conversation.item.input_audio_transcription.delta, .completed and .failed.";
  s.options = {
      {"--format", "text|json", false, "text (the default) or one JSON object per file, or per event, and line"},
      {"--vad", "MODEL", false, "transcribe by the regions where this detection model finds speech"},
      {"--live", "", false, "transcribe the default microphone until Ctrl-C, with --vad"},
      {"--rate", "HZ", false, "the rate of the PCM that - reads from stdin, 16000 unless given"},
      worker::device_option(
          "auto (the first GPU, or the CPU without one), gpu, cpu or a name `speech devices` lists; for MODEL"),
      worker::threads_option(),
      worker::verbose_option(
          "also report the release, the sample rate and the model's languages, and each utterance as it ends"),
  };
  s.request_options = true;
  s.model_kind = worker::ModelKind::recognition;
  s.model_first = true;
  // One, not two, because --live takes no AUDIO. run_asr itself checks that audio is given
  // otherwise, and it reads positionals[0] without a test of its own.
  s.least_positionals = 1;
  s.run = run_asr;
  return s;
}

// Checks run from cheap to costly: first the command line alone, then the model files, then
// loading. A mistake in the arguments is therefore reported even when the model does not exist. It
// returns 0, or 3 when a recognition hit the model's limit; errors leave as exceptions.
int run_asr(const ParsedCommand& command, std::ostream& out) {
  const std::string format = command.value("--format").value_or("text");
  if (format != "text" && format != "json") throw UsageError("--format takes text or json, not \"" + format + "\"");
  const bool live = command.has("--live");
  const std::vector<std::string> audio(command.positionals.begin() + 1, command.positionals.end());
  bool dash = false;
  for (const std::string& a : audio) dash = dash || a == "-";
  if (dash && audio.size() > 1) throw UsageError("- reads 16-bit PCM from stdin, alone; give it without files");
  if (live && !audio.empty()) {
    throw UsageError("--live listens to the microphone and takes no AUDIO; give one or the other");
  }
  if (!live && audio.empty()) {
    // With a single argument the missing part may be the audio or the model. An argument that
    // names a model, such as absent.gguf, asks for audio even if no such file exists; another one
    // is taken to mean that the model was left out.
    if (worker::names_model(command.positionals[0])) {
      throw UsageError("give the WAVE files to transcribe, - for 16-bit PCM on stdin, or --live for the microphone");
    }
    throw UsageError(worker::missing_model_error(command.subcommand->usage, worker::ModelKind::recognition));
  }
  int32_t rate = 16000;
  if (command.has("--rate")) {
    if (!dash) throw UsageError("--rate is the rate of the PCM that - reads from stdin");
    // The value is there because has() was true. The smallest rate accepted is 1.
    rate = *command.integer("--rate");
    if (rate < 1) throw UsageError("--rate takes the PCM's rate in Hz");
  }
  const bool streaming = live || dash;
  if (streaming) {
    const std::string word = live ? "--live" : "-";
    if (!command.has("--vad")) {
      throw UsageError(word +
                       " writes each utterance as it ends, cut where a detection model finds that someone speaks; give "
                       "one with --vad, as in --vad silero-vad");
    }
    // Timestamps are a request option of the model, not one of this subcommand's own, so they are
    // looked up by name and searched for among the options given. If no option has that name,
    // nothing is refused.
    const auto timestamps = worker::option_by_name("timestamps");
    for (const worker::OptionSetting& v : command.options) {
      if (timestamps && v.id == *timestamps) {
        throw UsageError("--timestamps gives the segments of files; the utterances of " + word +
                         " carry their times in the events of --format json");
      }
    }
  }

  const std::string path = worker::resolve_model(command.positionals[0]);
  worker::require_options(path, command);
  // Before open_model, so that a wrong --vad model costs no loading time.
  const std::optional<std::string> vad_file = check_vad_model(command);
  const auto load_start = std::chrono::steady_clock::now();
  // Optional so that the line can be ended by reset() before anything else is written to stderr.
  std::optional<worker::StatusLine> loading;
  loading.emplace("Loading " + display_name(command.positionals[0]) +
                      (vad_file ? " and " + display_name(*command.value("--vad")) : ""),
                  0);
  const ModelPtr model(worker::open_model(path, command.model_settings(false, std::nullopt)));
  const InfoPtr info = worker::model_info(model.get());
  // A copy, since open_vad_model takes the detector's options out of it.
  OptionSettings options = command.options;
  std::optional<VadModel> vad = open_vad_model(command, vad_file, info.get(), options);
  // Borrowed pointers: info and vad own what they point to.
  std::vector<const speech_model_info*> infos = {info.get()};
  if (vad) infos.push_back(vad->info.get());
  loading->print(worker::loaded_message(infos, seconds_since(load_start)), 0);
  loading.reset();
  if (command.has("-v")) {
    std::string languages;
    for (size_t i = 0; i < speech_model_info_language_count(info.get()); ++i) {
      languages += (i > 0 ? ", " : "") + std::string(speech_model_info_language(info.get(), i));
    }
    std::fprintf(stderr, "Vosquet %s, %d Hz%s, languages: %s\n", speech_version(), speech_model_sample_rate(info.get()),
                 worker::threads_note(info.get()).c_str(), languages.c_str());
  }
  if (streaming) {
    // vad is set here: streaming demanded --vad above, and with --vad given check_vad_model
    // returns a path or throws.
    return run_live(command, out, model.get(), options, std::move(*vad), format == "json", live, rate);
  }

  const bool timestamps = worker::timestamps_on(info.get(), options);
  bool stopped_at_limit = false;
  double all_audio = 0;
  double all_seconds = 0;
  for (const std::string& file : audio) {
    const auto start = std::chrono::steady_clock::now();
    // Fresh for each file, so a count cannot carry over from the file before.
    double audio_seconds = 0;
    size_t regions = 0;
    Transcript transcript;
    {
      // The status line ends with this block, before the file's text and report are written.
      worker::StatusLine status("Transcribing " + file, 0);
      transcript = recognize_file(file, model.get(), options, vad ? &*vad : nullptr, timestamps, audio_seconds, regions);
    }
    const double seconds = seconds_since(start);
    all_audio += audio_seconds;
    all_seconds += seconds;
    std::string text;
    if (format == "json") {
      // The first member is written here and transcript_json continues the object, so the closing
      // brace is added last.
      text = "{\"file\":" + worker::json_quote(file) + worker::transcript_json(transcript, timestamps) + "}\n";
    } else if (timestamps) {
      for (const worker::Span& s : transcript.segments) {
        // Four fields divided by three tabs, such as a.wav, 0.000, 1.500, hello. A transcript
        // without segments writes no line.
        text += file + "\t" + format_text("%.3f\t%.3f", s.start, s.end) + "\t" + s.text + "\n";
      }
    } else {
      // An empty text still writes its line end, which keeps one line per file.
      text = transcript.text + "\n";
    }
    out << text;
    // Flushed per file, so results already done reach the reader even if a later file throws.
    out.flush();
    // RTFx is seconds of audio per second of work: 60 s done in 1.5 s give 40.0. The time includes
    // reading the file and any detection. A measured time of zero reports 0.0 instead of dividing.
    std::string report = format_text("%.2f s of audio in %.3f s, RTFx %.1f", audio_seconds, seconds,
                                     seconds > 0 ? audio_seconds / seconds : 0.0);
    if (vad) report += ", " + std::to_string(regions) + (regions == 1 ? " region" : " regions");
    std::fprintf(stderr, "%s\n",
                 worker::marked(0, file + ": " + worker::paint(6, report, worker::Stream::error)).c_str());
    if (transcript.stop == SPEECH_STOP_MODEL_LIMIT) {
      std::fprintf(stderr, "%s\n",
                   worker::marked(3, file + ": the recognition reached the most the model writes and was stopped "
                                            "there; its text is what was written")
                       .c_str());
      // Only remembered, so the remaining files are still recognized before the exit status tells
      // of it.
      stopped_at_limit = true;
    }
  }
  // The total divides the sums and does not average the files' figures: 10 s in 1 s and 10 s in 4
  // s give 20 / 5 = 4.0, not 6.25.
  if (audio.size() > 1) {
    std::fprintf(stderr, "%s\n",
                 worker::marked(0, format_text("%zu files, %.2f s of audio in %.3f s, RTFx %.1f", audio.size(),
                                               all_audio, all_seconds, all_seconds > 0 ? all_audio / all_seconds : 0.0))
                     .c_str());
  }
  std::fflush(stderr);
  return stopped_at_limit ? 3 : 0;
}

}  // namespace speech::cli
