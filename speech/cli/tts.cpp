// `speech tts`: text spoken into one WAVE, written as the audio comes.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/speech/speech_files.h"
#include "platform/speech/speech_stdio.h"
#include "speech/cli/commands.h"
#include "speech/cli/wave_writer.h"
#include "speech/core/speech.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"
#include "speech/worker/terminal.h"
#include "speech/worker/text_synthesis.h"

namespace speech::cli {
namespace {

// A file output is written under a temporary name beside it and renamed over it only once the
// WAVE is whole, so a failed run leaves the file that was there untouched.
class TtsOutput {
 public:
  // Opens the destination at once, so an unwritable folder is reported before any text is spoken.
  // Until finished() is called, a named file exists just under its temporary name.
  explicit TtsOutput(std::string path) : path_(std::move(path)) {
    if (path_ == "-") {
      fd_ = tovami::platform::standard_output_descriptor();
      return;
    }
    file_ = std::make_unique<tovami::platform::ReplacingFile>(path_);
    if (!file_->opened()) throw Failure("io", "", "cannot write " + path_ + "; check that its folder exists and is writable");
    fd_ = file_->descriptor();
  }
  TtsOutput(const TtsOutput&) = delete;
  TtsOutput& operator=(const TtsOutput&) = delete;

  int fd() const { return fd_; }
  // No ReplacingFile is made for "-", so the null pointer itself marks stdout.
  bool is_stdout() const { return file_ == nullptr; }
  // Puts the temporary file in the place of the target. Call it after the WaveWriter has finished,
  // or the published header could lack its final sizes. For stdout there is nothing to do.
  void finished() {
    if (file_ && !file_->publish()) {
      throw Failure("io", "", "cannot write " + path_ + "; check that its folder exists and is writable");
    }
  }

 private:
  std::string path_;
  std::unique_ptr<tovami::platform::ReplacingFile> file_;
  int fd_ = -1;
};

// What the sample callback needs while one text is spoken. run_tts makes a new one for each text
// and passes its address as the user pointer; the writer and the status line are borrowed and must
// outlive the synthesis call.
struct TtsSink {
  WaveWriter* writer = nullptr;
  std::chrono::steady_clock::time_point text_started;
  worker::StatusLine* status = nullptr;
  std::string status_text;
  double rate = 0;
  uint64_t samples = 0;
  // Negative until the first samples arrive, then the seconds from text_started to that moment.
  double first_audio = -1.0;
  // Carries a write failure out of the callback; run_tts throws it once synthesis has returned.
  std::optional<Failure> failure;
};

// Receives audio as it is made and writes it straight on. It returns 0 to go on and 1 to stop the
// synthesis.
int32_t on_tts_samples(const float* samples, size_t count, void* user) {
  auto& sink = *static_cast<TtsSink*>(user);
  if (sink.first_audio < 0) sink.first_audio = seconds_since(sink.text_started);
  try {
    sink.writer->append(samples, count);
  } catch (const Failure& f) {
    // The failure is kept, not thrown on, so that the exception does not unwind through the
    // synthesis code that called back.
    sink.failure = f;
    return 1;
  }
  // Counted after a successful append, so the total covers written samples. With 36000 samples at
  // 24000 Hz the label ends in ", 1.5 s of audio".
  sink.samples += count;
  char detail[64];
  std::snprintf(detail, sizeof detail, ", %.1f s of audio", static_cast<double>(sink.samples) / sink.rate);
  sink.status->set_label(sink.status_text + detail);
  return 0;
}

std::string join_items(size_t count, const std::function<std::string(size_t)>& item) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i > 0 ? ", " : "") + item(i);
  return out;
}

}  // namespace

// Puts the next line with any text in `line` and returns false at the end of the input. `first` is
// the caller's and must start true and be kept between calls. Outer spaces of a spoken line stay;
// "Hi.\r" becomes "Hi.", and a line of spaces and tabs is skipped.
bool read_text_line(std::istream& in, std::string& line, bool& first) {
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark can stand just at the start of the stream. It goes before the blank
    // test, or a first line holding nothing else would be spoken.
    if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) return true;
  }
  return false;
}

