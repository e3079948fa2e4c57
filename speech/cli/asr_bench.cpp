// `speech asr` on a 60 s WAVE of espeak-ng speech, as a child process from start to exit,
// beside the same recognition done through speech.h alone in this process (load, read the
// file, recognize; with --vad, detect the regions and recognize each). The model is the tiny
// Qwen3-ASR test file, so the figure shows what the command line adds around the engine.
// Counters: cli_rtfx, direct_rtfx, and cli/direct (goal: at least 0.95).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/asr/qwen3/qwen3_asr_engine.h"
#include "speech/asr/silero/silero_vad_engine.h"
#include "speech/core/speech.h"
#include "speech/core/wave.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/timed_run.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
// Must match the length that sox trims the WAVE to in Files, since the RTFx counters divide this
// figure by the time taken.
constexpr double kAudioSeconds = 60.0;

void check(int32_t status) {
  // Only a negative status is an error; the message is fetched at once, before another call into
  // the library.
  if (status < 0) throw std::runtime_error(speech_last_error());
}

// The model and WAVE both sides of the benchmark read. The families are registered in this process
// for run_direct, which loads through the C interface; dir comes first because the constructor
// writes into it.
struct Files {
  fixtures::TempDir dir;
  std::string model;
  std::string wave;
  Files() {
    install_qwen3_asr_family();
    install_silero_vad_family();
    model = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world());
    const std::string raw = dir.file("raw.wav");
    wave = dir.file("speech.wav");
    // One spoken sentence becomes 16 kHz mono 16-bit with a second of silence after it, is played
    // 21 times (once and 20 repeats) and cut at 60 s. Sentence and pause must therefore last at
    // least 60 / 21, about 2.86 s.
    const std::string make = "espeak-ng -w '" + raw +
                             "' 'Hello there. This is a benchmark of speech recognition on the command line.' && "
                             "sox '" + raw + "' -r 16000 -c 1 -b 16 '" + wave + ".one.wav' pad 0 1 && "
                             "sox '" + wave + ".one.wav' '" + wave + "' repeat 20 trim 0 60";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
  }
};

// Built on the first call and kept. BM_AsrFile calls run_cli first, which builds it before its
// child is timed, so run_direct finds it ready inside its own timing.
Files& files() {
  static Files f;
  return f;
}

// Seconds the child process took. The thread count is the one run_direct loads its model with, so
// the two compare like with like.
double run_cli(bool vad) {
  std::vector<std::string> args = {SPEECH_PROGRAM, "asr", files().model, files().wave, "--threads", "2"};
  if (vad) args.insert(args.end(), {"--vad", SPEECH_SILERO_GGUF});
  const fixtures::TimedRun ran = fixtures::timed_run(args, {"SPEECH_NO_UPDATE_CHECK=1"});
  if (ran.status != 0) throw std::runtime_error("speech asr failed");
  return ran.seconds;
}

speech_model* load(const std::string& path, int32_t threads) {
  speech_model_params* params = nullptr;
  check(speech_model_params_create(&params));
  check(speech_model_params_set_threads(params, threads));
  speech_model* model = nullptr;
  const int32_t status = speech_model_load(path.c_str(), params, &model);
  // Freed before the status is checked, so a failed load does not leak the parameters.
  speech_model_params_free(params);
  check(status);
  return model;
}

// Finds an option's id by its name in the C interface, spelled with underscores, and throws if
// there is none.
int32_t option(const char* name) {
  for (int32_t id = 0; id < speech_option_count(); ++id) {
    if (std::string(speech_option_name(id)) == name) return id;
  }
  throw std::runtime_error(std::string("no option ") + name);
}

void transcribe(speech_model* model, const float* samples, size_t count, int32_t rate) {
  speech_request* request = nullptr;
  check(speech_request_create(model, &request));
  check(speech_request_set_audio(request, samples, count, rate));
  const int32_t status = speech_transcribe(request);
  // Reading the text through DoNotOptimize keeps the result in use.
  benchmark::DoNotOptimize(speech_result_text(speech_request_result(request)));
  speech_request_free(request);
  check(status);
}

// Times the whole path, from loading the model to freeing it, because the child's time covers the
// same work.
double run_direct(bool vad) {
  const auto start = Clock::now();
  speech_model* model = load(files().model, 2);
  const WaveAudio wave = read_wave_file(files().wave);
  const std::vector<float> mono = wave.mono();
  if (!vad) {
    transcribe(model, mono.data(), mono.size(), wave.sample_rate);
  } else {
    speech_model* detector = load(SPEECH_SILERO_GGUF, 1);
    speech_request* detection = nullptr;
    check(speech_request_create(detector, &detection));
    check(speech_request_set_audio(detection, mono.data(), mono.size(), wave.sample_rate));
    // These four settings equal the defaults of speech asr --vad, so both sides cut the audio by
    // the same rules.
    check(speech_request_set_float(detection, option("threshold"), 0.5));
    check(speech_request_set_int(detection, option("speech_pad_ms"), 300));
    check(speech_request_set_int(detection, option("min_silence_duration_ms"), 500));
    check(speech_request_set_float(detection, option("max_speech_duration_s"), 10.0));
    check(speech_detect(detection));
    const speech_result* result = speech_request_result(detection);
    for (size_t i = 0; i < speech_result_segment_count(result); ++i) {
      double from = 0, to = 0;
      check(speech_result_segment(result, i, &from, &to, nullptr));
      // Seconds become a sample index, rounded and held between 0 and the sample count: 1.25 s at
      // 16000 Hz is 20000. A region left empty by this is skipped below.
      const auto first = static_cast<size_t>(std::min<double>(std::max(0.0, std::round(from * wave.sample_rate)), mono.size()));
      const auto end = static_cast<size_t>(std::min<double>(std::max(0.0, std::round(to * wave.sample_rate)), mono.size()));
      if (end > first) transcribe(model, mono.data() + first, end - first, wave.sample_rate);
    }
    // Freed after the loop, which still reads the segments from this request's result.
    speech_request_free(detection);
    speech_model_free(detector);
  }
  speech_model_free(model);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AsrFile(benchmark::State& state) {
  const bool vad = state.range(0) != 0;
  double cli = 0, direct = 0;
  for (auto _ : state) {
    cli += run_cli(vad);
    direct += run_direct(vad);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cli_rtfx"] = kAudioSeconds * n / cli;
  state.counters["direct_rtfx"] = kAudioSeconds * n / direct;
  // The ratio of the two RTFx figures, in which audio length and iterations cancel out: direct 1.9
  // s and cli 2.0 s give 0.95.
  state.counters["cli/direct"] = direct / cli;
}
// Real time, because the child's work does not count as CPU time of this process's thread.
BENCHMARK(BM_AsrFile)->Arg(0)->Arg(1)->ArgName("vad")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace speech
