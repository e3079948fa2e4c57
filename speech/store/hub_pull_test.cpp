// `speech pull` through the test hub the desktop's store is tested with, which redirects as the
// real hub does: each small file by a 307 to its cache on the hub's host, the weights by a 302 to
// its CDN on another loopback address. The real speech_testhost runs as a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "platform/testing/model_hub.h"
#include "platform/testing/redirect_cases.h"
#include "speech/testing/file_bytes.h"
#include "speech/worker/base64.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace speech::store {
namespace {

namespace fs = std::filesystem;
using tovami::platform::testing::LoopbackServer;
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

  // `extra` entries ("NAME=value") win over the usual ones.
  Outcome pull(const std::vector<std::string>& extra = {}, const std::string& model = "tiny-asr") {
    tovami::platform::testing::FileRun run;
    run.program = SPEECH_TESTHOST;
    run.args = {"pull", model};
    run.unset = {"HF_TOKEN", "HF_ENDPOINT", "SPEECH_TEST_HOST", "NO_COLOR"};
    run.set = {"SPEECH_TEST_CATALOG=" + catalog(), "SPEECH_MODEL_DIR=" + (fs::path(dir_.Path()) / "models").string(),
               "HF_ENDPOINT=" + hub_.Base() + "/", "HF_TOKEN=" + kToken, "SPEECH_NO_UPDATE_CHECK=1",
               "TOVAMI_MODEL_PINS=" + (fs::path(dir_.Path()) / "no-pins.jsonl").string(), "SPEECH_TEST_STALL_SECONDS=10"};
    run.set.insert(run.set.end(), extra.begin(), extra.end());
    return tovami::platform::testing::RunCapturing(run);
  }

  std::string first_shard() const {
    for (const std::string& f : files_) {
      if (f.find("00001-of-") != std::string::npos) return f;
    }
    return "";
  }
  std::string part_of(const std::string& file) const {
    return (fs::path(dir_.Path()) / "models" / "sources" / "test--Qwen3-ASR-Tiny" / kRevision / (file + ".part")).string();
  }
  std::string bytes_of(const std::string& file) const { return ReadFile(fs::path(dir_.Path()) / "checkpoint" / file); }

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

// A CDN on a third loopback address that answers a Range as told, the rest as the real one does.
class RangeCdn {
 public:
  enum class Answer { kHonest, kWhole, kLater, kNoContentRange, kRefused, kAlwaysRefused };

  explicit RangeCdn(std::string bytes) : bytes_(std::move(bytes)) {
    server_.Server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ranges_.push_back(req.get_header_value("Range"));
      const bool ranged = req.has_header("Range");
      if (answer_ == Answer::kAlwaysRefused || (ranged && answer_ == Answer::kRefused)) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(bytes_.size()));
        return;
      }
      res.status = ranged && answer_ != Answer::kWhole ? 206 : 200;
      res.set_content(bytes_, "application/octet-stream");
    });
    // After cpp-httplib has cut the body to the Range asked: what a faulty CDN makes of it.
    server_.Server().set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (res.status != 206) return;
      if (answer_ == Answer::kNoContentRange) res.headers.erase("Content-Range");
      if (answer_ != Answer::kLater) return;
      const size_t from = std::stoul(req.get_header_value("Range").substr(6)) + 4096;
      res.body = bytes_.substr(from);
      res.headers.erase("Content-Range");
      res.headers.erase("Content-Length");
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes_.size() - 1) + "/" +
                                          std::to_string(bytes_.size()));
      res.set_header("Content-Length", std::to_string(res.body.size()));
    });
    server_.Start("127.0.0.3");
  }
  ~RangeCdn() { server_.Stop(); }

  std::string base() const { return server_.Base(); }
  std::string authority() const { return server_.Authority(); }
  void set(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
    ranges_.clear();
  }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
  Answer answer_ = Answer::kHonest;
  std::vector<std::string> ranges_;
  LoopbackServer server_;
};