Subcommand tts_command() {
  Subcommand s;
  s.name = "tts";
  s.usage = "tts MODEL -o FILE|- [options] [TEXT]";
  s.summary = "speak text into a WAVE file";
  s.help =
      "Speaks TEXT, or without it each non-empty line of stdin as a text of its own, into one 16-bit mono WAVE at\nthe "
      "model's rate, written as the audio comes; -o - writes it to stdout. A model whose request speaks less than\na "
      "minute, such as Irodori-TTS, speaks a text of several sentences a sentence at a time, and a sentence it\ncannot "
      "speak at once at its commas or spaces. A seed applies to every text, and without one each text draws\nits own. "
      "A text that begins with - follows --. Exits with 3 when a text stopped at the longest speech the\nmodel makes.";
  s.options = {{"-o", "FILE", false, "the WAVE file to write, or - for stdout"}, worker::add_voice_option(),
               worker::device_option("auto (the first GPU, or the CPU without one), gpu, cpu or a name `speech devices` "
                                     "lists"),
               worker::threads_option(),
               worker::verbose_option("also report the model, and each text's seed and stop reason")};
  s.request_options = true;
  s.model_kind = worker::ModelKind::synthesis;
  s.model_first = true;
  // One positional is MODEL alone, and run_tts then reads stdin; a second is TEXT.
  s.least_positionals = 1;
  s.most_positionals = 2;
  s.run = run_tts;
  return s;
}

