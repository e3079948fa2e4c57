/*
 * Checks how the "chat" format adapts requests to its dialects, along with the reasoning settings,
 * refusals and headers of other formats. Option tests go through BodyOf, which runs a full Build
 * and removes the messages, so each expected string shows just what the options produced. Tests
 * for messages, parts and reasoning call the WireFormat methods directly and compare the fragment
 * they return. Most are tables of inputs and exact JSON text, with errors turned into strings that
 * start with "error:".
 */
#include "telvano/wire.h"

#include <gtest/gtest.h>

namespace tovami::telvano {
namespace {

// A key whose value is null still becomes an entry, so {"stop":null} differs from leaving stop
// out. The tests below rely on that.
Options Opts(const std::string& json) {
  Options o;
  Json parsed = Json::parse(json);
  for (auto& [k, v] : parsed.items()) o[k] = v;
  return o;
}

std::string BodyOf(const std::string& dialect, const std::string& options, bool stream = false,
                   std::vector<Message> messages = {UserText("hi")}) {
  WireFormat f("chat", dialect);
  auto r = f.Build({"m", messages, Opts(options), nullptr}, stream);
  if (!r) return "error:" + r.error()->Message();
  // Works on a copy because erase changes the object, and the messages would only repeat the same
  // text in each expected string.
  Json body = r->Body;
  body.erase("messages");
  return JsonText(body);
}

TEST(BuildChat, OptionsDialectsAndRefusals) {
  struct Case {
    std::string dialect, options;
    bool stream;
    std::string want;
  };
  // The rows pin how options vary by dialect. max_tokens is renamed to max_completion_tokens for
  // "openai" and the empty dialect but kept for "deepseek"; seed becomes random_seed for
  // "mistral". Unknown options vanish silently, while a known but unsupported one, such as top_k
  // for "mistral", is an error. extra_body is merged last: its temperature of 1 beats the option's
  // 0, and its stream_options gain x while include_usage stays. An extra_body that is not an
  // object has no effect.
  std::vector<Case> cases = {
      {"openai", R"({"max_tokens":5,"temperature":0,"top_k":3,"stop":null,"unknown":1})", false,
       R"({"max_completion_tokens":5,"model":"m","stop":null,"temperature":0,"top_k":3})"},
      {"deepseek", R"({"max_tokens":5})", false, R"({"max_tokens":5,"model":"m"})"},
      {"", R"({"max_tokens":5})", false, R"({"max_completion_tokens":5,"model":"m"})"},
      {"mistral", R"({"top_k":3})", false, R"(error:the "chat" API format does not support top_k)"},
      {"openai", R"({"tools":[]})", false, R"({"model":"m"})"},
      {"mistral", R"({"seed":7})", true, R"({"model":"m","random_seed":7,"stream":true})"},
      {"openai", R"({"seed":7})", true, R"({"model":"m","seed":7,"stream":true,"stream_options":{"include_usage":true}})"},
      {"openai", R"({"extra_body":{"stream_options":{"x":1},"temperature":1},"temperature":0})", true,
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true,"x":1},"temperature":1})"},
      {"openai", R"({"extra_body":"ignored"})", false, R"({"model":"m"})"},
      {"minimax", "{}", false, R"({"model":"m","reasoning_split":true})"},
      {"deepseek", R"({"reasoning_effort":"none"})", false, R"({"model":"m","thinking":{"type":"disabled"}})"},
      {"openai", R"({"reasoning_effort":"none"})", false, R"({"model":"m","reasoning_effort":"none"})"},
      {"openrouter", R"({"reasoning_effort":"low","include_reasoning":true})", false,
       R"({"model":"m","reasoning":{"effort":"low","exclude":false}})"},
      {"openrouter", R"({"include_reasoning":true})", false, R"({"model":"m","reasoning":{"exclude":false}})"},
      {"openai", R"({"include_reasoning":true})", false, R"({"model":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyOf(c.dialect, c.options, c.stream), c.want) << c.dialect << c.options;
}

TEST(BuildChat, ReasoningOfEveryFormat) {
  struct Case {
    std::string format, options, want;
  };
  // An effort of "none" turns thinking off in each format's own terms, and for "messages" it wins
  // over include_reasoning. The last row passes the string "true", which does not count as the
  // boolean and yields an empty object.
  std::vector<Case> cases = {
      {"responses", R"({"reasoning_effort":"minimal","include_reasoning":true})", R"({"reasoning":{"effort":"minimal","summary":"auto"}})"},
      {"responses", R"({"reasoning_effort":"none"})", R"({"reasoning":{"effort":"none"}})"},
      {"responses", "{}", "{}"},
      {"messages", R"({"include_reasoning":true})", R"({"thinking":{"display":"summarized","type":"adaptive"}})"},
      {"messages", R"({"reasoning_effort":"none","include_reasoning":true})", R"({"thinking":{"type":"disabled"}})"},
      {"messages", R"({"reasoning_effort":"low"})", R"({"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})"},
      {"gemini", R"({"reasoning_effort":"none"})", R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":0}}})"},
      {"gemini", R"({"reasoning_effort":"low","include_reasoning":true})",
       R"({"generationConfig":{"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"low"}}})"},
      {"gemini", R"({"include_reasoning":"true"})", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonText(WireFormat(c.format, "").Reasoning(Opts(c.options))), c.want) << c.format << c.options;
}

