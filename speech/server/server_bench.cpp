// The server's cost over the engine: a 2 s clip on the tiny Qwen3-ASR file at 1, 4 and 16
// keep-alive clients (requests per second, p50/p99 latency, overhead at one client and
// throughput against the engine's own limit, one request at a time per model), and Realtime
// sessions kept up at once at 24 kHz in real time with 1 s commits.
// SPEECH_SERVER_BENCH_ROUNDS sets the requests of the single client (default 3); the 4 and 16
// clients send one each.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "speech/core/wave.h"
#include "speech/asr/qwen3/qwen3_asr_engine.h"
#include "speech/worker/base64.h"
#include "speech/server/front.h"
#include "speech/server/connections.h"
#include "speech/server/jobs.h"
#include "speech/server/model_table.h"
#include "speech/server/realtime.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/worker/handles.h"

namespace {

namespace fs = std::filesystem;
using namespace speech;
using Clock = std::chrono::steady_clock;

// Times the engine on its own first, then sends the same clip through an HTTP server in the same
// process. The engine's median time is the base for the overhead, the throughput ratios and the
// session bound, so it is taken before the server starts. Client threads then load the server over
// loopback and are joined before their results are read. The Realtime sessions follow on the same
// server, which is stopped at the end of the iteration.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The header declares the data size before the samples are written: 2 bytes each, so 32000 samples
// make 64000 bytes.
std::string wave_of(const std::vector<float>& samples, int rate) {
  std::string out = wave_header(rate, static_cast<uint32_t>(2 * samples.size()));
  append_pcm16(out, samples.data(), samples.size());
  return out;
}

// Nearest rank on a sorted copy: 16 values at 0.5 give index ceil(8) - 1 = 7, and at 0.99 index
// 15, the largest. `v` must not be empty and `p` must be above 0, or the index would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

void BM_Server(benchmark::State& state) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  speech::install_qwen3_asr_family();
  // The process id keeps two runs on one machine out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("speech-server-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Text that is no number counts as 0: the single client then sends nothing and its row is
  // skipped, while the engine still runs three times.
  const int rounds = std::getenv("SPEECH_SERVER_BENCH_ROUNDS") ? std::atoi(std::getenv("SPEECH_SERVER_BENCH_ROUNDS")) : 3;
  for (auto _ : state) {
    const std::string path = fixtures::write_qwen3_asr_model(dir, fixtures::qwen3_asr_hello_world());
    std::vector<float> clip(32000);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const std::string wave = wave_of(clip, 16000);

    // Two threads: a shared machine makes a wide thread pool wait on its slowest thread.
    worker::ModelSettings settings;
    settings.threads = 2;
    server::ModelTable table(settings);
    auto served = table.add(path, "");
    // The engine alone: the limit is one clip per its speech_transcribe time.
    std::vector<double> engine;
    for (int i = 0; i < std::max(3, rounds); ++i) {
      // A new request for each run, given its audio before the clock starts, so that only
      // speech_transcribe is timed.
      worker::RequestPtr r = worker::new_request(served->model());
      speech_request_set_audio(r.get(), clip.data(), clip.size(), 16000);
      const auto t = Clock::now();
      speech_transcribe(r.get());
      engine.push_back(seconds_since(t));
    }
    const double engine_p50 = percentile(engine, 0.5);

    const std::unique_ptr<httplib::Server> made = server::make_http_server(server::ServerLimits{});
    httplib::Server& http = *made;
    http.set_logger([](const httplib::Request&, const httplib::Response&) {});
    // Bound before the guard is made, because the guard needs the port the system picked.
    const int port = http.bind_to_any_port("127.0.0.1");
    server::RequestGuard guard("127.0.0.1", port, {});
    server::RealtimeSessions sessions;
    server::RouteContext context{table, guard, server::ServerLimits{}, {}, &sessions, {}};
    server::register_routes(context, http);
    // The last logger set is the one in force, so this keeps requests unlogged whatever the
    // registration set.
    http.set_logger([](const httplib::Request&, const httplib::Response&) {});
    server::register_realtime_route(http, context);
    // Listening blocks, so it has a thread of its own; clients start only once the server is
    // ready.
    std::thread loop([&] { http.listen_after_bind(); });
    http.wait_until_ready();

    std::printf("engine: %.1f ms per 2 s clip (limit %.2f requests/s)\n", engine_p50 * 1000, 1 / engine_p50);
    double overhead_ms = 0;
    for (int clients : {1, 4, 16}) {
      // One list per client lets the threads record without a lock.
      std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          // Long, since the last of 16 clients waits while the others' clips are transcribed one
          // at a time.
          client.set_read_timeout(600, 0);
          for (int i = 0; i < (clients == 1 ? rounds : 1); ++i) {
            const auto t = Clock::now();
            auto r = client.Post("/v1/audio/transcriptions",
                                 httplib::UploadFormDataItems{{"file", wave, "clip.wav", "audio/wav"}});
            // Only answers of 200 count, in the rate as in the percentiles, though a failed
            // request's time stays in `wall`.
            if (r && r->status == 200) latencies[static_cast<size_t>(c)].push_back(seconds_since(t));
          }
        });
      }
      for (auto& t : threads) t.join();
      const double wall = seconds_since(start);
      std::vector<double> all;
      for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
      if (all.empty()) continue;
      const double rps = static_cast<double>(all.size()) / wall;
      const double p50 = percentile(all, 0.5);
      if (clients == 1) overhead_ms = (p50 - engine_p50) * 1000;
      std::printf("%2d clients: %.2f requests/s, p50 %.1f ms, p99 %.1f ms, throughput / engine limit %.3f\n", clients,
                  rps, p50 * 1000, percentile(all, 0.99) * 1000, rps * engine_p50);
      state.counters["rps_" + std::to_string(clients)] = rps;
      // The share of the engine's limit reached: at 0.5 s a clip the limit is 2 requests/s, so 1.8
      // requests/s give 0.9.
      state.counters["ratio_" + std::to_string(clients)] = rps * engine_p50;
    }
    std::printf("overhead at 1 client: %.2f ms (p50 against the engine's p50)\n", overhead_ms);
    state.counters["overhead_ms"] = overhead_ms;

    // Realtime: n sessions each sending 24 kHz audio in real time, committing every second;
    // a session keeps up when each commit is transcribed before the next one.
    int kept_up_most = 0;
    for (int n : {1, 2, 4}) {
      std::atomic<int> kept{0};
      std::vector<std::thread> threads;
      for (int s = 0; s < n; ++s) {
        threads.emplace_back([&] {
          httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime");
          // A session that cannot connect is not counted, so this `n` is not kept up.
          if (!ws.connect()) return;
          std::string message;
          ws.read(message);
          // One second: 24000 samples of 2 bytes, low byte first.
          std::string pcm(48000, '\0');
          for (int i = 0; i < 24000; ++i) {
            const auto v = static_cast<int16_t>(std::lround(9000 * std::sin(i * 0.05)));
            pcm[2 * i] = static_cast<char>(static_cast<uint16_t>(v) & 0xff);
            pcm[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
          }
          const std::string append = "{\"type\":\"input_audio_buffer.append\",\"audio\":\"" +
                                     worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) +
                                     "\"}";
          bool ok = true;
          for (int second = 0; second < 3 && ok; ++second) {
            const auto t = Clock::now();
            ws.send(append);
            ws.send("{\"type\":\"input_audio_buffer.commit\"}");
            ws.set_read_timeout(5, 0);
            bool done = false;
            // Other events are skipped; a timeout, a close or a failed read ends the wait with
            // `done` still false.
            while (!done && ws.read(message) == httplib::ws::Text) {
              done = message.find("transcription.completed") != std::string::npos;
            }
            ok = done && seconds_since(t) < 1.0;
            // Sleeps off the rest of the second to keep real time: an answer after 0.3 s leaves
            // 0.7 s.
            const double left = 1.0 - seconds_since(t);
            if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
          }
          if (ok) kept.fetch_add(1);
          ws.close();
        });
      }
      for (auto& t : threads) t.join();
      std::printf("realtime: %d of %d sessions kept up\n", kept.load(), n);
      // Holds the largest `n` whose sessions all kept up, even if a smaller one did not.
      if (kept.load() == n) kept_up_most = n;
    }
    // The engine time is for 2 s of audio, so a 1 s commit is taken as half: 0.5 s a clip bounds
    // it at 4 sessions.
    const double engine_bound = 1.0 / (engine_p50 / 2.0);  // clips of 1 s per second
    std::printf("realtime sessions kept up at once: %d (engine bound about %.1f)\n", kept_up_most, engine_bound);
    state.counters["sessions"] = kept_up_most;
    // Sessions hold server threads while they last, so they are closed before the server is
    // stopped and its thread joined.
    context.stopping = true;
    sessions.close_all(context.limits.session_close_wait);
    http.stop();
    loop.join();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
// One iteration, as the body repeats its own requests and builds the model and server anew each
// time.
BENCHMARK(BM_Server)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
