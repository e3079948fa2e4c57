// The bounds of the JSON texts the routes take, before their trees are built.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "speech/server/in_process_test_support.h"
#include "speech/server/server_test_support.h"

namespace speech::server {
namespace {

using namespace testing_support;

// A JSON text costs its tree some hundred bytes a value: a body or an event of many small values
// is refused at the first value past what its route takes, and a speech body past its bytes
// before it is read at all.
TEST(InProcessServer, JsonOfManyValuesOrBytesIsRefusedByItsRoutesBounds) {
  InProcess s;
  const auto zeros = [](size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  struct Case {
    std::string body;
    std::string said;
  };
  const Case cases[] = {
      {zeros(300000), "the text holds more than the 256 values it may at byte 511"},
      {"{\"input\":\"" + std::string(2 << 20, 'a') + "\"}", "the text is 2097164 bytes, more than the 1048576 it may be"},
      {std::string(9, '[') + std::string(9, ']'), "the values nest more than 8 deep at byte 8"},
  };
  for (const Case& c : cases) {
    const auto answer = s.client()->Post("/v1/audio/speech", c.body, "application/json");
    ASSERT_TRUE(answer) << c.said;
    EXPECT_EQ(answer->status, 400) << answer->body.substr(0, 200);
    EXPECT_NE(answer->body.find(c.said), std::string::npos) << answer->body.substr(0, 200);
  }
  httplib::ws::WebSocketClient ws("ws://127.0.0.1:" + std::to_string(s.port) + "/v1/realtime");
  ASSERT_TRUE(ws.connect());
  std::string message;
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  ASSERT_TRUE(ws.send(zeros(500000)));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_NE(message.find("the text holds more than the 256 values it may at byte 511"), std::string::npos) << message;
  // The session goes on.
  ASSERT_TRUE(ws.send("{\"type\":\"session.update\",\"session\":{\"type\":\"transcription\"}}"));
  ASSERT_EQ(ws.read(message), httplib::ws::Text);
  EXPECT_NE(message.find("\"type\":\"session.updated\""), std::string::npos) << message;
  ws.close();
}

}  // namespace
}  // namespace speech::server
