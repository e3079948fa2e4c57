// Which fields accept dictation: the module in this process, a server on the per-user pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_service.h"
#include "platform/tsf/tsf_peers.h"
#include "platform/tsf/tsf_system.h"
#include "platform/tsf/user/tsf_user.h"
#include "testsupport/temp_dir.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using namespace platform::tsf;
using nlohmann::json;

// Loads the text service into the test process and checks, field by field, whether a dictation may
// begin. The harness plays the application and supplies context flags and input scopes, while real
// windows of the edit classes, which use this plain procedure, supply class and style through the
// focus. The test also plays the server on the pipe: begins() sends a begin and takes begun as
// accepted and escape as refused. Both sides share one thread, so drain() must pump the harness
// between reads or no answer would come.
LRESULT plain(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

class FieldSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path();
    fs::create_directories(root_ / "run" / "tovami");
    // Set before the module loads and connects, so that it looks for the pipe in this test's own
    // directory.
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The server must exist before the focus and insert below, which lead the service to connect.
    server_ = std::make_unique<LineServer>(
        (root_ / "run" / "tovami" / ("Tovami.Voice.TSF." + std::to_string(CurrentUserId()))).string());
    auto loaded = module_.load(TOVAMI_TSF_LIBRARY);
    ASSERT_TRUE(loaded) << loaded.error();
    host_ = std::make_unique<Harness>();
    auto active = activateService(module_, TOVAMI_TSF_LIBRARY, *host_);
    ASSERT_TRUE(active) << active.error();
    tip_ = active.value().service;
    host_->focus("field");
    host_->insert(u"abc");
    ASSERT_TRUE(server_->accept(30000));
    WNDCLASSEXW wc{&plain, nullptr, u"Edit"};
    RegisterClassExW(&wc);
    WNDCLASSEXW rich{&plain, nullptr, u"RICHEDIT50W"};
    RegisterClassExW(&rich);
  }
  void TearDown() override {
    // Focus, harness and service reference go first, because DllCanUnloadNow answers S_OK only
    // when nothing in the module is still in use.
    SetFocus(nullptr);
    host_.reset();
    if (tip_) tip_->Release();
    auto unload = reinterpret_cast<DllCanUnloadNowFn>(module_.find("DllCanUnloadNow"));
    EXPECT_EQ(unload(), S_OK);
    UnregisterClassW(u"Edit", nullptr);
    UnregisterClassW(u"RICHEDIT50W", nullptr);
    server_.reset();
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CONFIG_HOME");
  }
  // Reads the server's lines until quiet, pumping; keeps the newest activation.
  std::vector<json> drain() {
    std::vector<json> lines;
    // Runs at least 6 rounds and at most 60, and stops after three in a row without a line.
    for (int round = 0, quiet = 0; round < 60 && (round < 6 || quiet < 3); ++round) {
      TovamiWaitMessage(10);
      pump(*host_);
      bool any = false;
      while (auto line = server_->readLine(20)) {
        any = true;
        json j = json::parse(*line);
        if (j["op"] == "activate") activation_ = j["activation"];
        lines.push_back(j);
      }
      quiet = any ? 0 : quiet + 1;
    }
    return lines;
  }
  // Whether a begin in the focused field was acknowledged.
  bool begins() {
    // Picks up an activation renewed by the changes made for the case, so the begin goes to the
    // current one.
    drain();
    // Drains until the answer comes, as a quiet spell can be only a pause of a loaded machine; a
    // begin to an activation that was renewed meanwhile is ignored, so the newest one gets one.
    bool begun = false, escaped = false;
    std::string sent;
    for (std::uint64_t end = platform::tsf::TickCount() + 30000;
         !begun && !escaped && platform::tsf::TickCount() < end;) {
      // The sent activation starts out empty, so the first pass sends a begin, and later passes
      // send only after a renewal.
      if (sent != activation_) {
        sent = activation_;
        EXPECT_TRUE(server_->writeLine(json({{"op", "begin"}, {"activation", sent}, {"session", "s"}}).dump()));
      }
      for (auto& j : drain()) {
        begun |= j["op"] == "begun";
        escaped |= j["op"] == "escape";
      }
    }
    // Exactly one answer is expected: neither means the time ran out, and both would be
    // contradictory.
    EXPECT_NE(begun, escaped);
    if (begun) {
      // Closes the accepted session, as the next case could not begin while one is open.
      EXPECT_TRUE(server_->writeLine(json({{"op", "cancel"}, {"activation", activation_}, {"session", "s"}}).dump()));
      drain();
    }
    return begun;
  }

  testsupport::TempDir temp_{"tovami-safety"};
  fs::path root_;
  Module module_;
  ITfTextInputProcessorEx* tip_ = nullptr;
  std::unique_ptr<Harness> host_;
  std::unique_ptr<LineServer> server_;
  std::string activation_;
};

