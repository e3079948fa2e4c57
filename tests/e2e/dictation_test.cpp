// A dictation from start to end: the program downloads, verifies and publishes the tiny model,
// then what is spoken lands in a GTK entry on the same desktop.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/support/sha256.h"
#include "desktop/internal/controlsock/client.h"
#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

using nlohmann::json;

class EndToEndDictation : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string tool = MissingTool(); !tool.empty())
      GTEST_SKIP() << tool << " is not installed; bash scripts/bootstrap installs what these tests need";
    session_ = std::make_unique<Session>(Session::Config{GetParam(), true});
    ASSERT_TRUE(session_->Ready()) << session_->Why();
  }
  // The entry's text and focus over AT-SPI.
  json Entry(pid_t pid) {
    auto j = json::parse(Session::Output(std::string("'") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                                         "/tests/e2e/atspi_entry.py' text " + std::to_string(pid)),
                         nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // TI1's target: a GTK 3 window with an entry that has the keyboard focus (given by the window
  // manager, or by XSetInputFocus on a bare server).
  std::unique_ptr<platform::desktop::testing::GtkTarget> Target() {
    auto target = session_->Desktop().Window({"entry:field"});
    if (!target || !target->Focus("field")) return nullptr;
    const std::string xid = std::to_string(target->window());
    session_->Desktop().Run({"xdotool", GetParam() ? "windowactivate" : "windowfocus", "--sync", xid});
    if (!Eventually([&] { return Entry(target->pid()).value("focused", false); })) return nullptr;
    return target;
  }
  // Says what was dictated where, for `bash scripts/run --demo`.
  void Report(const std::string& text, const std::string& how) {
    std::printf("Tovami dictated \"%s\" (%s) into the entry of the GTK window \"tovami target\" on the private display %s\n",
                text.c_str(), how.c_str(), session_->Desktop().display().c_str());
  }
  std::unique_ptr<Session> session_;
};

TEST_P(EndToEndDictation, TheHarnessDictatesIntoTheFocusedEntry) {
  auto target = Target();
  ASSERT_TRUE(target);
  const std::string control = session_->Folder() + "/control/e2e.sock";
  const pid_t pid = session_->Start({}, {"TOVAMI_E2E_CONTROL=" + control});
  ASSERT_GT(pid, 0);
  std::optional<controlsock::Client> client;
  ASSERT_TRUE(Eventually([&] {
    auto c = controlsock::Client::Dial(control);
    if (c) client.emplace(std::move(*c));
    return c.has_value();
  }));
  auto call = [&](const std::string& op, json extra = json::object()) {
    auto reply = client->Call(op, std::move(extra), std::chrono::seconds(120));
    EXPECT_TRUE(reply) << op;
    return reply ? *reply : json::object();
  };
  auto observed = [&] { return call("state").value("observations", json::object()); };
  // The real provisioning: download from the loopback host, digest check, publication.
  ASSERT_TRUE(Eventually([&] { return observed()["model"] == json({{"bundle", session_->Bundle()}, {"state", "ready"}}); }))
      << observed().dump();
  EXPECT_TRUE(session_->Logged("model_status", {{"outcome", "ready"}})) << session_->LogText();

  call("start");
  ASSERT_TRUE(Eventually([&] { return observed()["session"]["state"] == "capturing"; })) << observed().dump();
  EXPECT_FALSE(call("play", {{"path", session_->HelloWave()}}).contains("error"));
  call("wait-audio");
  call("stop");
  ASSERT_TRUE(Eventually([&] { return observed()["commitCount"] == 1; })) << observed().dump() << session_->LogText();
  support::Sha256 digest;
  digest.Update("hello world");
  EXPECT_EQ(observed()["commit"]["textSHA256"], digest.HexDigest());
  ASSERT_TRUE(Eventually([&] { return Entry(target->pid()).value("text", "") == "hello world"; }))
      << Entry(target->pid()).dump() << observed().dump() << session_->LogText();
  EXPECT_EQ(Entry(target->pid()).value("focused", false), true);
  Report("hello world", "scripted audio through the control socket");

  const auto children = Session::Children(pid);
  call("quit");
  EXPECT_EQ(session_->Wait(pid), 0);
  for (pid_t child : children) EXPECT_TRUE(Session::Gone(child)) << "child " << child << " outlived the program";
  const auto events = session_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "app_stopped");
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEndDictation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