// When several options are given, the message names a single one, so the order of the checks is
// part of the expected result. A stop of null is still refused, because being present is enough.
TEST(BuildChat, RefusalOrderOfOtherFormatsAndUnknownFormat) {
  auto err = [](const std::string& format, const std::string& options) {
    auto r = WireFormat(format, "").Build({"m", {}, Opts(options), nullptr}, false);
    return r ? std::string("ok") : r.error()->Message();
  };
  EXPECT_EQ(err("responses", R"({"seed":1,"stop":null})"), R"(the "responses" API format does not support stop)");
  EXPECT_EQ(err("messages", R"({"frequency_penalty":1,"seed":1})"), R"(the "messages" API format does not support seed)");
  EXPECT_EQ(err("gemini", R"({"parallel_tool_calls":true})"), R"(the "gemini" API format does not support parallel_tool_calls)");
  // Constructing a WireFormat with an unknown name succeeds; the failure appears only when Build
  // is called.
  auto unknown = WireFormat("foo", "").Build({"m", {}, {}, nullptr}, false);
  // ASSERT rather than EXPECT, because the lines after it read the error, which exists only if the
  // build failed.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(AsError(unknown.error())->Kind, kind::kUnsupportedAPIFormat);
  EXPECT_EQ(unknown.error()->Message(), "unknown chat format \"foo\"");
}

