// For the tests of the real module inside the host program: private runtime and configuration
// folders with the per-user pipe's path in them, the host started on them, the line server the
// module connects to, and the exchange of one event for the state that answers it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/tsf/tsf_peers.h"
#include "testsupport/temp_dir.h"

namespace tovami::textservice {

class HostProcessTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  HostProcessTest() : root_(dir_.Path()) {
    std::filesystem::create_directories(root_ / "run" / "tovami");
    std::filesystem::create_directories(root_ / "config");
    pipePath_ = (root_ / "run" / "tovami" / ("Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId())))
                    .string();
  }
  void TearDown() override {
    if (host_) {
      host_->closeInput();
      EXPECT_EQ(host_->wait(10000), 0) << "the host ended badly or left module objects alive";
      host_.reset();
    }
    server_.reset();
  }

  void startServer(std::optional<std::uint32_t> asUser = std::nullopt) {
    server_ = std::make_unique<platform::tsf::LineServer>(pipePath_, asUser);
    ASSERT_TRUE(server_->listening());
  }
  // Starts the host program with `args` in the private folders (`env` beside them) and reads the
  // state it writes after activation into firstState_.
  void launchHost(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    std::vector<std::string> argv{TOVAMI_TSF_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    host_ = std::make_unique<platform::tsf::ChildProcess>(argv, env);
    ASSERT_TRUE(host_->started());
    auto first = host_->readLine(120000);  // the host starts slowly under the sanitizers on a busy machine
    ASSERT_TRUE(first) << "the host wrote no state after activation";
    firstState_ = json::parse(*first);
  }
  // Sends one event and returns the state that answers it (null when none came), as view() shows it.
  json event(const json& e) {
    EXPECT_TRUE(host_->writeLine(e.dump()));
    // Generous: the first key makes a librime session, slow under the sanitizers on a busy machine.
    auto line = host_->readLine(120000);
    EXPECT_TRUE(line) << "no state after " << e.dump();
    state_ = line ? json::parse(*line) : json();
    return line ? view(state_) : json();
  }
  // Reads the server's lines, letting the host pump, until one with that op arrives; the rounds
  // are many, as the host's pipe threads can lag by seconds on a loaded machine.
  json expectOp(const std::string& op, int rounds = 800) {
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
    std::string all;
    for (auto& r : raw_) all += r + "\n";
    ADD_FAILURE() << "the server never got " << op << "; it got:\n" << all;
    return json();
  }

  testsupport::TempDir dir_{"tovami-tsf"};
  std::filesystem::path root_;
  std::string pipePath_;
  std::unique_ptr<platform::tsf::LineServer> server_;
  std::unique_ptr<platform::tsf::ChildProcess> host_;
  json firstState_;
  json state_;  // the host's whole state after the last event
  std::vector<json> seen_;
  std::vector<std::string> raw_;
  std::string activation_;

 private:
  // What event() returns of the host's state: the whole of it unless a test looks at less.
  virtual json view(const json& state) const { return state; }
};

}  // namespace tovami::textservice
