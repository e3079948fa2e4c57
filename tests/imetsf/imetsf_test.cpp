// The text service loaded by tovami-tsf-host and the input-method bridge's tovami-ime-serve,
// both real child processes sharing one user socket: dictations driven from the server land in
// the host's document.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tsf/tsf_peers.h"
#include "ranker/testing/model_writer.h"

namespace tovami::imetsf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::tsf::ChildProcess;

// How long a wait on the other processes may take: both start and answer slowly under the
// sanitizers on a loaded machine.
constexpr std::chrono::seconds kPatience(60);

bool Before(std::chrono::steady_clock::time_point until) { return std::chrono::steady_clock::now() < until; }

class ImeTsfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket path must fit a socket address.
    char pattern[] = "/tmp/imetsf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "config");
    env_ = {{"XDG_RUNTIME_DIR", (root_ / "run").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()}};
  }
  void TearDown() override {
    // The host first, so that the server sees its client leave before its own input ends.
    if (host_) {
      host_->closeInput();
      EXPECT_EQ(host_->wait(10000), 0) << "the host ended badly or left module objects alive";
      host_.reset();
    }
    if (serve_) {
      serve_->closeInput();
      EXPECT_EQ(serve_->wait(10000), 0) << "the server did not stop at the end of its input";
      serve_.reset();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void StartServe(const std::string& verifier) {
    serve_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOVAMI_IME_SERVE, "--verifier=" + verifier}, env_);
    ASSERT_TRUE(serve_->started());
    auto first = serve_->readLine(120000);  // slow to start under the sanitizers on a busy machine
    ASSERT_TRUE(first) << "the server wrote nothing";
    json listening = json::parse(*first);
    EXPECT_EQ(listening["event"], "listening");
    EXPECT_EQ(listening["path"],
              (root_ / "run" / "tovami" / ("Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId()))).string());
  }
  // Starts the host, focuses a field holding the text and lets the connection settle.
  void StartHost(const std::string& text) {
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOVAMI_TSF_HOST}, env_);
    ASSERT_TRUE(host_->started());
    auto first = host_->readLine(120000);
    ASSERT_TRUE(first) << "the host wrote no state after activation";
    Event({{"focus", "notes"}});
    Event({{"hostInsert", text}});
    Pump(40);
  }
  // The field's part of the host's state; the keyboard's part stays in `keyboard_`.
  json Event(const json& e) {
    EXPECT_TRUE(host_->writeLine(e.dump()));
    auto line = host_->readLine(120000);
    EXPECT_TRUE(line) << "no state after " << e.dump();
    keyboard_ = line ? json::parse(*line) : json();
    json field;
    for (const char* key : {"text", "selection", "composition"})
      if (keyboard_.contains(key)) field[key] = keyboard_[key];
    return field;
  }
  // Lets the host pump its queue in real time while the server's lines are gathered.
  json Pump(int rounds) {
    json state;
    for (int i = 0; i < rounds; ++i) {
      state = Event({{"wait", 25}});
      DrainServe(5);
    }
    return state;
  }
  // A timeout under a few milliseconds would not even look at the pipe.
  void DrainServe(int timeoutMs) {
    while (auto line = serve_->readLine(timeoutMs)) {
      json j = json::parse(*line);
      if (j.contains("event")) events_.push_back(j);
      else replies_.push_back(j);
      timeoutMs = 5;
    }
  }
  // Sends a command and pumps the host until the server replies to it: the server's side of an
  // exchange waits on the client, which answers only while its host pumps.
  json Command(const json& cmd) {
    EXPECT_TRUE(serve_->writeLine(cmd.dump()));
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; Before(until); ++i) {
      DrainServe(host_ ? (i == 0 ? 20 : 5) : 25);
      if (!replies_.empty()) {
        json reply = replies_.front();
        replies_.erase(replies_.begin());
        EXPECT_EQ(reply["cmd"], cmd["cmd"]);
        return reply;
      }
      if (host_) Event({{"wait", 25}});
    }
    ADD_FAILURE() << "no reply to " << cmd.dump();
    return json();
  }
  // Pumps until the host's field shows the state.
  json Until(const json& want) {
    json got;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (got != want && Before(until)) got = Pump(1);
    return got;
  }
  // Pumps until the server printed that event.
  bool UntilEvent(const std::string& name) {
    auto seen = [&] {
      for (const auto& e : events_)
        if (e["event"] == name) return true;
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!seen() && Before(until)) Pump(1);
    return seen();
  }
  // A capture once the client is connected and active: the host's pipe threads of a loaded
  // machine can take seconds to reach the server after the focus.
  json CaptureCommand(const std::string& session) {
    json reply;
    for (int i = 0; i < 100; ++i) {
      reply = Command({{"cmd", "capture"}, {"session", session}});
      const std::string error = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
      if (error.find("input method connection unavailable") == std::string::npos &&
          error.find("input method client unavailable") == std::string::npos)
        break;
      Pump(10);
    }
    return reply;
  }
  json Capture(const std::string& session) {
    json reply = CaptureCommand(session);
    EXPECT_EQ(reply["error"], nullptr) << reply.dump();
    const std::string target = reply.value("target", std::string());
    // The target names the client's activation and the session it acknowledged with begun.
    EXPECT_EQ(target.rfind("ime:{", 0), 0u) << target;
    EXPECT_TRUE(target.size() > 3 && target.substr(target.size() - session.size() - 2) == "}:" + session) << target;
    return reply;
  }

  json keyboard_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> serve_, host_;
  std::vector<json> events_, replies_;
};

