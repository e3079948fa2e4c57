/*
 * Pins the exact JSON text of a chat request and the copy that LocalWire makes for the local
 * server.
 */
#include "desktop/infrastructure/llm/prompt/chat_request.h"

#include <gtest/gtest.h>

namespace tovami::llm::prompt {
namespace {

TEST(ChatRequest, ZeroValuesWrittenAndEmptyOptionalsLeftOut) {
  ChatRequest r;
  r.AllowThinking = true;
  // Numbers and booleans appear even at zero, while the unset grammar and response format leave no
  // key. AllowThinking is true here yet adds nothing to the output.
  EXPECT_EQ(ToJson(r).dump(),
            R"({"messages":null,"temperature":0,"seed":0,"max_tokens":0,"cache_prompt":false,"stream":false})");
  ChatRequest c = Chat({{"system", "s"}, {"user", "u"}}, 128);
  c.Grammar = "root ::= \"x\"";
  // The schema is given as b, a and comes out as a, b, because nlohmann::json sorts object keys.
  c.ResponseFormat = nlohmann::json{{"type", "json_object"}, {"schema", {{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(ToJson(c).dump(),
            R"({"grammar":"root ::= \"x\"","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("response_format":{"schema":{"a":2,"b":1},"type":"json_object"},"temperature":0,"seed":42,)"
            R"("max_tokens":128,"cache_prompt":true,"stream":false})");
}

TEST(ChatRequest, LocalWireAlwaysCarriesTheThinkingSwitch) {
  ChatRequest plain;
  EXPECT_EQ(ToJson(plain.LocalWire())["chat_template_kwargs"].dump(), R"({"enable_thinking":false})");

  ChatRequest r;
  // AllowThinking is still false, so LocalWire overrides the caller's true.
  r.TemplateArgs = {{"enable_thinking", true}, {"a", true}};
  ChatRequest wire = r.LocalWire();
  EXPECT_EQ(ToJson(wire)["chat_template_kwargs"].dump(), R"({"a":true,"enable_thinking":false})");
  EXPECT_TRUE(r.TemplateArgs.at("enable_thinking"));  // the caller's table is untouched

  r.AllowThinking = true;
  EXPECT_TRUE(r.LocalWire().TemplateArgs.at("enable_thinking"));
  EXPECT_TRUE(r.LocalWire().AllowThinking);
}

}  // namespace
}  // namespace tovami::llm::prompt
