// keyboard_rank in, fast keyboard_ranked out: the socket server with the real candidate ranker
// worker on a small model, beside the worker's own exchange, against the fast stage's 100 ms.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "desktop/infrastructure/imebridge/ime.h"
#include "desktop/infrastructure/imebridge/test_client.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "ranker/testing/model_writer.h"

namespace tovami::imebridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the whole path once: two model files, the ranker worker, a listening IME and a connected
// client with activation A1. The constructor returns after the server has registered the
// activation, so no benchmark pays for start-up or sends before its client is known. The process
// id in the folder name keeps two runs at the same time apart.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("ime-bench-" + std::to_string(getpid()));
  std::shared_ptr<keyboardmodel::Worker> worker;
  std::unique_ptr<IME> ime;
  std::unique_ptr<testing::Client> client;

  Setup() {
    using ranker::testing::random_model;
    using ranker::testing::Storage;
    fs::create_directories(dir);
    const std::string pick = (dir / "pick.safetensors").string(), score = (dir / "score.safetensors").string();
    ranker::testing::write_file(pick, ranker::testing::write_model(random_model(400, 2, 4, 64, 64, Storage::I8, 1)));
    ranker::testing::write_file(score, ranker::testing::write_model(random_model(400, 2, 4, 64, 64, Storage::I8, 2)));
    worker = *keyboardmodel::OpenModels(support::Context::Background(), TOVAMI_RANKER_PROGRAM, pick, score);
    ime = std::make_unique<IME>(IMEOptions{(dir / "sock").string(), nullptr, nullptr, nullptr});
    ime->Listen();
    // The verifier returns an empty error, so it admits whoever connects. It and the ranking stage
    // are set before the client dials, so the first hello already meets both.
    ime->RequireClientVerification([](const PeerIdentity&, const ClientHello&) { return support::Err(); });
    ime->ConfigureKeyboardRankingStages(worker, nullptr);
    client = std::make_unique<testing::Client>((dir / "sock").string());
    client->Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2}, {"capabilities", {"keyboard-ranking-v2", "keyboard-ordering-v1"}}});
    client->Send({{"op", "activate"}, {"activation", "A1"}});
    while (!ime->ActiveClient()) usleep(1000);
  }
  ~Setup() {
    // Teardown runs against the order of use: the client leaves, then the server that was handed
    // the worker goes, then the worker. The folder goes last because it holds the socket and both
    // model files.
    client.reset();
    ime.reset();
    worker.reset();
    fs::remove_all(dir);
  }
};

// The mean wall time of one iteration as a share of the fast stage's 100 ms budget.
void ShareOfBudget(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  // Guards the division below when no iteration ran. With 250 iterations in 500 ms the mean is 2
  // ms and the counter shows 0.02.
  if (state.iterations() == 0) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["of_100ms_budget"] = ms / 100.0;
}

// One server and worker for both benchmarks: the socket has one listener.
Setup& Shared() {
  static Setup setup;
  return setup;
}

contracts::KeyboardRankRequest Request(std::uint64_t revision) {
  contracts::KeyboardRankRequest r;
  // The session must match the activation A1 that Setup announced.
  r.Identity = {"A1", 1};
  r.Revision = revision;
  r.Input = "shi";
  r.Before = "今天我们去看看这件事情到底";
  for (int i = 0; i < 6; ++i) {
    // These characters take three bytes each in UTF-8, so i = 2 cuts bytes 6 to 8, the third
    // character. The closing 3 is the length of "shi".
    r.Candidates.push_back({{"c" + std::to_string(i), std::string("是时事十使市") .substr((i % 6) * 3, 3), "rime"}, 0, 3});
  }
  return r;
}

void BM_WorkerExchange(benchmark::State& state) {
  Setup& setup = Shared();
  std::uint64_t revision = 1;
  // Taken after Shared(), so building the models and starting the worker stay out of the mean.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = setup.worker->RankKeyboard(support::Context::Background(), Request(revision++));
    if (!r) {
      state.SkipWithError(support::MessageOf(r.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  ShareOfBudget(state, start);
}

void BM_KeyboardRankRoundTrip(benchmark::State& state) {
  Setup& setup = Shared();
  // The server lives on between those runs, so the revision has to keep rising. Starting again at
  // 1 would be a stale revision, which gets no answer line, and Read would wait out its time
  // limit.
  static std::uint64_t revision = 1;  // the benchmark runs this function more than once
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    json line = {{"op", "keyboard_rank"}, {"activation", "A1"}, {"revision", revision}};
    // Rendering and parsing the request happens inside the timed loop, so the round trip includes
    // this client-side cost.
    line["rankRequest"] = json::parse(contracts::ToJson(Request(revision)).dump());
    setup.client->Send(line);
    auto answer = setup.client->Read();
    if (!answer || (*answer)["op"] != "keyboard_ranked") {
      state.SkipWithError("no fast answer");
      break;
    }
    ++revision;
  }
  ShareOfBudget(state, start);
}

BENCHMARK(BM_WorkerExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyboardRankRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::imebridge
