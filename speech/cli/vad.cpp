// `speech vad`: where someone speaks in WAVE files, and each region cut out with --split.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "platform/speech/speech_files.h"
#include "speech/cli/commands.h"
#include "speech/cli/wave_writer.h"
#include "speech/worker/regions.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::cli {
namespace {

namespace fs = std::filesystem;

std::string stem_of(const std::string& file) { return fs::path(file).stem().string(); }

// An empty dir gives the bare name, which resolves against the current directory. A dir that
// already ends in either kind of slash gets no second one, so "out/" and "out" both lead to
// "out/talk-1.wav".
std::string join_split_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// Builds the name of region i of n, with i counted from 1. The number is padded with zeros to the
// width of n: region 3 of 12 of "talk" is "talk-03.wav", while region 3 of 9 is "talk-3.wav".
std::string split_file_name(const std::string& stem, size_t i, size_t n) {
  std::string number = std::to_string(i);
  const size_t digits = std::to_string(n).size();
  if (number.size() < digits) number.insert(0, digits - number.size(), '0');
  return stem + "-" + number + ".wav";
}

// Replaces whatever is at path. Binary mode keeps Windows from expanding newline bytes inside the
// samples. The flush comes before the test so that an error held back by buffering still shows,
// and because a failed open leaves the stream in a failed state too, the one test covers opening,
// writing and flushing.
void write_split_wave(const std::string& path, const float* samples, size_t count, int32_t rate) {
  const std::string bytes = wave_file(samples, count, rate);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw Failure("io", "", "cannot write " + path + "; check the folder of --split");
}

Subcommand vad_command() {
  Subcommand s;
  s.name = "vad";
  s.usage = "vad MODEL [options] AUDIO.wav...";
  s.summary = "write where someone speaks in WAVE files";
  s.help =
      "Finds the regions where someone speaks in each WAVE file (16-, 24- or 32-bit PCM or 32-bit float, any rate,\n"
      "channels averaged) with a detection model and writes them to stdout in the order given: with --format text\n"
      "one line per region, FILE<TAB>START<TAB>END, times in seconds; with --format json one object per file,\n"
      "{\"file\", \"regions\": [{\"start\", \"end\"}]}. A file without speech has no line and no region. The options\n"
      "--threshold, --min-speech-duration-ms, --min-silence-duration-ms, --speech-pad-ms and\n"
      "--max-speech-duration-s are Silero VAD's get_speech_timestamps(), with its defaults. --split DIR also writes "
      "each\nregion as a mono 16-bit WAVE file at the file's rate in DIR, FILE-1.wav, FILE-2.wav and so on, numbered "
      "with as\nmany digits as the last number has so that they sort in order.";
  s.options = {
      {"--format", "text|json", false, "text (the default) or one JSON object per file and line"},
      {"--split", "DIR", false, "also write each region as a WAVE file in DIR, made if it is not there"},
      worker::device_option("cpu (the default, with one thread unless --threads says otherwise), auto, gpu or a name "
                            "`speech devices` lists"),
      worker::threads_option(),
      worker::verbose_option("also report the release and the sample rate"),
  };
  s.request_options = true;
  s.model_kind = worker::ModelKind::detection;
  s.model_first = true;
  // The model and at least one file; run_vad relies on this when it takes positionals[0] as the
  // model and everything from begin() + 1 as files.
  s.least_positionals = 2;
  s.run = run_vad;
  return s;
}

// Checks the arguments and files first, loads the model once, then takes each file through
// detection, splitting and output before it starts the next. A failure leaves by exception, so
// results of earlier files are already on stdout by then.
int run_vad(const ParsedCommand& command, std::ostream& out) {
  const std::string format = command.value("--format").value_or("text");
  if (format != "text" && format != "json") throw UsageError("--format takes text or json, not \"" + format + "\"");
  const std::vector<std::string> files(command.positionals.begin() + 1, command.positionals.end());
  const std::optional<std::string> split = command.value("--split");
  if (split) {
    std::set<std::string> stems;
    for (const std::string& file : files) {
      // Only the stem goes into a region's name, so a/talk.wav and b/talk.wav would both write
      // talk-1.wav. The same file given twice is refused for the same reason, but only with
      // --split.
      if (!stems.insert(stem_of(file)).second) {
        throw UsageError("--split names each region by its file's name, and two files are named " + stem_of(file) +
                         "; split them into folders of their own");
      }
    }
  }
  // A missing file is found before the model loads, not after.
  check_audio_files(files);
  const std::string path = worker::resolve_model(command.positionals[0]);
  worker::require_options(path, command);
  const auto load_start = std::chrono::steady_clock::now();
  worker::ModelSettings settings = command.model_settings(false, std::nullopt);
  const worker::ModelSettings detection = worker::detection_settings(settings);
  // Device and threads given on the command line win; the detection defaults fill only what was
  // left unset.
  if (!settings.device) settings.device = detection.device;
  if (!settings.threads) settings.threads = detection.threads;
  std::optional<worker::StatusLine> loading;
  loading.emplace("Loading " + display_name(command.positionals[0]), 0);
  const worker::ModelPtr model(worker::open_model(path, settings));
  const worker::InfoPtr info = worker::model_info(model.get());
  loading->print(worker::loaded_message({info.get()}, seconds_since(load_start)), 0);
  // Ends the status line before the verbose line below goes to stderr.
  loading.reset();
  if (command.has("-v")) {
    std::fprintf(stderr, "Vosquet %s, %d Hz%s\n", speech_version(), speech_model_sample_rate(info.get()),
                 worker::threads_note(info.get()).c_str());
  }
  if (split) {
    // With an error_code the call reports failure here instead of throwing its own exception, and
    // a folder that already exists is no error.
    std::error_code error;
    fs::create_directories(*split, error);
    if (error) throw Failure("io", "", "cannot make the folder " + *split + " for --split: " + error.message());
  }
  double all_audio = 0, all_seconds = 0;
  for (const std::string& file : files) {
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the block below because splitting and output need both after the status
    // line is gone. The request is given pointers into audio.mono, so the samples must stay in
    // place while it is in use.
    Audio audio;
    std::vector<worker::Region> regions;
    {
      worker::StatusLine status("Detecting speech in " + file, 0);
      try {
        audio = read_audio(file);
        worker::Cancellation cancellation;
        const worker::RequestPtr request =
            worker::make_audio_request(model.get(), audio.mono.data(), audio.mono.data() + audio.mono.size(),
                                       audio.sample_rate, command.options);
        regions = *worker::detect_regions(request.get(), cancellation);
      } catch (const Failure& f) {
        // Keeps the code and option and puts the file's name in front, so that a failure among
        // several files tells which one it was.
        throw Failure(f.code(), f.option(), file + ": " + f.what());
      }
    }
    const double audio_seconds = static_cast<double>(audio.mono.size()) / audio.sample_rate;
    // Covers reading and detection, but neither loading the model nor writing the split files.
    const double seconds = seconds_since(start);
    all_audio += audio_seconds;
    all_seconds += seconds;
    if (split) {
      const std::string stem = stem_of(file);
      for (size_t k = 1; k <= regions.size(); ++k) {
        const std::string target = join_split_path(*split, split_file_name(stem, k, regions.size()));
        // Must come before the write, which truncates its target. With talk.wav and talk-1.wav
        // given and --split naming their own folder, region 1 of talk.wav would replace talk-1.wav
        // before it had been read, so the target is compared with all inputs, not just the current
        // one.
        for (const std::string& given : files) {
          if (tovami::platform::same_existing_file(target, given)) {
            throw UsageError("--split would write " + target + " over " + given +
                             ", a file given; give --split a folder that holds none of them");
          }
        }
        // Turns times in seconds into sample positions; end is one past the last sample, so end -
        // first is the count.
        const auto [first, end] = worker::region_sample_span(regions[k - 1].first, regions[k - 1].second,
                                                             audio.sample_rate, audio.mono.size());
        write_split_wave(target, audio.mono.data() + first, end - first, audio.sample_rate);
      }
    }
    std::string text;
    if (format == "json") {
      text = "{\"file\":" + worker::json_quote(file) + ",\"regions\":[";
      for (size_t k = 0; k < regions.size(); ++k) {
        if (k > 0) text += ",";
        text += std::string("{\"start\":") + worker::json_number(regions[k].first) +
                ",\"end\":" + worker::json_number(regions[k].second) + "}";
      }
      text += "]}\n";
    } else {
      for (const worker::Region& r : regions) {
        char line[64];
        // Only the two times pass through the fixed buffer; the file name, which can be of any
        // length, is added to the string outside it. A region from 1.5 to 2.25 gives "1.500" and
        // "2.250" after the name.
        std::snprintf(line, sizeof line, "\t%.3f\t%.3f\n", r.first, r.second);
        text += file + line;
      }
    }
    out << text;
    // Hands over each file's result as soon as it is ready, before its report goes to stderr.
    out.flush();
    char report[160];
    // RTFx is seconds of audio per second of work: 60 s handled in 0.5 s gives 120. A measured
    // time of zero prints 0 rather than dividing by it.
    std::snprintf(report, sizeof report, "%.2f s of audio in %.3f s, RTFx %.0f, %zu region%s", audio_seconds, seconds,
                  seconds > 0 ? audio_seconds / seconds : 0.0, regions.size(), regions.size() == 1 ? "" : "s");
    std::fprintf(stderr, "%s\n", worker::marked(0, file + ": " + worker::paint(6, report, worker::Stream::error)).c_str());
  }
  if (files.size() > 1) {
    char summary[160];
    // The overall RTFx comes from the summed times, not from an average of the files' own figures,
    // so long files weigh more.
    std::snprintf(summary, sizeof summary, "%zu files, %.2f s of audio in %.3f s, RTFx %.0f", files.size(), all_audio,
                  all_seconds, all_seconds > 0 ? all_audio / all_seconds : 0.0);
    std::fprintf(stderr, "%s\n", worker::marked(0, summary).c_str());
  }
  std::fflush(stderr);
  return 0;
}

}  // namespace speech::cli