// A resumed shard whose CDN does not answer from where the part ends: the part is dropped and
// the shard fetched again from its start, once, and a CDN that refuses even that fails the pull.
TEST_F(HubPull, AResumeAnsweredFromElsewhereFetchesTheFileAgainFromItsStartOnce) {
  const std::string shard = first_shard();
  ASSERT_FALSE(shard.empty());
  RangeCdn cdn(bytes_of(shard));
  const std::string range = "bytes=4096-";
  const std::string whole = std::to_string(bytes_of(shard).size());
  struct Case {
    const char* name;
    RangeCdn::Answer answer;
    bool made;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"an honest 206", RangeCdn::Answer::kHonest, true, ""},
      {"200 to a Range", RangeCdn::Answer::kWhole, true,
       " answered the Range from byte 4096 with the whole file (HTTP status 200); the fetched bytes are removed, and " +
           shard + " is fetched again from its start\n"},
      {"206 from 4,096 bytes further", RangeCdn::Answer::kLater, true,
       " answered the Range from byte 4096 with bytes 8192-" + std::to_string(bytes_of(shard).size() - 1) + "/" + whole +
           "; the fetched bytes are removed"},
      {"206 without a Content-Range", RangeCdn::Answer::kNoContentRange, true,
       " answered the Range from byte 4096 without a Content-Range; the fetched bytes are removed"},
      {"416 to a Range", RangeCdn::Answer::kRefused, true,
       " refused the Range from byte 4096 (HTTP status 416); the fetched bytes are removed"},
      {"416 to every request", RangeCdn::Answer::kAlwaysRefused, false,
       " refused the Range from byte 4096 (HTTP status 416); the fetched bytes are removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(dir_.Path()) / "models");
    hub_.Redirect(ModelHub::Host::kHub, address(shard), 0, "");
    hub_.Cut(shard, 4096);
    EXPECT_NE(pull().status, 0);
    hub_.Cut("", 0);
    ASSERT_EQ(fs::file_size(part_of(shard)), 4096u);
    hub_.Redirect(ModelHub::Host::kHub, address(shard), 302, cdn.base() + "/cdn/" + shard);
    cdn.set(c.answer);
    const Outcome o = pull();
    if (c.answer == RangeCdn::Answer::kHonest) {
      EXPECT_EQ(cdn.ranges(), std::vector<std::string>{range});
    } else {
      EXPECT_EQ(cdn.ranges(), (std::vector<std::string>{range, ""}));
      EXPECT_NE(o.err.find(cdn.authority() + c.says), std::string::npos) << o.err;
    }
    if (c.made) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.err.find("Prepared tiny-asr"), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_NE(o.err.find(cdn.authority() + ", where " + hub_.Base().substr(7) +
                           " redirected it, refused it with the HTTP status 416"),
                std::string::npos)
          << o.err;
    }
  }
}

// A user and password in HF_ENDPOINT reach the hub as curl would send them, and stand neither in
// a message nor on curl's command line, which every process listing shows.
TEST_F(HubPull, AUserAndPasswordInTheEndpointReachTheHubAndShowNowhere) {
  const std::string logger = (fs::path(dir_.Path()) / "curl-args").string();
  const std::string arguments = (fs::path(dir_.Path()) / "arguments").string();
  WriteFile(logger, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + arguments + "'\nexec /usr/bin/curl \"$@\"\n");
  fs::permissions(logger, fs::perms::owner_all);
  const std::string endpoint = "HF_ENDPOINT=http://mirror-user:s3cr%40t@" + hub_.Base().substr(7) + "/";
  const std::string plain = "mirror-user:s3cr@t";
  const std::string basic =
      "Basic " + worker::encode_base64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string at_hub;  // the Authorization each request at the hub carries
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no token", {"HF_TOKEN="}, basic, false},
      {"a token, which curl sends in their place", {}, "Bearer " + kToken, false},
      {"a refused file", {"HF_TOKEN="}, basic, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(dir_.Path()) / "models");
    fs::remove(arguments);
    hub_.Refuse("config.json", c.refused ? 404 : 0);
    const std::size_t before = hub_.Visits().size();
    std::vector<std::string> env = {endpoint, "SPEECH_TEST_CURL=" + logger};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Outcome o = pull(env);
    EXPECT_EQ(o.status, c.refused ? 1 : 0) << o.err;
    const auto all = hub_.Visits();
    ASSERT_GT(all.size(), before);
    for (auto v = all.begin() + static_cast<std::ptrdiff_t>(before); v != all.end(); ++v) {
      EXPECT_EQ(v->authorization, v->host == ModelHub::Host::kHub ? c.at_hub : "") << v->path;
    }
    const std::string listed = ReadFile(arguments);
    EXPECT_NE(listed.find(hub_.Base()), std::string::npos) << listed;
    for (const std::string& secret : {std::string("s3cr"), std::string("mirror-user"), basic.substr(6)}) {
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
      EXPECT_EQ(listed.find(secret), std::string::npos) << listed;
    }
    EXPECT_NE(o.err.find(c.refused ? "failed: " + hub_.Base().substr(7) + " refused it with the HTTP status 404"
                                   : ", from " + hub_.Base() + " into "),
              std::string::npos)
        << o.err;
  }
}

// Once on HTTPS, a redirect to plain HTTP is refused in words, and nothing is asked in the clear.
TEST_F(HubPull, ARedirectFromHttpsToPlainHttpIsRefused) {
  tovami::platform::testing::TestCA ca;
  LoopbackServer secure(ca.CertFile(), ca.KeyFile());
  secure.Server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // One hop on HTTPS (relative, as the hub's own), then one down to the plain hub.
    res.status = req.path.rfind("/again/", 0) == 0 ? 302 : 307;
    res.set_header("Location", res.status == 307 ? "/again" + req.path : hub_.Base() + req.path.substr(6));
  });
  secure.Start();
  const Outcome o = pull({"HF_ENDPOINT=" + secure.Base(), "CURL_CA_BUNDLE=" + ca.CaFile()});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("failed: " + secure.Authority() + " redirected it from HTTPS to the plain HTTP address " +
                       hub_.Base() + "/" + kRepository + "/resolve/"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(", which is not followed: the address and the file would go in the clear"), std::string::npos)
      << o.err;
  EXPECT_EQ(hub_.Requests(), 0);
}