class ImeTsfVerifierTest : public ImeTsfTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ImeTsfVerifierTest, ADictationFromTheServerLandsInTheDocument) {
  StartServe(GetParam());
  StartHost("one two ");
  Capture("s1");
  const json begun = json::parse(R"({"text":"one two ","selection":[8,8],"composition":{"start":8,"end":8,"text":""}})");
  EXPECT_EQ(Until(begun), begun);
  EXPECT_EQ(Command({{"cmd", "mark"}, {"revision", 1}, {"text", "draft"}}).dump(), R"({"cmd":"mark","error":null})");
  const json draft = json::parse(R"({"text":"one two draft","selection":[13,13],"composition":{"start":8,"end":13,"text":"draft"}})");
  EXPECT_EQ(Until(draft), draft);
  EXPECT_EQ(Command({{"cmd", "mark"}, {"revision", 2}, {"text", "你好 wor"}}).dump(), R"({"cmd":"mark","error":null})");
  const json longer = json::parse(R"({"text":"one two 你好 wor","selection":[14,14],"composition":{"start":8,"end":14,"text":"你好 wor"}})");
  EXPECT_EQ(Until(longer), longer);
  // Applied only once the client has answered committed.
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "你好 world"}}).dump(),
            R"({"cmd":"commit","error":null,"failure":null,"outcome":"applied"})");
  const json done = json::parse(R"({"text":"one two 你好 world","selection":[16,16],"composition":null})");
  EXPECT_EQ(Until(done), done);

  // A second dictation in the same field.
  Capture("s2");
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "!"}})["outcome"], "applied");
  const json again = json::parse(R"({"text":"one two 你好 world!","selection":[17,17],"composition":null})");
  EXPECT_EQ(Until(again), again);
  for (const auto& e : events_) EXPECT_NE(e["event"], "error") << e.dump();
}

TEST_P(ImeTsfVerifierTest, CancelLeavesTheDocumentUnchanged) {
  StartServe(GetParam());
  StartHost("one two");
  Event({{"select", {4, 7}}});
  Pump(20);  // selecting is an outside edit: let the activation renew
  Capture("s1");
  EXPECT_EQ(Command({{"cmd", "mark"}, {"revision", 1}, {"text", "2"}})["error"], nullptr);
  const json draft = json::parse(R"({"text":"one 2","selection":[5,5],"composition":{"start":4,"end":5,"text":"2"}})");
  EXPECT_EQ(Until(draft), draft);
  EXPECT_EQ(Command({{"cmd", "cancel"}}).dump(), R"({"cmd":"cancel","error":null})");
  const json back = json::parse(R"({"text":"one two","selection":[7,7],"composition":null})");
  EXPECT_EQ(Until(back), back);
  // The cancelled session can no longer be committed, and the document stays as it was.
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "late"}}).dump(),
            R"({"cmd":"commit","error":null,"failure":"TARGET_CHANGED","outcome":"not_applied"})");
  EXPECT_EQ(Pump(10), back);
  // A cancel the server asked for is not the client leaving.
  for (const auto& e : events_) EXPECT_NE(e["event"], "leave") << e.dump();
  // A new dictation still works after the cancel, at the caret the cancel left.
  Capture("s2");
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "2"}})["outcome"], "applied");
  const json replaced = json::parse(R"({"text":"one two2","selection":[8,8],"composition":null})");
  EXPECT_EQ(Until(replaced), replaced);
}

