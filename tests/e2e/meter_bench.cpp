// The settings window at rest on the whole program: the share of a core the program takes with
// the Microphone section shown while the microphone hears silence (its level meter listening),
// beside the General section, a resting page (and Overview, whose figures loop). A meter at
// rest should cost what a resting page costs. METER_BENCH_S (20) seconds measured for each
// section, after 5 s to settle, once the model is ready.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

// User and system time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Percent of one core over `seconds`.
double Share(pid_t pid, int seconds) {
  const double c0 = CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100 * (c1 - c0) / wall;
}

void BM_MicrophonePageAtRest(benchmark::State& state) {
  const char* env = std::getenv("METER_BENCH_S");
  const int seconds = env && *env ? std::atoi(env) : 20;
  for (auto _ : state) {
    if (const std::string tool = MissingTool(); !tool.empty()) {
      state.SkipWithError((tool + " is not installed").c_str());
      return;
    }
    Session session(Session::Config{true, true});
    if (!session.Ready()) {
      state.SkipWithError(session.Why().c_str());
      return;
    }
    const pid_t pid = session.Start();
    // The model's download and the speech worker's start are over before anything is measured.
    if (pid <= 0 || !Eventually([&] { return session.Logged("model_status", {{"outcome", "ready"}}); }, kProvision)) {
      state.SkipWithError("no ready model");
      if (pid > 0) (void)session.Stop(pid);
      return;
    }
    const auto recording = [&] { return session.Pulse()->Run("pactl list short source-outputs | grep -q .") == 0; };
    if (!session.Shows("Tovami Settings") ||
        !Eventually([&] { return session.Section(pid, "Microphone"); }) || !Eventually(recording)) {
      state.SkipWithError("the Microphone section did not open its meter");
      if (pid > 0) (void)session.Stop(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double microphone = Share(pid, seconds);
    double general = -1, overview = -1;
    for (const auto& section : {std::pair<const char*, double*>{"General", &general}, {"Overview", &overview}}) {
      if (!Eventually([&] { return session.Section(pid, section.first); })) continue;
      std::this_thread::sleep_for(std::chrono::seconds(5));
      *section.second = Share(pid, seconds);
    }
    std::printf("share of a core at rest over %d s: Microphone (meter in silence) %.2f %%, General %.2f %%, Overview %.2f %%\n",
                seconds, microphone, general, overview);
    state.counters["microphone_pct"] = microphone;
    state.counters["general_pct"] = general;
    state.counters["overview_pct"] = overview;
    state.counters["microphone/general"] = general > 0 ? microphone / general : -1;
    (void)session.Stop(pid);
  }
}
BENCHMARK(BM_MicrophonePageAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::e2e
