// `speech pull` of a 1 GiB file from a loopback host against `curl -o` of the same file, and
// against `curl -o` followed by a sync of the file: speech pull's file is on the disk before it
// takes its name, while curl -o ends with the bytes in the page cache, so on a disk slower than
// the loopback the second is the peer of the same work. curl into a pipe (as speech reads it)
// shows the limit of that design.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/support/sha256.h"
#include "httplib.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/timed_run.h"

namespace {

namespace fs = std::filesystem;

double run_seconds(std::vector<std::string> argv, const std::vector<std::string>& env) {
  const speech::fixtures::TimedRun ran = speech::fixtures::timed_run(std::move(argv), env);
  return ran.status == 0 ? ran.seconds : -1;
}

void BM_PullAgainstCurl(benchmark::State& state) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  speech::fixtures::TempDir dir;
  const fs::path source = dir.path() / "big.gguf";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < kSize; written += block.size() * 8) {
      for (uint64_t& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string digest = *tovami::support::HashFile(source.string());
  httplib::Server server;
  server.Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    res.set_file_content(source.string(), "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::ofstream(dir.path() / "catalog.json")
      << "{\"models\":[{\"name\":\"big\",\"repository\":\"b/big\",\"type\":\"f32\",\"start\":[],\"revision\":\"" +
             std::string(40, '0') + "\",\"task\":\"detection\",\"languages\":[],\"voice_files\":false,\"files\":[{"
             "\"type\":\"f32\",\"file\":\"big.gguf\",\"size\":" + std::to_string(kSize) + ",\"sha256\":\"" + digest +
             "\"}]}]}";
  const std::vector<std::string> env = {"SPEECH_TEST_CATALOG=" + (dir.path() / "catalog.json").string(),
                                        "SPEECH_TEST_HOST=" + base, "SPEECH_MODEL_DIR=" + dir.file("models"),
                                        "SPEECH_NO_UPDATE_CHECK=1"};
  double speech_mbps = 0, curl_mbps = 0, pipe_mbps = 0, synced_mbps = 0;
  // Alternating runs, the best of three each: the machine is shared.
  for (auto _ : state) {
    double ours = 1e9, theirs = 1e9, piped = 1e9, synced = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double c = run_seconds({"/usr/bin/curl", "--silent", "--location", "-o", dir.file("curl.out"),
                                    base + "b/big/resolve/" + std::string(40, '0') + "/big.gguf"}, {});
      fs::remove(dir.path() / "curl.out");
      const double s = run_seconds({SPEECH_TESTHOST, "pull", "big"}, env);
      fs::remove_all(dir.path() / "models");
      // curl writing into a pipe, as it does for speech: the limit of that design.
      const double p = run_seconds({"/bin/sh", "-c", "/usr/bin/curl --silent --location '" + base + "b/big/resolve/" +
                                    std::string(40, '0') + "/big.gguf' | cat > '" + dir.file("pipe.out") + "'"}, {});
      fs::remove(dir.path() / "pipe.out");
      const double y = run_seconds({"/bin/sh", "-c", "/usr/bin/curl --silent --location -o '" + dir.file("synced.out") +
                                    "' '" + base + "b/big/resolve/" + std::string(40, '0') + "/big.gguf' && sync '" +
                                    dir.file("synced.out") + "'"}, {});
      fs::remove(dir.path() / "synced.out");
      if (y > 0) synced = std::min(synced, y);
      if (p > 0) piped = std::min(piped, p);
      if (c > 0) theirs = std::min(theirs, c);
      if (s > 0) ours = std::min(ours, s);
    }
    pipe_mbps = kSize / piped / 1e6;
    speech_mbps = kSize / ours / 1e6;
    curl_mbps = kSize / theirs / 1e6;
    synced_mbps = kSize / synced / 1e6;
  }
  fs::remove_all(dir.path() / "models");
  state.counters["speech_MBps"] = speech_mbps;
  state.counters["curl_MBps"] = curl_mbps;
  state.counters["curl_pipe_MBps"] = pipe_mbps;
  state.counters["curl_sync_MBps"] = synced_mbps;
  state.counters["ratio"] = curl_mbps > 0 ? speech_mbps / curl_mbps : 0;
  state.counters["ratio_synced"] = synced_mbps > 0 ? speech_mbps / synced_mbps : 0;
  std::printf("speech pull %.0f MB/s, curl -o %.0f MB/s (ratio %.2f), curl -o then sync %.0f MB/s (ratio %.2f, goal "
              "0.9); curl into a pipe %.0f MB/s\n",
              speech_mbps, curl_mbps, curl_mbps > 0 ? speech_mbps / curl_mbps : 0, synced_mbps,
              synced_mbps > 0 ? speech_mbps / synced_mbps : 0, pipe_mbps);
  server.stop();
  listener.join();
}
BENCHMARK(BM_PullAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