// Empty strings add no part, so Assistant("", "", calls) has tool calls and no parts at all.
// Reasoning goes in before the text.
Message Assistant(std::string text, std::string reasoning, std::vector<ToolCall> calls = {}) {
  Message m;
  m.Role = "assistant";
  if (!reasoning.empty()) m.Parts.push_back(Part{"reasoning", reasoning, "", std::nullopt, "", "", std::nullopt});
  if (!text.empty()) m.Parts.push_back(TextPart(text));
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(BuildChat, MessageEntries) {
  // Compares only the first entry, which is enough because these messages are checked one at a
  // time.
  auto entry = [](const std::string& dialect, const Message& m) {
    auto e = WireFormat("chat", dialect).Entries(m);
    return e ? JsonText((*e)[0]) : "error:" + e.error()->Message();
  };
  std::vector<ToolCall> calls = {{"c1", "f", "{\"a\":1}", Json::object()}, {"c2", "g", "not json", Json::object()}};
  // With calls but no text, content is an explicit null. The arguments "not json" are passed on
  // unparsed.
  EXPECT_EQ(entry("openai", Assistant("", "", calls)),
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"},{"function":{"arguments":"not json","name":"g"},"id":"c2","type":"function"}]})");
  // Reasoning is treated differently by dialect: "deepseek" gets a separate reasoning_content
  // field, "openai" drops it, and "mistral" puts it in the content array as a thinking block.
  EXPECT_EQ(entry("deepseek", Assistant("t", "r")), R"({"content":"t","reasoning_content":"r","role":"assistant"})");
  EXPECT_EQ(entry("openai", Assistant("t", "r")), R"({"content":"t","role":"assistant"})");
  EXPECT_EQ(entry("mistral", Assistant("t", "r")),
            R"({"content":[{"thinking":[{"text":"r","type":"text"}],"type":"thinking"},{"text":"t","type":"text"}],"role":"assistant"})");
  EXPECT_EQ(entry("mistral", Assistant("", "r")),
            R"({"content":[{"thinking":[{"text":"r","type":"text"}],"type":"thinking"}],"role":"assistant"})");
  Message user = UserText("a");
  user.Parts.push_back(TextPart("b"));
  // Parts that are all text collapse into one string, "ab". Once an image joins them below, the
  // same texts stay separate elements of an array.
  EXPECT_EQ(entry("", user), R"({"content":"ab","role":"user"})");
  // The escape \x89 ends at the P, which is not a hex digit, so the data is four bytes and encodes
  // to "iVBORw==".
  Part img{"image", "", "image/png", std::string("\x89PNG"), "", "", std::nullopt};
  user.Parts.push_back(img);
  user.Parts.push_back(Part{"reasoning", "skip", "", std::nullopt, "", "", std::nullopt});
  EXPECT_EQ(entry("", user),
            R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"}],"role":"user"})");
  Message sys;
  sys.Role = "system";
  sys.Parts = {TextPart("s"), img};
  // A system message keeps its text and loses the image without an error.
  EXPECT_EQ(entry("", sys), R"({"content":"s","role":"system"})");
  Message tool = UserText("out");
  tool.Role = "tool";
  tool.Call = std::make_shared<ToolCall>(calls[0]);
  EXPECT_EQ(entry("", tool), R"({"content":"out","role":"tool","tool_call_id":"c1"})");
  // Without a call there is no ID for tool_call_id, so the entry is refused.
  tool.Call = nullptr;
  EXPECT_EQ(entry("", tool), "error:tool_call is required for tool messages and only allowed on them");
  Message dev = UserText("x");
  dev.Role = "developer";
  EXPECT_EQ(entry("", dev), "error:invalid message role \"developer\"");
}

TEST(BuildChat, ContentParts) {
  auto part = [](const std::string& dialect, Part p) {
    auto j = WireFormat("chat", dialect).UserPart(p);
    return j ? JsonText(*j) : "error:" + j.error()->Message();
  };
  // No inline data, so the URL is passed on as it stands instead of a base64 data URL.
  Part remote{"image", "", "image/png", std::nullopt, "https://h/x.png", "", std::nullopt};
  EXPECT_EQ(part("", remote), R"({"image_url":{"url":"https://h/x.png"},"type":"image_url"})");
  // Accepted audio types depend on the dialect: "openai" refuses this one, "openrouter" takes it.
  Part ogg{"audio", "", "audio/ogg", std::string("OggS"), "", "", std::nullopt};
  EXPECT_EQ(part("openai", ogg), R"(error:the "chat" API format does not accept audio/ogg input)");
  EXPECT_EQ(part("openrouter", ogg), R"({"input_audio":{"data":"T2dnUw==","format":"ogg"},"type":"input_audio"})");
  Part far{"audio", "", "audio/wav", std::nullopt, "https://h/a.wav", "", std::nullopt};
  EXPECT_EQ(part("openrouter", far), R"(error:the "chat" API format does not accept remote audio input)");
  // With neither data nor URL there is nothing to send, and the error names the part's type.
  Part nothing{"video", "", "video/mp4", std::nullopt, "", "", std::nullopt};
  EXPECT_EQ(part("", nothing), "error:this video has no inline data");
  WireFormat chat("chat", "");
  // An empty list gives an empty string, not an empty array.
  EXPECT_EQ(JsonText(*chat.TextOrParts({})), R"("")");
  EXPECT_EQ(chat.Parts({TextPart("a"), Part{"reasoning", "r", "", std::nullopt, "", "", std::nullopt}})->size(), 1u);
}

TEST(BuildChat, OutputSchemaIsMadeStrict) {
  // The schema has no required list. Building it strictly adds both properties to required and
  // sets additionalProperties to false.
  auto schema = std::make_shared<OutputSchema>(OutputSchema{"s", Json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})")});
  auto r = WireFormat("chat", "").Build({"m", {UserText("x")}, {}, schema}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(JsonText(r->Body["response_format"]),
            R"({"json_schema":{"name":"s","schema":{"additionalProperties":false,"properties":{"a":{},"b":{}},"required":["a","b"],"type":"object"},"strict":true},"type":"json_schema"})");
  EXPECT_EQ(r->Path, "/chat/completions");
  EXPECT_TRUE(r->Params.empty());
  EXPECT_EQ(WireFormat::HeadersFor("messages").at("Anthropic-Version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_TRUE(WireFormat::HeadersFor("chat").empty());
}

// The colon is escaped too, so the only bare one in the path separates the model from the method.
// Dots stay as they are, but with its slash escaped "../x" remains a single segment.
TEST(BuildChat, GeminiModelSegmentIsEscaped) {
  EXPECT_EQ(GeminiModelPath("gemini-2.5-flash", false), "/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(GeminiModelPath("a/b?c#d:e f", true), "/models/a%2Fb%3Fc%23d%3Ae%20f:streamGenerateContent");
  EXPECT_EQ(EscapePathSegment("../x"), "..%2Fx");
}

}  // namespace
}  // namespace tovami::telvano