// Refusals name the host that answered; a CDN's refusal of an expired signed address is no matter
// of the token.
TEST_F(HubPull, ARefusalNamesTheHostThatAnsweredAndATokenOnlyWhereItWent) {
  const std::string shard = first_shard();
  const std::string hub = hub_.Base().substr(7), cdn = hub_.CdnBase().substr(7);
  const std::string sha = fixtures::sha256(bytes_of(shard));
  struct Case {
    const char* name;
    bool at_cdn;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the hub", false, "failed: " + hub + " refused it with the HTTP status 403 (curl: (22) The requested URL returned "
                         "error: 403); the token in HF_TOKEN was not taken"},
      {"the CDN", true, "failed: " + cdn + ", where " + hub + " redirected it, refused it with the HTTP status 403 "
                        "(curl: (22) The requested URL returned error: 403); the address " + hub +
                        " gave may have expired: the same command asks it for a new one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(dir_.Path()) / "models");
    if (c.at_cdn) {
      hub_.Refuse(shard, 0);
      hub_.Redirect(ModelHub::Host::kHub, address(shard), 302, hub_.CdnBase() + "/repos/" + sha.substr(0, 2) + "/" +
                                                                   sha.substr(2, 2) + "/" + sha +
                                                                   "?Expires=1&Signature=expired");
    } else {
      hub_.Refuse(shard, 403);
    }
    const Outcome o = pull();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    if (c.at_cdn) {
      EXPECT_EQ(o.err.find("HF_TOKEN"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("Signature"), std::string::npos) << o.err;
    }
  }
}

// A Location no web server would give is refused in words, not as curl running out of memory.
TEST_F(HubPull, AnOversizedLocationIsRefusedInWords) {
  struct Case {
    std::size_t size;
    std::string says;
  };
  const std::string hub = hub_.Base().substr(7);
  const std::vector<Case> cases = {
      {60000, "failed: " + hub + " redirected it to an address of " + std::to_string(hub_.Base().size() + 60000) +
                  " bytes, longer than the 16384 a web address may have here, which is not followed"},
      {300000, "failed: " + hub + " answered with a header line longer than curl reads (100 kB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string location(c.size, 'a');
    location.front() = '/';
    hub_.Redirect(ModelHub::Host::kHub, address("config.json"), 302, location);
    const Outcome o = pull();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Out of memory"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("resumes it"), std::string::npos) << o.err;
  }
}

// Every file the catalogue takes from the hub comes from the hub HF_ENDPOINT names, as
// huggingface_hub takes them: a model published as a GGUF file as much as one made from its
// publisher's checkpoint, the token going along to both.
TEST_F(HubPull, HfEndpointMovesEveryHubFileOfTheCatalogue) {
  const std::string revision(40, '1');
  const std::string gguf = "GGUF" + std::string(5000, 'g');
  hub_.Put("test/Tiny-GGUF", revision, "Tiny-Q8_0.gguf", gguf);
  std::string text = ReadFile(catalog());
  text.insert(text.rfind("]}"), ",{\"name\":\"tiny-gguf\",\"repository\":\"test/Tiny-GGUF\",\"type\":\"q8_0\","
                                 "\"start\":[\"en\"],\"revision\":\"" + revision + "\",\"task\":\"recognition\","
                                 "\"languages\":[\"en\"],\"voice_files\":false,\"files\":[{\"type\":\"q8_0\","
                                 "\"file\":\"Tiny-Q8_0.gguf\",\"size\":" + std::to_string(gguf.size()) +
                                 ",\"sha256\":\"" + fixtures::sha256(gguf) + "\"}]}");
  WriteFile(catalog(), text);
  struct Case {
    std::string model, path;
  };
  for (const Case& c : {Case{"tiny-gguf", "/test/Tiny-GGUF/resolve/" + revision + "/Tiny-Q8_0.gguf"},
                        Case{"tiny-asr", address("config.json")}}) {
    const Outcome o = pull({}, c.model);
    ASSERT_EQ(o.status, 0) << c.model << ": " << o.err;
    bool asked = false;
    for (const ModelHub::Visit& v : hub_.Visits()) {
      if (v.host != ModelHub::Host::kHub || v.path != c.path) continue;
      asked = true;
      EXPECT_EQ(v.authorization, "Bearer " + kToken) << c.model;
    }
    EXPECT_TRUE(asked) << c.model << " was not fetched from HF_ENDPOINT's hub";
  }
  EXPECT_EQ(ReadFile(fs::path(dir_.Path()) / "models" / "test--Tiny-GGUF" / fixtures::sha256(gguf) / "Tiny-Q8_0.gguf"), gguf);
}

}  // namespace
}  // namespace speech::store