TEST_P(ImeTsfVerifierTest, APasswordFieldRefusesTheCapture) {
  StartServe(GetParam());
  StartHost("secret");
  Event({{"scope", "password"}});
  Pump(10);
  EXPECT_EQ(CaptureCommand("s1").dump(),
            R"({"cmd":"capture","error":"TARGET_UNSUPPORTED: input method refused composition acquisition","target":null})");
  // The client's escape dropped the acquisition on its own initiative: the shell is told.
  EXPECT_TRUE(UntilEvent("leave"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().dump(), R"({"event":"leave"})");
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "x"}})["outcome"], "not_applied");
  EXPECT_EQ(Pump(10), json::parse(R"({"text":"secret","selection":[6,6],"composition":null})"));
}

INSTANTIATE_TEST_SUITE_P(Verifiers, ImeTsfVerifierTest, ::testing::Values("none", "peer"));

// The text service's typing session asks the server to rank what is typed, the server's real
// ranker answers, and vocabulary the server publishes is typed; a dictation still lands.
TEST_F(ImeTsfTest, TypingRanksThroughTheServerAndItsVocabularyIsTyped) {
  using ranker::testing::random_model;
  using ranker::testing::Storage;
  const std::string pick = (root_ / "pick.safetensors").string(), score = (root_ / "score.safetensors").string();
  ASSERT_TRUE(ranker::testing::write_file(pick, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::F32, 5))));
  ASSERT_TRUE(ranker::testing::write_file(score, ranker::testing::write_model(random_model(40, 1, 2, 16, 24, Storage::I8, 6))));
  fs::create_directories(root_ / "config" / "Tovami");
  std::ofstream(root_ / "config" / "Tovami" / "keyboard.json") << R"({"neuralRanking":true})";
  StartServe("peer");
  EXPECT_EQ(Command({{"cmd", "ranker"}, {"program", TOVAMI_RANKER_PROGRAM}, {"pick", pick}, {"score", score}}).dump(),
            R"({"cmd":"ranker","error":null})");
  StartHost("今天");
  Event({{"type", "shi"}});
  // The ranking goes through the server and its ranker program, processes that can lag by
  // seconds on a loaded machine.
  UntilEvent("ranking");
  Pump(40);
  json sent = keyboard_["candidates"];
  bool ranked = false;
  for (const auto& e : events_) ranked |= e["event"] == "ranking";
  EXPECT_TRUE(ranked) << "the server saw the typing session's ranking requests";
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(keyboard_["composition"]["text"], "shi") << "a ranking answer never touches the composition";
  Event({{"key", "Escape"}});
  // The escape is the service's own edit: the activation stays, so the publish lands at once.
  Pump(4);
  json published = Command({{"cmd", "vocabulary"}, {"terms", {{{"id", "t1"}, {"text", "托瓦米"}, {"reading", "tuo wa mi"}}}}});
  EXPECT_EQ(published["error"], nullptr);
  Event({{"type", "tuowami"}});
  bool found = false;
  for (const auto& c : keyboard_["candidates"]) found |= c == "托瓦米";
  EXPECT_TRUE(found) << keyboard_["candidates"].dump();
  Event({{"key", "Escape"}});
  Pump(20);
  Capture("s1");
  EXPECT_EQ(Command({{"cmd", "commit"}, {"text", "是"}})["outcome"], "applied");
  const json done = json::parse(R"({"text":"今天是","selection":[3,3],"composition":null})");
  EXPECT_EQ(Until(done), done);
}

}  // namespace
}  // namespace tovami::imetsf
