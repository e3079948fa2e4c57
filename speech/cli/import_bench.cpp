// `speech import` of a Qwen3-ASR checkpoint in the publisher's layout (BF16 shards, rows of
// 1024) to Q8_0, beside the Python route it replaces: reference/qwen3-asr/convert.py writing
// the F32 file, then `speech quantize`. Each side runs as child processes from start to exit;
// their peak resident memory is each child's own. Counters: import/python (time, goal at most
// 1), import_peak_MB, python_peak_MB (the larger of the converter and the quantizer),
// f32_file_MB (the disk the Python route needs beside the output).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"
#include "speech/testing/timed_run.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double peak_mb = 0;
};

Run run(std::vector<std::string> args) {
  const fixtures::TimedRun ran = fixtures::timed_run(args, {"SPEECH_NO_UPDATE_CHECK=1"});
  if (ran.status != 0) throw std::runtime_error(args[1] + " failed");
  return {ran.seconds, ran.peak_mb};
}

struct Checkpoint {
  fixtures::TempDir dir;
  std::string folder;
  Checkpoint() {
    folder = dir.file("Qwen3-ASR-Bench");
    const std::string code =
        "import sys; sys.path.insert(0, sys.argv[1]); import tiny_checkpoint as t\n"
        "t.SIZES.update(d=1024, heads=16, ffn=2048, hidden=1024, inter=2048, nh=16, nkv=8, head_dim=64, layers=8,\n"
        "               dec_layers=8, channels=8, extra_vocab=20000)\n"
        "t.make(sys.argv[2], dtype='BF16', shards=2)\n";
    run({TOVAMI_PYTHON, "-c", code, std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr", folder});
  }
};

void BM_ImportBesidePython(benchmark::State& state) {
  static Checkpoint checkpoint;
  const std::string f32 = checkpoint.dir.file("python-f32.gguf"), python_q8 = checkpoint.dir.file("python-q8.gguf"),
                    import_q8 = checkpoint.dir.file("import-q8.gguf");
  double imported = 0, python = 0, import_peak = 0, python_peak = 0, f32_mb = 0;
  for (auto _ : state) {
    const Run converted = run({TOVAMI_PYTHON, std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr/convert.py",
                               checkpoint.folder, f32, "--revision", "bench"});
    const Run quantized = run({SPEECH_PROGRAM, "quantize", f32, python_q8, "--type", "q8_0"});
    f32_mb = static_cast<double>(fs::file_size(f32)) / 1e6;
    fs::remove(f32);
    const Run direct =
        run({SPEECH_PROGRAM, "import", checkpoint.folder, import_q8, "--type", "q8_0", "--revision", "bench"});
    if (fs::file_size(import_q8) != fs::file_size(python_q8)) throw std::runtime_error("the two files differ in size");
    fs::remove(import_q8);
    fs::remove(python_q8);
    python += converted.seconds + quantized.seconds;
    imported += direct.seconds;
    python_peak = std::max({python_peak, converted.peak_mb, quantized.peak_mb});
    import_peak = std::max(import_peak, direct.peak_mb);
  }
  state.counters["import/python"] = imported / python;
  state.counters["import_peak_MB"] = import_peak;
  state.counters["python_peak_MB"] = python_peak;
  state.counters["f32_file_MB"] = f32_mb;
}
BENCHMARK(BM_ImportBesidePython)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace speech