TEST_F(FieldSafetyTest, InputScopesStatusAndWindowClassDecide) {
  struct Case {
    const char* name;
    DWORD dynamicFlags, staticFlags;
    // False means the field has no input scope object at all; true with no scopes means an object
    // whose list is empty.
    bool scopeInterface;
    std::vector<InputScope> scopes;
    const char16_t* windowClass;
    DWORD style;
    bool accepted;
  };
  // The rows differ in few inputs, so a failure points at one rule. The same password scope
  // refuses a plain "Edit" but not a "RICHEDIT50W", whose style settles the matter first.
  const Case cases[] = {
      {"plain field", 0, 0, false, {}, nullptr, 0, true},
      {"read-only", TS_SD_READONLY, 0, false, {}, nullptr, 0, false},
      {"transitory without scopes", 0, TS_SS_TRANSITORY, false, {}, nullptr, 0, false},
      {"transitory with no scope in the list", 0, TS_SS_TRANSITORY, true, {}, nullptr, 0, false},
      {"empty scope list", 0, 0, true, {}, nullptr, 0, true},
      {"default scope", 0, TS_SS_TRANSITORY, true, {IS_DEFAULT}, nullptr, 0, true},
      {"password", 0, 0, true, {IS_DEFAULT, IS_PASSWORD}, nullptr, 0, false},
      {"private", 0, 0, true, {IS_PRIVATE}, nullptr, 0, false},
      {"numeric password", 0, 0, true, {IS_NUMERIC_PASSWORD}, nullptr, 0, false},
      {"numeric pin", 0, 0, true, {IS_NUMERIC_PIN}, nullptr, 0, false},
      {"alphanumeric pin", 0, 0, true, {IS_ALPHANUMERIC_PIN}, nullptr, 0, false},
      {"alphanumeric pin set", 0, 0, true, {IS_ALPHANUMERIC_PIN_SET}, nullptr, 0, false},
      {"password edit control", 0, 0, false, {}, u"Edit", ES_PASSWORD, false},
      {"read-only edit control", 0, 0, false, {}, u"Edit", ES_READONLY, false},
      {"plain edit control, password scope", 0, 0, true, {IS_PASSWORD}, u"Edit", 0, false},
      {"rich edit decides alone", 0, 0, true, {IS_PASSWORD}, u"RICHEDIT50W", 0, true},
      {"password rich edit", 0, 0, false, {}, u"RICHEDIT50W", ES_PASSWORD, false},
  };
  for (const Case& c : cases) {
    host_->setStatus(c.dynamicFlags, c.staticFlags);
    host_->setInputScopes(c.scopes, c.scopeInterface);
    HWND window = c.windowClass ? CreateWindowExW(0, c.windowClass, u"", c.style, nullptr, nullptr) : nullptr;
    // Without a window class this clears the focus, so only the context's flags and scopes decide.
    SetFocus(window);
    EXPECT_EQ(begins(), c.accepted) << c.name;
    // Clears the focus before the window is destroyed, so the next case does not start with this
    // one's control.
    SetFocus(nullptr);
    if (window) DestroyWindow(window);
    // Accepted or refused, the field must read as before: a begin adds no text, and the cancel
    // leaves none.
    EXPECT_EQ(host_->focused()->text, u"abc") << c.name;
  }
}

}  // namespace
}  // namespace tovami::textservice