// Refuses bad arguments first, then loads the model, opens the output and speaks the texts one
// after another into a single WAVE. The file is published at the very end, so an exception on the
// way leaves the target as it was. Returns 0, or 3 if a text hit the model's limit.
int run_tts(const ParsedCommand& command, std::ostream& out) {
  const auto target = command.value("-o");
  if (!target) throw UsageError("name the WAVE file to write with -o, or give -o - for stdout");
  const bool verbose = command.has("-v");
  const bool from_stdin = command.positionals.size() == 1;
  const std::string path = worker::resolve_model(command.positionals[0]);
  std::vector<worker::NamedInput> inputs{{"the model", path}};
  for (const std::string& v : command.values("--add-voice")) {
    // The path starts after the first equals sign, so "me=a=b.wav" names a=b.wav. A value without
    // one adds no file to compare with.
    const size_t equals = v.find('=');
    if (equals != std::string::npos) inputs.push_back({"the voice file", v.substr(equals + 1)});
  }
  // Has to come before the output is opened and the model loaded: an input must not be replaced by
  // the result, and the user need not wait for the load to learn of it.
  worker::refuse_writing_over("-o", *target, inputs);
  worker::require_options(path, command);
  const auto load_start = std::chrono::steady_clock::now();
  std::optional<worker::StatusLine> loading;
  loading.emplace("Loading " + display_name(command.positionals[0]), 0);
  const worker::ModelPtr model(worker::open_model(path, command.model_settings(false, std::nullopt)));
  const worker::InfoPtr info = worker::model_info(model.get());
  loading->print(worker::loaded_message({info.get()}, seconds_since(load_start)), 0);
  // Ends the loading line before anything else is printed to the terminal.
  loading.reset();
  const speech_model_info* i = info.get();
  if (verbose) {
    std::fprintf(stderr, "Vosquet %s, %d Hz%s, voices: %s; languages: %s\n", speech_version(), speech_model_sample_rate(i),
                 worker::threads_note(i).c_str(),
                 join_items(speech_model_info_voice_count(i), [&](size_t k) { return std::string(speech_model_info_voice_name(i, k)); }).c_str(),
                 join_items(speech_model_info_language_count(i), [&](size_t k) { return std::string(speech_model_info_language(i, k)); }).c_str());
  }
  // The WAVE goes to the descriptor directly, past this stream's buffer. Text still held here
  // would otherwise come out in the middle of the audio or after it.
  out.flush();
  TtsOutput output(*target);
  const int32_t rate = speech_model_sample_rate(i);
  WaveWriter writer(output.fd(), rate);
  int status = 0;
  // Counts the spoken texts. It also numbers the lines in reports and ends the loop after a single
  // TEXT argument.
  int texts = 0;
  uint64_t all_samples = 0;
  double all_seconds = 0;
  bool first = true;
  std::string line;
  worker::Cancellation cancellation;
  while (true) {
    std::string text;
    if (from_stdin) {
      if (!read_text_line(std::cin, line, first)) break;
      text = line;
    } else {
      if (texts > 0) break;
      text = command.positionals[1];
    }
    ++texts;
    // A TEXT argument written to stdout has no name to show, so its report goes without a prefix.
    const std::string name = from_stdin ? "line " + std::to_string(texts) : (*target == "-" ? "" : *target);
    const std::string prefix = name.empty() ? "" : name + ": ";
    TtsSink sink;
    sink.writer = &writer;
    sink.status_text = name.empty() ? "Speaking" : "Speaking " + name;
    worker::StatusLine status_line(sink.status_text, 0);
    sink.status = &status_line;
    sink.rate = rate;
    sink.text_started = std::chrono::steady_clock::now();
    std::optional<worker::SynthesisOutcome> outcome;
    try {
      outcome = worker::synthesize_text(model.get(), text, command.options, false, on_tts_samples, nullptr, &sink,
                                        cancellation);
      // The callback can only ask for a stop, and the call may then return normally. Without this
      // line a failed write would pass for success.
      if (sink.failure) throw *sink.failure;
    } catch (const Failure& f) {
      if (!from_stdin) throw;
      // Keeps the code and option and adds the line, so that someone piping in many lines can find
      // the one that failed.
      throw Failure(f.code(), f.option(), "line " + std::to_string(texts) + ": " + f.what());
    }
    const double seconds = seconds_since(sink.text_started);
    const worker::SynthesisOutcome result = outcome.value_or(worker::SynthesisOutcome{});
    const double audio = static_cast<double>(sink.samples) / rate;
    char report[256];
    // RTFx is seconds of audio per second of work: 3 s made in 0.5 s gives 6.0. A time of zero
    // prints 0.0 instead of dividing by it.
    std::snprintf(report, sizeof report, "%.2f s of audio%s in %.3f s, RTFx %.1f, time to first audio %.3f s", audio,
                  result.requests > 1 ? (" from " + std::to_string(result.requests) + " requests").c_str() : "",
                  seconds, seconds > 0 ? audio / seconds : 0.0, sink.first_audio);
    std::string report_text = report;
    if (verbose) report_text += ", seed " + std::to_string(result.seed) + ", " + speech_stop_name(result.stop);
    status_line.print(prefix + worker::paint(6, report_text, worker::Stream::error), 1);
    if (result.stop == SPEECH_STOP_MAX_SECONDS) {
      std::fprintf(stderr, "%s\n", worker::marked(3, prefix + "the speech reached --max-seconds and was stopped there").c_str());
    } else if (result.stop == SPEECH_STOP_MODEL_LIMIT) {
      std::fprintf(stderr, "%s\n",
                   worker::marked(3, prefix + "the speech reached the longest the model makes and was stopped there").c_str());
      // Set here and not reset by later texts. Stopping at --max-seconds was the user's own
      // request, so that branch warns and leaves the status alone.
      status = 3;
    }
    all_samples += sink.samples;
    // The clock starts after the line was read, so time spent waiting for stdin does not lower the
    // summary's RTFx.
    all_seconds += seconds;
  }
  // Thrown before finish and publish, so blank input does not replace an existing file with an
  // empty WAVE.
  if (texts == 0) throw UsageError("stdin held no text; give the text as an argument or pipe lines of text in");
  // The writer completes the WAVE first; publishing then moves a whole file into place.
  writer.finish();
  output.finished();
  if (from_stdin) {
    const double audio = static_cast<double>(all_samples) / rate;
    char summary[160];
    std::snprintf(summary, sizeof summary, "%d lines, %.2f s of audio in %.3f s, RTFx %.1f", texts, audio, all_seconds,
                  all_seconds > 0 ? audio / all_seconds : 0.0);
    std::fprintf(stderr, "%s\n", worker::marked(0, (output.is_stdout() ? "" : *target + ": ") + summary).c_str());
  }
  std::fflush(stderr);
  return status;
}

}  // namespace speech::cli
