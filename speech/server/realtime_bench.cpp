// The memory of Realtime audio: 16 sessions each holding a full buffer (25 MiB of 16-bit PCM,
// in appends of 1 MiB) that all commit at once, against the audio they hold (16 x 25 MiB) and
// beside its peer, 16 uploads of the same audio to /v1/audio/transcriptions at once, sent from
// one copy. Each figure is the peak resident size over the size before, on the stand-in
// recognizer, whose own work holds no copy of the audio: what is measured is the server's (and
// the request's copies the engine's interface makes).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/freed_memory.h"
#include "speech/core/wave.h"
#include "speech/server/connections.h"
#include "speech/server/front.h"
#include "speech/server/model_table.h"
#include "speech/server/realtime.h"
#include "speech/server/speech_body.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"
#include "speech/worker/base64.h"

namespace {

using namespace speech;

constexpr size_t kSessions = 16;
constexpr size_t kAppend = 1 << 20;
constexpr size_t kAppends = 25;

// The kernel's figure of this process, in MiB: "VmRSS" now or "VmHWM" at its peak.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// From now on the peak counts afresh.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string pcm_bytes(size_t bytes) {
  std::string pcm(bytes, '\0');
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto v = static_cast<int16_t>(9000.0 * std::sin(static_cast<double>(i / 2) * 0.05));
    pcm[i] = static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    pcm[i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return pcm;
}

void BM_RealtimeAudioMemory(benchmark::State& state) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // As speech serve has it: blocks of megabytes go back to the system as they are freed.
  tovami::platform::GiveBackLargeBlocks(1 << 20, 2 << 20);
  fixtures::TestFamilies families;
  fixtures::TempDir dir;
  for (auto _ : state) {
    worker::ModelSettings settings;
    server::ModelTable table(settings);
    fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
    table.add(fixtures::write_test_model(dir.path(), listener, "asr.gguf"), "");
    server::ServerLimits limits;
    limits.sessions_per_peer = static_cast<int>(kSessions);
    limits.jobs_per_peer = static_cast<int>(kSessions);
    const std::unique_ptr<httplib::Server> made = server::make_http_server(limits);
    httplib::Server& http = *made;
    const int port = http.bind_to_any_port("127.0.0.1");
    server::RequestGuard guard("127.0.0.1", port, {});
    server::RealtimeSessions sessions;
    server::RouteContext context{table, guard, limits, {}, &sessions, {}};
    server::register_routes(context, http);
    server::register_realtime_route(http, context);
    http.set_logger([](const httplib::Request&, const httplib::Response&) {});
    std::thread loop([&] { http.listen_after_bind(); });
    http.wait_until_ready();

    const std::string pcm = pcm_bytes(kAppend);
    const std::string append = "{\"type\":\"input_audio_buffer.append\",\"audio\":\"" +
                               worker::encode_base64(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()) + "\"}";
    const double held_mib = static_cast<double>(kSessions * kAppend * kAppends) / (1 << 20);

    // Realtime: every session fills its buffer, then all commit at once.
    const double before = status_mib("VmRSS");
    reset_peak();
    std::atomic<size_t> filled{0}, transcribed{0};
    // What the full buffers hold before any commit, and the peak while they filled.
    double filled_rss = 0, filled_peak = 0;
    // The last session to fill takes the figures, then lets every session commit.
    auto arrive = [&] {
      if (filled.fetch_add(1) + 1 == kSessions) {
        filled_rss = status_mib("VmRSS") - before;
        filled_peak = status_mib("VmHWM") - before;
        filled.fetch_add(1);
      }
    };
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kSessions; ++c) {
      clients.emplace_back([&] {
        httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime");
        ws.set_read_timeout(600, 0);
        if (!ws.connect()) {
          std::printf("a session was refused\n");
          arrive();
          return;
        }
        std::string message;
        ws.read(message);
        for (size_t i = 0; i < kAppends; ++i) ws.send(append);
        // The answer to an event of no known type tells that the appends before it are in.
        ws.send("{\"type\":\"probe\",\"event_id\":\"filled\"}");
        while (ws.read(message) == httplib::ws::Text && message.find("\"filled\"") == std::string::npos) {
        }
        arrive();
        while (filled.load() <= kSessions) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ws.send("{\"type\":\"input_audio_buffer.commit\"}");
        while (ws.read(message) == httplib::ws::Text) {
          if (message.find("transcription.completed") != std::string::npos) {
            transcribed.fetch_add(1);
            break;
          }
          if (message.find("transcription.failed") != std::string::npos) {
            std::printf("failed: %s\n", message.substr(0, 300).c_str());
            break;
          }
        }
        ws.close();
      });
    }
    for (auto& t : clients) t.join();
    const double realtime_peak = status_mib("VmHWM") - before;
    std::printf("realtime: %zu of %zu sessions committed %.0f MiB of PCM in all; peak +%.0f MiB (%.2f x the audio)\n",
                transcribed.load(), kSessions, held_mib, realtime_peak, realtime_peak / held_mib);
    std::printf("realtime: full buffers +%.0f MiB (%.2f x the audio), peak while filling +%.0f MiB\n", filled_rss,
                filled_rss / held_mib, filled_peak);

    // The peer: 16 uploads of the same audio at once.
    std::vector<int16_t> samples(kAppend * kAppends / 2 - 1024);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(9000.0 * std::sin(static_cast<double>(i) * 0.05));
    }
    std::string wave = speech::wave_header(24000, static_cast<uint32_t>(2 * samples.size()));
    wave.append(reinterpret_cast<const char*>(samples.data()), 2 * samples.size());
    std::vector<int16_t>().swap(samples);
    // One request's bytes, which every client sends from this one copy.
    const std::string boundary = "bench-boundary";
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" +
                             wave + "\r\n--" + boundary + "--\r\n";
    std::string().swap(wave);
    const std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n";
    const double upload_before = status_mib("VmRSS");
    reset_peak();
    std::atomic<size_t> answered{0};
    std::vector<std::thread> uploads;
    for (size_t c = 0; c < kSessions; ++c) {
      uploads.emplace_back([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        for (const std::string* part : {&head, &form}) {
          for (size_t sent = 0; ok && sent < part->size();) {
            const ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) sent += static_cast<size_t>(n);
          }
        }
        std::string answer;
        char buf[4096];
        for (ssize_t n = 0; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0) answered.fetch_add(1);
      });
    }
    for (auto& t : uploads) t.join();
    const double upload_peak = status_mib("VmHWM") - upload_before;
    std::printf("uploads: %zu of %zu answered; peak +%.0f MiB (%.2f x the audio)\n", answered.load(), kSessions,
                upload_peak, upload_peak / held_mib);
    std::printf("realtime / uploads %.2f; realtime / the %.0f MiB of audio held %.2f\n", realtime_peak / upload_peak,
                held_mib, realtime_peak / held_mib);
    state.counters["realtime_peak_mib"] = realtime_peak;
    state.counters["upload_peak_mib"] = upload_peak;
    state.counters["ratio_to_audio"] = realtime_peak / held_mib;
    context.stopping = true;
    sessions.close_all(context.limits.session_close_wait);
    http.stop();
    loop.join();
  }
}
BENCHMARK(BM_RealtimeAudioMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
