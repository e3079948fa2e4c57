// `speech pull` through the test hub the desktop's store is tested with, which redirects as the
// real hub does: each small file by a 307 to its cache on the hub's host, the weights by a 302 to
// its CDN on another loopback address. The real speech_testhost runs as a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "platform/testing/model_hub.h"
#include "platform/testing/redirect_cases.h"
#include "speech/testing/file_bytes.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace speech::store {
namespace {

namespace fs = std::filesystem;
using tovami::platform::testing::ModelHub;
using tovami::platform::testing::TempDir;
using tovami::testsupport::ReadFile;
using tovami::testsupport::WriteFile;
using Outcome = tovami::platform::testing::RunOutput;

const std::string kRepository = "test/Qwen3-ASR-Tiny";
const std::string kRevision = "5eb144179a02acc5e5ba31e748d22b0cf3e303b0";
const std::string kToken = "hf_hubPullToken77";

class HubPull : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
    const fs::path checkpoint = fs::path(dir_.Path()) / "checkpoint";
    tovami::platform::testing::FileRun make;
    make.program = TOVAMI_PYTHON;
    make.args = {std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr/tiny_checkpoint.py", checkpoint.string(),
                 "--shards", "2"};
    const Outcome made = tovami::platform::testing::RunCapturing(make);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string list;
    for (const auto& e : fs::recursive_directory_iterator(checkpoint)) {
      if (!e.is_regular_file()) continue;
      const std::string file = e.path().lexically_relative(checkpoint).string();
      const std::string bytes = ReadFile(e.path());
      hub_.Put(kRepository, kRevision, file, bytes);
      files_.push_back(file);
      bytes_ += bytes.size();
      list += std::string(list.empty() ? "" : ",") + "{\"file\":\"" + file + "\",\"size\":" + std::to_string(bytes.size()) +
              ",\"sha256\":\"" + fixtures::sha256(bytes) + "\"}";
    }
    WriteFile(catalog(), "{\"models\":[{\"name\":\"tiny-asr\",\"repository\":\"test/Tiny-ASR-GGUF\",\"type\":\"q8_0\","
                         "\"start\":[\"en\"],\"revision\":\"" + std::string(40, '0') + "\",\"task\":\"recognition\","
                         "\"languages\":[\"en\"],\"voice_files\":false,\"source\":{\"family\":\"qwen3-asr\",\"repository\":\"" +
                         kRepository + "\",\"revision\":\"" + kRevision + "\",\"files\":[" + list + "]},\"files\":["
                         "{\"type\":\"q8_0\",\"file\":\"Tiny-ASR-Q8_0.gguf\",\"size\":300000,\"sha256\":\"" +
                         std::string(64, '0') + "\"}]}]}");
  }

  std::string catalog() const { return (fs::path(dir_.Path()) / "catalog.json").string(); }
  std::string address(const std::string& file) const { return "/" + kRepository + "/resolve/" + kRevision + "/" + file; }

  Outcome pull() {
    tovami::platform::testing::FileRun run;
    run.program = SPEECH_TESTHOST;
    run.args = {"pull", "tiny-asr"};
    run.unset = {"HF_TOKEN", "HF_ENDPOINT", "SPEECH_TEST_HOST", "NO_COLOR"};
    run.set = {"SPEECH_TEST_CATALOG=" + catalog(), "SPEECH_MODEL_DIR=" + (fs::path(dir_.Path()) / "models").string(),
               "HF_ENDPOINT=" + hub_.Base() + "/", "HF_TOKEN=" + kToken, "SPEECH_NO_UPDATE_CHECK=1",
               "TOVAMI_MODEL_PINS=" + (fs::path(dir_.Path()) / "no-pins.jsonl").string(), "SPEECH_TEST_STALL_SECONDS=10"};
    return tovami::platform::testing::RunCapturing(run);
  }

  TempDir dir_;
  ModelHub hub_;
  std::vector<std::string> files_;
  std::size_t bytes_ = 0;
};

TEST_F(HubPull, FetchesThroughTheHubsRedirectsWithTheTokenAtTheHubAlone) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = pull();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(o.status, 0) << o.err;
  int at_hub = 0, at_cdn = 0;
  for (const ModelHub::Visit& v : hub_.Visits()) {
    if (v.host == ModelHub::Host::kHub) {
      ++at_hub;
      EXPECT_EQ(v.authorization, "Bearer " + kToken) << v.path;
    } else {
      ++at_cdn;
      EXPECT_EQ(v.authorization, "") << "the token never goes to the CDN: " << v.path;
      EXPECT_EQ(v.status, 200) << v.path;
    }
  }
  // Each small file is asked for at the hub and its cache; each shard at the hub, then at its CDN.
  const int shards = static_cast<int>(std::count_if(files_.begin(), files_.end(), [](const std::string& f) {
    return f.size() > 12 && f.compare(f.size() - 12, 12, ".safetensors") == 0;
  }));
  EXPECT_EQ(shards, 2);
  EXPECT_EQ(at_cdn, shards);
  EXPECT_EQ(at_hub, 2 * static_cast<int>(files_.size()) - shards);
  EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
  std::printf("speech pull fetched %zu files, %zu bytes (%d requests at the hub, %d at its CDN) and made the model in %.1f s\n",
              files_.size(), bytes_, at_hub, at_cdn, seconds);
}

