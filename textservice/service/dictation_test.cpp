// The real module in the host program, talking to a server on the per-user pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/tsf/tsf_peers.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::tsf::ChildProcess;
using platform::tsf::LineServer;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovami-tsf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "run" / "tovami");
    fs::create_directories(root_ / "config");
    pipePath_ = (root_ / "run" / "tovami" / ("Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId()))).string();
  }
  void TearDown() override {
    if (host_) {
      host_->closeInput();
      EXPECT_EQ(host_->wait(10000), 0) << "the host ended badly or left module objects alive";
      host_.reset();
    }
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void startServer(std::optional<std::uint32_t> asUser = std::nullopt) {
    server_ = std::make_unique<LineServer>(pipePath_, asUser);
    ASSERT_TRUE(server_->listening());
  }
  void startHost() {
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOVAMI_TSF_HOST},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                           {"XDG_CONFIG_HOME", (root_ / "config").string()}});
    ASSERT_TRUE(host_->started());
    auto first = host_->readLine(10000);
    ASSERT_TRUE(first) << "the host wrote no state after activation";
    EXPECT_EQ(json::parse(*first), json::parse(R"({"text":"","selection":[0,0],"composition":null})"));
  }
  json event(const json& e) {
    EXPECT_TRUE(host_->writeLine(e.dump()));
    auto line = host_->readLine(10000);
    EXPECT_TRUE(line) << "no state after " << e.dump();
    return line ? json::parse(*line) : json();
  }
  // Reads the server's lines, letting the host pump, until one with that op arrives.
  json expectOp(const std::string& op, int rounds = 40) {
    for (int i = 0; i < rounds; ++i) {
      while (auto line = server_->readLine(i == 0 ? 50 : 20)) {
        json j = json::parse(*line);
        raw_.push_back(*line);
        seen_.push_back(j);
        if (j["op"] == "activate") activation_ = j["activation"];
        if (j["op"] == op) return j;
      }
      event({{"wait", 25}});
    }
    ADD_FAILURE() << "the server never got " << op;
    return json();
  }
  // Focuses a field and takes the new connection: its hello and activate lines.
  std::string connectIn(const std::string& field) {
    event({{"focus", field}});
    EXPECT_TRUE(server_->accept(5000));
    json hello = expectOp("hello");
    EXPECT_EQ(hello["protocol"], 2);
    json activate = expectOp("activate");
    return activate["activation"].get<std::string>();
  }
  void say(const json& line) { ASSERT_TRUE(server_->writeLine(line.dump())); }

  fs::path root_;
  std::string pipePath_;
  std::unique_ptr<LineServer> server_;
  std::unique_ptr<ChildProcess> host_;
  // Lets everything queued arrive; returns the newest activation.
  std::string settle() {
    for (int i = 0; i < 4; ++i) {
      event({{"wait", 20}});
      while (auto line = server_->readLine(30)) {
        json j = json::parse(*line);
        raw_.push_back(*line);
        seen_.push_back(j);
        if (j["op"] == "activate") activation_ = j["activation"];
      }
    }
    return activation_;
  }

  std::vector<json> seen_;
  std::vector<std::string> raw_;
  std::string activation_;
};

TEST_F(HostTest, DictationFromAnotherProcessLandsInTheDocument) {
  startServer();
  startHost();
  event({{"focus", "notes"}});
  event({{"type", "Hi "}});
  ASSERT_TRUE(server_->accept(5000));
  json hello = expectOp("hello");
  // The hello line begins with the protocol and has no capabilities without the keyboard.
  std::string build = hello["build"];
  EXPECT_EQ(build.size(), 64u);
  EXPECT_EQ(raw_.front(), R"({"protocol":2,"op":"hello","activation":")" + hello["activation"].get<std::string>() +
                              R"(","session":"","build":")" + build + R"(","client":"Windows editor","text":""})");
  // Typing renewed the activation: every character was an outside edit.
  std::string activation = settle();
  EXPECT_EQ(activation.size(), 38u);
  EXPECT_NE(activation, hello["activation"]);

  say({{"op", "begin"}, {"activation", activation}, {"session", "s1"}});
  json begun = expectOp("begun");
  EXPECT_EQ(begun["session"], "s1");
  EXPECT_EQ(begun["activation"], activation);

  say({{"op", "mark"}, {"activation", activation}, {"session", "s1"}, {"revision", 1}, {"text", "draft"}});
  json state;
  for (int i = 0; i < 40; ++i) {
    state = event({{"wait", 25}});
    if (state["composition"].is_object() && state["composition"]["text"] == "draft") break;
  }
  EXPECT_EQ(state, json::parse(R"({"text":"Hi draft","selection":[8,8],"composition":{"start":3,"end":8,"text":"draft"}})"));

  say({{"op", "commit"}, {"activation", activation}, {"session", "s1"}, {"text", "hello world"}});
  json committed = expectOp("committed");
  EXPECT_EQ(committed["session"], "s1");
  state = event({{"wait", 10}});
  EXPECT_EQ(state, json::parse(R"({"text":"Hi hello world","selection":[14,14],"composition":null})"));
}

}  // namespace
}  // namespace tovami::textservice
