// The speech model made on the user's machine from the publisher's files: a loopback hub at
// HF_ENDPOINT serves a tiny Qwen3-ASR checkpoint in the publisher's layout, under the hub's own
// addresses and through its redirects (its cache for small files, its CDN on another host for
// the weights); the test catalogue pins each of its files by size and SHA-256. Through the real
// program's onboarding: the card says what the download costs before any click, refuses what
// cannot work before fetching, names a file whose digest is wrong, and otherwise downloads,
// prepares and dictates with the model.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "core/support/sha256.h"
#include "desktop/ui/shared/copy/copy.h"
#include "models/catalog.h"
#include "platform/testing/model_hub.h"
#include "tests/e2e/session.h"
#include "testsupport/published.h"

namespace tovami::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kRecognition(200);
constexpr const char* kRepository = "Qwen/Qwen3-ASR-1.7B";
constexpr const char* kRevision = "7278e1e70fe206f11671096ffdd38061171dd6e5";

std::string Sha(const std::string& bytes) {
  support::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

constexpr const char* kToken = "hf_e2eSecretToken42";
// The weights in two shards beside their index, as the publisher stores them.
constexpr std::array<const char*, 2> kShards = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};

// The publisher's repository at its revision on a hub that answers as the real one: its small
// files through a 307 to its cache on the hub's host, its weights through a 302 to its CDN on
// another loopback address; a file can be served with other bytes.
struct Hub : platform::testing::ModelHub {
  explicit Hub(const std::map<std::string, std::string>& content) {
    for (const auto& [path, bytes] : content) Serve(path, bytes);
  }
  void Serve(const std::string& path, const std::string& bytes) { Put(kRepository, kRevision, path, bytes); }
};

class CheckpointModel : public SessionTest {
 protected:
  // The rigged tiny checkpoint (it hears "hello world") as the publisher lays it out; empty
  // with why in `why` when it could not be written.
  std::map<std::string, std::string> MakeCheckpoint(std::string& why) {
    const fs::path folder = fs::path(session_->Folder()) / "checkpoint";
    const std::string command = Quote(TOVAMI_PYTHON) + " " +
                                Quote(std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr/tiny_checkpoint.py") + " " +
                                Quote(folder.string()) + " --rigged --shards 2 2>&1";
    int status = 0;
    const std::string out = Capture(command, &status);
    std::map<std::string, std::string> files;
    if (status != 0) {
      why = "tiny_checkpoint.py: " + out;
      return files;
    }
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = ReadFile(e.path().string());
    }
    return files;
  }

  // The test catalogue with the bundle's model made from the checkpoint `pinned`, expecting an
  // output of `out_size` bytes; written beside the session's, its path returned.
  std::string PinCheckpoint(const std::map<std::string, std::string>& pinned, std::int64_t out_size, const std::string& name) {
    auto catalog = models::Parse(session_->CatalogText());
    if (!catalog || catalog->Artifacts.size() != 1) return "";
    models::Artifact& a = catalog->Artifacts[0];
    models::File& model = a.Files.at("model");
    model.URL.clear();
    model.SHA256 = std::string(models::kUnknownDigest);
    model.SizeBytes = out_size;
    model.Checkpoint = {kRepository, kRevision, "q8_0", {}};
    for (const auto& [path, bytes] : pinned) {
      model.Checkpoint.Files[path] = {"", Sha(bytes), static_cast<std::int64_t>(bytes.size())};
    }
    a.Source.SizeBytes = out_size;
    a.Source.SHA256 = models::InventoryDigest(a.Files);
    artifact_ = a.ID;
    member_ = model.Member;
    fetch_ = models::FetchBytes(a);
    const std::string text = models::ToJson(*catalog).dump(2);
    if (!models::Parse(text)) return "";
    const std::string path = (fs::path(session_->Folder()) / name).string();
    std::ofstream(path) << text;
    return path;
  }