// A redirect that leaves the web or goes round is refused, and the message says which.
TEST_F(HubPull, ARedirectToAnotherSchemeOrInALoopIsRefusedWithAMessageThatSaysSo) {
  hub_.Redirect(ModelHub::Host::kHub, address("config.json"), 302, "ftp://127.0.0.1/config.json");
  Outcome o = pull();
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("config.json failed: 127.0.0.1:"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" redirected it to a ftp: address, which is not followed: only HTTP and HTTPS are"), std::string::npos)
      << o.err;

  hub_.Redirect(ModelHub::Host::kHub, address("config.json"), 302, hub_.CdnBase() + "/round");
  hub_.Redirect(ModelHub::Host::kCdn, "/round", 307, hub_.Base() + address("config.json"));
  o = pull();
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("the redirects from 127.0.0.1:"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" go round in a loop (back to " + hub_.Base() + address("config.json") + ")"), std::string::npos)
      << o.err;

  // A loop through a signed address names it without its signature.
  hub_.Redirect(ModelHub::Host::kCdn, "/round", 0, "");
  hub_.Redirect(ModelHub::Host::kHub, address("config.json"), 302, hub_.CdnBase() + "/signed?Expires=1&Signature=s3cr3t");
  hub_.Redirect(ModelHub::Host::kCdn, "/signed", 307, hub_.CdnBase() + "/signed?Expires=1&Signature=s3cr3t");
  o = pull();
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find(" go round in a loop (back to " + hub_.CdnBase() + "/signed)"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos) << o.err;
  for (const ModelHub::Visit& v : hub_.Visits()) {
    if (v.host == ModelHub::Host::kCdn) {
      EXPECT_EQ(v.authorization, "") << v.path;
    }
  }
}

// Once a hop has left the hub, the token is not sent again, not even when a later hop comes back
// to the hub's own host.
TEST_F(HubPull, TheTokenIsNotSentAgainAfterAHopBackToTheHub) {
  const std::string back = "/api/resolve-cache/models/" + kRepository + "/" + kRevision + "/config.json";
  hub_.Redirect(ModelHub::Host::kHub, address("config.json"), 302, hub_.CdnBase() + "/away");
  hub_.Redirect(ModelHub::Host::kCdn, "/away", 307, hub_.Base() + back + "?etag=%22back%22");
  const Outcome o = pull();
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> hops;
  for (const ModelHub::Visit& v : hub_.Visits()) {
    if (v.path == address("config.json")) {
      hops.push_back("hub " + v.authorization);
    } else if (v.path == "/away") {
      hops.push_back("cdn " + v.authorization);
    } else if (v.path == back) {
      hops.push_back("back " + v.authorization);
    }
  }
  EXPECT_EQ(hops, (std::vector<std::string>{"hub Bearer " + kToken, "cdn ", "back "}));
}

// A pull cut in a shard resumes at the CDN with the Range carried through the hub's redirect.
TEST_F(HubPull, AResumedShardAsksForItsRangeAtEveryHop) {
  std::string shard;
  for (const std::string& f : files_) {
    if (f.size() > 12 && f.compare(f.size() - 12, 12, ".safetensors") == 0) shard = f;
  }
  ASSERT_FALSE(shard.empty());
  const std::size_t cut = 4096;
  hub_.Cut(shard, cut);
  const Outcome lost = pull();
  EXPECT_NE(lost.status, 0);
  hub_.Cut("", 0);
  const Outcome o = pull();
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string range = "bytes=" + std::to_string(cut) + "-";
  EXPECT_EQ(hub_.Ranges(shard).back(), range);
  int at_hub = 0;
  for (const ModelHub::Visit& v : hub_.Visits()) {
    if (v.host == ModelHub::Host::kHub && v.path == address(shard) && v.range == range) ++at_hub;
  }
  EXPECT_EQ(at_hub, 1);
}

// The redirect table the desktop's client is held to as well
// (HttpClientRedirects.FollowsTheRedirectTable), each chain in front of config.json.
TEST_F(HubPull, FollowsTheRedirectTable) {
  using tovami::platform::testing::RedirectCase;
  using tovami::platform::testing::RedirectChain;
  const std::string range = "bytes=" + std::to_string(tovami::platform::testing::kRangeFrom) + "-";
  for (const RedirectCase& c : tovami::platform::testing::RedirectCases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fs::path(dir_.Path()) / "models");
    const RedirectChain chain(hub_, c, kRepository, kRevision, "config.json");
    chain.Install();
    if (c.range) {
      // A pull cut in config.json leaves its first bytes, which the next pull asks the rest of.
      hub_.Cut("config.json", tovami::platform::testing::kRangeFrom);
      const Outcome lost = pull();
      EXPECT_NE(lost.status, 0);
      hub_.Cut("", 0);
    }
    const std::size_t before = hub_.Visits().size();
    const Outcome o = pull();
    const auto all = hub_.Visits();
    const auto seen = chain.Of(std::vector<ModelHub::Visit>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
    EXPECT_EQ(RedirectChain::Tokens(seen), c.token_at);
    for (const ModelHub::Visit& v : seen) {
      EXPECT_EQ(v.range, c.range ? range : "") << v.path;
    }
    if (c.refusal == RedirectCase::Refusal::kNone) {
      ASSERT_EQ(o.status, 0) << o.err;
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().status, c.final_status);
    } else {
      EXPECT_NE(o.status, 0);
      for (const std::string& words : chain.Says()) EXPECT_NE(o.err.find(words), std::string::npos) << o.err;
    }
    hub_.Redirect(ModelHub::Host::kHub, chain.Start(), 0, "");
  }
}

}  // namespace
}  // namespace speech::store
