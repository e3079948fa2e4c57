// The default thread count beside fixed counts (1, 2, 4, 8), through speech.h as a program
// uses it: each count loads the model and transcribes 10 s of speech, the counts taking turns
// within an iteration so that they meet the same load. With hog 1 the benchmark keeps every CPU
// this process may run on busy with spinning child processes of its own (killed at the end, and
// by the kernel should the benchmark die). Models: the tiny test file (transcribed 5 times a
// count) and one shaped like Qwen3-ASR-0.6B, Q8_0. A count that takes over 15 s is cancelled and
// counted as 15 s.
// Counters: default_s, t1_s, t2_s, t4_s, t8_s (seconds a count), default_threads, best_threads,
// default/best (the default's time over the best fixed count's; goal: at most 1.1).
//
// BM_GivenThreadsBesideHog: a 3 s clip at --threads N (N the CPUs this process may use, at most
// 15) beside a hog of as many spinning processes, against the default count beside the same hog; and alone,
// against the pool a given count had before it was governed (workers polling between graphs,
// the count kept whatever the load). Counters: given_hog/default_hog (goal: at most 1.5),
// given/spinning (goal: at most 1.05), and the seconds of each (any run stopped at 60 s).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ggml-cpu.h"
#include "speech/asr/qwen3/qwen3_asr_bench_shape.h"
#include "speech/asr/qwen3/qwen3_asr_engine.h"
#include "speech/core/api_records.h"
#include "speech/core/speech.h"
#include "speech/core/thread_governor.h"
#include "speech/peer/llama_peer.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech {
namespace {

using peer::Clock;
using peer::seconds_since;
constexpr double kLimitSeconds = 15;
constexpr int kFixedCounts[] = {1, 2, 4, 8};

void check(int32_t status) {
  if (status < 0) throw std::runtime_error(speech_last_error());
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// One spinning process per usable CPU, for as long as it lives.
class CpuHog {
 public:
  CpuHog() {
    const pid_t parent = getpid();
    for (int i = 0; i < usable_cpus(); ++i) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("cannot start the CPU hog");
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      children_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::vector<pid_t> children_;
};

struct Files {
  fixtures::TempDir dir;
  std::string path;
  std::vector<float> audio;
  int repeats = 1;
  explicit Files(int which) {
    install_qwen3_asr_family();
    if (which == 0) {
      path = fixtures::write_qwen3_asr_model(dir.path(), fixtures::qwen3_asr_hello_world());
      repeats = 5;
    } else {
      path = dir.file("qwen3-asr-0.6b.gguf");
      fixtures::qwen3_asr_writer(bench::qwen3_asr_06b_shape(7, 32)).write(path);
    }
    audio = peer::spoken_audio(dir, 16000, 160000);
  }
};

struct Model {
  speech_model* model = nullptr;
  explicit Model(const std::string& path, int threads) {
    speech_model_params* params = nullptr;
    check(speech_model_params_create(&params));
    if (threads > 0) check(speech_model_params_set_threads(params, threads));
    const int32_t status = speech_model_load(path.c_str(), params, &model);
    speech_model_params_free(params);
    check(status);
  }
  ~Model() { speech_model_free(model); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Puts back the pool a given count had before it was governed: ggml's default polling
  // between graphs and the count kept whatever the load.
  void spin_as_before(int threads) {
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    ggml_threadpool* spinning = ggml_threadpool_new(&params);
    if (spinning == nullptr) throw std::runtime_error("cannot start the spinning pool");
    stop_governing(model->backend);
    ggml_backend_cpu_set_threadpool(model->backend, spinning);
    ggml_backend_cpu_set_n_threads(model->backend, threads);
    ggml_threadpool_free(model->threadpool);
    model->threadpool = spinning;
  }

  int threads() const {
    speech_model_info* info = nullptr;
    check(speech_model_get_info(model, &info));
    const std::string json = speech_model_info_json(info);
    speech_model_info_free(info);
    const size_t at = json.find("\"threads\":");
    return at == std::string::npos ? 0 : std::stoi(json.substr(at + 10));
  }
};

// Seconds for `repeats` transcriptions, at most `limit`.
double transcribe(const Model& m, const std::vector<float>& audio, int repeats, double limit = kLimitSeconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  for (int i = 0; i < repeats; ++i) {
    speech_request* request = nullptr;
    check(speech_request_create(m.model, &request));
    check(speech_request_set_audio(request, audio.data(), audio.size(), 16000));
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread watch([&] {
      std::unique_lock<std::mutex> held(lock);
      if (!changed.wait_until(held, deadline, [&] { return done; })) speech_request_cancel(request);
    });
    const int32_t status = speech_transcribe(request);
    {
      std::lock_guard<std::mutex> held(lock);
      done = true;
    }
    changed.notify_all();
    watch.join();
    benchmark::DoNotOptimize(speech_result_text(speech_request_result(request)));
    speech_request_free(request);
    check(status);
    if (status == 1) return limit;
  }
  return std::min(limit, seconds_since(start));
}

void BM_DefaultThreadsBesideFixed(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool hog = state.range(1) != 0;
  Files& files = peer::loaded_once<Files>(which);
  double default_seconds = 0, fixed_seconds[4] = {0, 0, 0, 0};
  int default_threads = 0;
  for (auto _ : state) {
    std::unique_ptr<CpuHog> busy;
    if (hog) busy = std::make_unique<CpuHog>();
    {
      Model m(files.path, 0);
      default_threads = m.threads();
      default_seconds += transcribe(m, files.audio, files.repeats);
    }
    for (int i = 0; i < 4; ++i) {
      Model m(files.path, kFixedCounts[i]);
      fixed_seconds[i] += transcribe(m, files.audio, files.repeats);
    }
  }
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (fixed_seconds[i] < fixed_seconds[best]) best = i;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["default_s"] = default_seconds / runs;
  for (int i = 0; i < 4; ++i) {
    // Appended, not "t" + ...: GCC 12 at -O3 warns of an overlap that cannot happen.
    std::string name = "t";
    name += std::to_string(kFixedCounts[i]);
    name += "_s";
    state.counters[name] = fixed_seconds[i] / runs;
  }
  state.counters["default_threads"] = default_threads;
  state.counters["best_threads"] = kFixedCounts[best];
  state.counters["default/best"] = default_seconds / fixed_seconds[best];
}
void BM_GivenThreadsBesideHog(benchmark::State& state) {
  Files& files = peer::loaded_once<Files>(1);
  const int given = std::min(15, usable_cpus());
  // A 3 s clip, each run stopped at a minute.
  const std::vector<float> clip(files.audio.begin(), files.audio.begin() + 48000);
  constexpr double kLimit = 60;
  double given_alone = 0, spinning_alone = 0, default_hog = 0, given_hog = 0, spinning_hog = 0;
  int default_threads = 0;
  for (auto _ : state) {
    {
      Model m(files.path, given);
      given_alone += transcribe(m, clip, 1, kLimit);
    }
    {
      Model m(files.path, given);
      m.spin_as_before(given);
      spinning_alone += transcribe(m, clip, 1, kLimit);
    }
    const CpuHog busy;
    {
      Model m(files.path, 0);
      default_threads = m.threads();
      default_hog += transcribe(m, clip, 1, kLimit);
    }
    {
      Model m(files.path, given);
      given_hog += transcribe(m, clip, 1, kLimit);
    }
    {
      Model m(files.path, given);
      m.spin_as_before(given);
      spinning_hog += transcribe(m, clip, 1, kLimit);
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["given_threads"] = given;
  state.counters["default_threads"] = default_threads;
  state.counters["given_s"] = given_alone / runs;
  state.counters["spinning_s"] = spinning_alone / runs;
  state.counters["default_hog_s"] = default_hog / runs;
  state.counters["given_hog_s"] = given_hog / runs;
  state.counters["spinning_hog_s"] = spinning_hog / runs;
  state.counters["given_hog/default_hog"] = given_hog / default_hog;
  state.counters["given/spinning"] = given_alone / spinning_alone;
}
BENCHMARK(BM_GivenThreadsBesideHog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_DefaultThreadsBesideFixed)
    ->ArgNames({"model", "hog"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace speech