  json Atspi(const std::string& verb, pid_t pid, const std::string& arg) {
    auto j = json::parse(Session::Output(Quote(TOVAMI_PYTHON) + " " +
                                         Quote(std::string(TOVAMI_SOURCE_DIR) + "/tests/e2e/atspi_entry.py") + " " + verb +
                                         " " + std::to_string(pid) + " " + Quote(arg)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  // Onboarding from its start to the speech model's card, whose offer holds `part`: the text
  // of the innermost element saying it, empty when it never showed.
  std::string OfferOnTheModelStep(pid_t pid, const std::string& part) {
    std::string offer;
    Eventually([&] {
      const json found = Atspi("containing", pid, part);
      if (found.value("found", false)) {
        offer = found.value("name", "");
        return true;
      }
      for (const char* forward : {"Continue without an account", "Get started"})
        if (session_->Press(pid, forward)) break;
      return false;
    });
    return offer;
  }

  pid_t StartOnboarding(const std::string& catalog) {
    json prefs = Session::PreparedPreferences();
    prefs["onboardingCompleted"] = false;
    session_->WritePreferences(prefs);
    return session_->Start({}, {"HF_ENDPOINT=" + hub_->Base(), "HF_TOKEN=" + std::string(kToken),
                                "TOVAMI_TEST_CATALOG=" + catalog});
  }

  bool LoggedSince(std::size_t from, const std::string& event, const json& match) {
    const auto events = session_->Events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const json& e = events[i];
      if (e.value("event", "") != event) continue;
      bool all = true;
      for (auto it = match.begin(); it != match.end(); ++it) all = all && e.contains(it.key()) && e[it.key()] == it.value();
      if (all && !(event == "hold_register" && e.contains("code"))) return true;
    }
    return false;
  }

  json Entry(pid_t pid) {
    auto j = json::parse(Session::Output(Quote(TOVAMI_PYTHON) + " " +
                                         Quote(std::string(TOVAMI_SOURCE_DIR) + "/tests/e2e/atspi_entry.py") + " text " +
                                         std::to_string(pid)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  fs::path Published() const { return fs::path(session_->DataDir()) / "models" / artifact_; }

  std::unique_ptr<Hub> hub_;
  std::string artifact_, member_;
  std::int64_t fetch_ = 0;
};

TEST_P(CheckpointModel, OnboardingRefusesWhatCannotWorkThenDownloadsPreparesAndDictates) {
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFilesMissing());
  std::string why;
  const auto checkpoint = MakeCheckpoint(why);
  ASSERT_FALSE(checkpoint.empty()) << why;
  ASSERT_TRUE(checkpoint.count("config.json")) << "the checkpoint has no config.json";
  for (const char* shard : kShards) ASSERT_TRUE(checkpoint.count(shard)) << shard;
  hub_ = std::make_unique<Hub>(checkpoint);
  const ui::copy::Catalog en = ui::copy::For("en");

  // Too little room: the card says so before any click and offers no Download; looking again
  // is refused without a byte fetched, with the figures.
  const std::string huge = PinCheckpoint(checkpoint, std::int64_t{1} << 52, "catalog-huge.json");
  ASSERT_FALSE(huge.empty());
  pid_t pid = StartOnboarding(huge);
  ASSERT_GT(pid, 0);
  const std::string short_offer = OfferOnTheModelStep(pid, "Needs ");
  EXPECT_NE(short_offer.find("Needs "), std::string::npos) << session_->Frames();
  EXPECT_NE(short_offer.find(" free in " + (fs::path(session_->DataDir()) / "models").string() + "; "), std::string::npos)
      << short_offer << session_->Frames();
  EXPECT_NE(short_offer.find(" are free. Free some space, then check again."), std::string::npos) << short_offer;
  std::size_t from = session_->Events().size();
  EXPECT_FALSE(session_->Has(pid, "Download"));
  ASSERT_TRUE(Eventually([&] { return session_->Press(pid, "Check again"); }));
  EXPECT_TRUE(Eventually([&] { return LoggedSince(from, "model_status", {{"outcome", "failed"}}); })) << session_->LogText();
  EXPECT_EQ(hub_->Requests(), 0);
  EXPECT_EQ(session_->Stop(pid), 0);

  // One file served with other bytes than its pin: named, and nothing published.
  const std::string pinned = PinCheckpoint(checkpoint, 4 * 1024 * 1024, "catalog-checkpoint.json");
  ASSERT_FALSE(pinned.empty());
  std::string spoiled = checkpoint.at("config.json");
  spoiled.back() = spoiled.back() == ' ' ? '\n' : ' ';
  hub_->Serve("config.json", spoiled);
  pid = StartOnboarding(pinned);
  ASSERT_GT(pid, 0);
  const std::string offer = OfferOnTheModelStep(pid, "Downloads ");
  EXPECT_NE(offer.find("Downloads " + en.Bytes(fetch_) + " once · needs "), std::string::npos) << offer;
  EXPECT_NE(offer.find(" are free"), std::string::npos) << offer;
  from = session_->Events().size();
  ASSERT_TRUE(Eventually([&] { return session_->Press(pid, "Download"); }));
  // Named by the host that sent it: here the hub HF_ENDPOINT names, not the publisher's.
  const std::string host = hub_->Base().substr(hub_->Base().find("://") + 3);
  EXPECT_TRUE(Eventually([&] {
    return Atspi("containing", pid,
                 "config.json from " + host + " does not match its pinned SHA-256, so nothing was installed. Try again "
                 "to fetch it anew.")
        .value("found", false);
  })) << session_->LogText();
  EXPECT_FALSE(fs::exists(Published()));
  // Checked as soon as it was whole: the weights were never asked for. The log says why, and of
  // which file.
  for (const char* shard : kShards) EXPECT_TRUE(hub_->Ranges(shard).empty()) << shard;
  EXPECT_TRUE(LoggedSince(from, "model_status", {{"outcome", "failed"}, {"reason", "download_digest"}, {"file", "config.json"}}))
      << session_->LogText();

  // Served right again: "Try again" fetches, verifies, prepares and publishes.
  hub_->Serve("config.json", checkpoint.at("config.json"));
  from = session_->Events().size();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return session_->Press(pid, "Try again"); }));
  EXPECT_TRUE(Eventually([&] { return LoggedSince(from, "model_status", {{"phase", "preparing"}}); }, kRecognition))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return LoggedSince(from, "model_status", {{"outcome", "ready"}}); }, kRecognition))
      << session_->LogText();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(fs::exists(Published() / member_));
  EXPECT_NE(ReadFile((Published() / ".verified.json").string()).find("\"checkpoints\""), std::string::npos);
  // The token went to the hub with every request, and never to the CDN, which served the weights.
  const auto visits = hub_->Visits();
  int at_hub = 0, at_cdn = 0;
  for (const auto& v : visits) {
    if (v.host == Hub::Host::kHub) {
      ++at_hub;
      EXPECT_EQ(v.authorization, std::string("Bearer ") + kToken) << v.path;
    } else {
      ++at_cdn;
      EXPECT_EQ(v.authorization, "") << v.path;
    }
  }
  EXPECT_GT(at_cdn, 0);
  for (const char* shard : kShards) EXPECT_EQ(hub_->Ranges(shard).size(), 1u) << shard;
  // Neither the token nor the CDN's signed addresses reach the diagnostics log.
  EXPECT_EQ(session_->LogText().find(kToken), std::string::npos);
  EXPECT_EQ(session_->LogText().find("Signature="), std::string::npos);
  std::printf("Downloaded %zu files, %lld bytes (%d requests at the hub, %d at its CDN) and prepared the model in %.1f s\n",
              checkpoint.size(), static_cast<long long>(fetch_), at_hub, at_cdn, seconds);
  // The checkpoint's files are gone once the model is made.
  for (const auto& e : fs::directory_iterator(fs::path(session_->DataDir()) / "models" / ".downloads"))
    EXPECT_FALSE(e.is_directory()) << e.path();
  EXPECT_EQ(session_->Stop(pid), 0);

  // The next start finds the model in place, fetches nothing, and dictates into a GTK entry.
  auto target = session_->Desktop().Window({"entry:field"});
  ASSERT_TRUE(target && target->Focus("field"));
  session_->Desktop().Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())});
  ASSERT_TRUE(Eventually([&] { return Entry(target->Pid()).value("focused", false); }));
  session_->WritePreferences(Session::PreparedPreferences());
  const int hits = hub_->Requests();
  from = session_->Events().size();
  pid = session_->Start({"--launched-at-login"}, {"HF_ENDPOINT=" + hub_->Base(), "TOVAMI_TEST_CATALOG=" + pinned});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return LoggedSince(from, "model_status", {{"outcome", "ready"}}); }, kRecognition))
      << session_->LogText();
  EXPECT_EQ(hub_->Requests(), hits);
  ASSERT_TRUE(Eventually([&] { return LoggedSince(from, "hold_register", json::object()); })) << session_->LogText();
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keydown", "Alt_R"}), 0);
  const bool listening = Eventually([&] { return session_->Has(pid, "Listening…"); }) &&
                         Eventually([&] { return LoggedSince(from, "session_state", {{"state", "capturing"}}); });
  const int played = session_->Pulse()->Run("paplay -d mic " + Quote(session_->HelloWave()));
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keyup", "Alt_R"}), 0);
  ASSERT_TRUE(listening) << session_->LogText();
  ASSERT_EQ(played, 0);
  ASSERT_TRUE(Eventually([&] { return !Entry(target->Pid()).value("text", "").empty(); }, kRecognition))
      << Entry(target->Pid()).dump() << session_->LogText();
  std::printf("The model made from the checkpoint heard \"%s\"\n", Entry(target->Pid()).value("text", "").c_str());
  EXPECT_EQ(session_->Quit(pid), "");
}

INSTANTIATE_TEST_SUITE_P(Desktop, CheckpointModel, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
