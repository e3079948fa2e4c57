// The fast ranking stage's worker exchange with the real candidate ranker on a small model,
// against the stage's 100 ms budget.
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

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("ime-bench-" + std::to_string(getpid()));
  std::shared_ptr<keyboardmodel::Worker> worker;
  std::unique_ptr<IME> ime;
  std::unique_ptr<testing::Client> client;

  Setup() {
    using ranker::testing::RandomModel;
    using ranker::testing::Storage;
    fs::create_directories(dir);
    const std::string pick = (dir / "pick.safetensors").string(), score = (dir / "score.safetensors").string();
    ranker::testing::WriteFile(pick, ranker::testing::WriteModel(RandomModel(400, 2, 4, 64, 64, Storage::I8, 1)));
    ranker::testing::WriteFile(score, ranker::testing::WriteModel(RandomModel(400, 2, 4, 64, 64, Storage::I8, 2)));
    worker = *keyboardmodel::OpenModels(support::Context::Background(), TOVAMI_RANKER_PROGRAM, pick, score);
    ime = std::make_unique<IME>(IMEOptions{(dir / "sock").string(), nullptr, nullptr, nullptr});
    ime->Listen();
    ime->RequireClientVerification([](const PeerIdentity&, const ClientHello&) { return support::Err(); });
    ime->ConfigureKeyboardRankingStages(worker, nullptr);
    client = std::make_unique<testing::Client>((dir / "sock").string());
    client->Send({{"op", "hello"}, {"build", "b"}, {"protocol", 2}, {"capabilities", {"keyboard-ranking-v2", "keyboard-ordering-v1"}}});
    client->Send({{"op", "activate"}, {"activation", "A1"}});
    while (!ime->ActiveClient()) usleep(1000);
  }
  ~Setup() {
    client.reset();
    ime.reset();
    worker.reset();
    fs::remove_all(dir);
  }
};

contracts::KeyboardRankRequest Request(std::uint64_t revision) {
  contracts::KeyboardRankRequest r;
  r.Identity = {"A1", 1};
  r.Revision = revision;
  r.Input = "shi";
  r.Before = "今天我们去看看这件事情到底";
  for (int i = 0; i < 6; ++i) {
    r.Candidates.push_back({{"c" + std::to_string(i), std::string("是时事十使市") .substr((i % 6) * 3, 3), "rime"}, 0, 3});
  }
  return r;
}

void BM_WorkerExchange(benchmark::State& state) {
  static Setup setup;
  std::uint64_t revision = 1;
  for (auto _ : state) {
    auto r = setup.worker->RankKeyboard(support::Context::Background(), Request(revision++));
    if (!r) {
      state.SkipWithError(support::MessageOf(r.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_WorkerExchange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::imebridge
