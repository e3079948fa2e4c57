/*
 * Builds requests for the "responses", "messages" and "gemini" formats and compares them with the
 * exact JSON text expected. Small helpers make options, parts, messages and tool calls; Build then
 * runs them through WireFormat and folds success and failure into one string, so a golden body and
 * an error message are checked the same way. The comparison is textual, so key order matters, and
 * the expected strings list object keys alphabetically. Replay of saved assistant blocks is tested
 * by calling AssistantBlocks directly, without a whole request around it.
 */
#include <gtest/gtest.h>

#include "telvano/wire.h"

namespace tovami::telvano {
namespace {

Options Opts(const std::string& json) {
  Options o;
  // items() only refers to the object it is called on, so the parsed value needs a name that
  // outlives the loop.
  Json parsed = Json::parse(json);
  for (auto& [k, v] : parsed.items()) o[k] = v;
  return o;
}

Part Text(std::string t) { return TextPart(std::move(t)); }
// Takes raw bytes, not base64: "hi" shows up as "aGk=" in the expected bodies. std::nullopt means
// there is no inline data at all, which leaves the URL as the only source. Part is filled by
// position, so a new field in it shifts these arguments.
Part Media(std::string type, std::string mime, std::optional<std::string> data, std::string url = "") {
  return Part{std::move(type), "", std::move(mime), std::move(data), std::move(url), "", std::nullopt};
}
// The payload belongs to the format named here. Other formats leave it out, as the "messages" part
// inside the "responses" test below shows.
Part Data(std::string format, const std::string& payload) {
  return Part{"provider_data", "", "", std::nullopt, "", std::move(format), Json::parse(payload)};
}
Message Msg(std::string role, std::vector<Part> parts, std::vector<ToolCall> calls = {}) {
  Message m;
  m.Role = std::move(role);
  m.Parts = std::move(parts);
  m.ToolCalls = std::move(calls);
  return m;
}
// The result keeps the whole call, not just its ID, because formats need different pieces of it:
// "responses" and "messages" send the ID, "gemini" the function name and a metadata ID.
Message ToolResult(ToolCall call, std::string text, bool error = false) {
  Message m = Msg("tool", {Text(std::move(text))});
  m.Call = std::make_shared<ToolCall>(std::move(call));
  m.IsError = error;
  return m;
}
// Arguments stay as text, so a test can pass broken JSON such as "{bad". The metadata is parsed at
// once and must be valid, or parse throws before the test reaches the builder.
ToolCall Call(std::string id, std::string name, std::string args, std::string meta = "{}") {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  c.Metadata = Json::parse(meta);
  return c;
}

// The model is fixed to "m/1" so that its slash shows whether the path is escaped. The path, when
// asked for, is the request path followed by the query parameters as "?key=value".
std::string Build(const std::string& format, std::vector<Message> messages, const std::string& options = "{}",
                  bool stream = false, std::shared_ptr<const OutputSchema> schema = nullptr, std::string* path = nullptr) {
  auto r = WireFormat(format, "").Build({"m/1", std::move(messages), Opts(options), schema}, stream);
  // On failure the caller's path string keeps its previous value, since this returns before
  // writing it.
  if (!r) return "error:" + r.error()->Message();
  if (path != nullptr) {
    *path = r->Path;
    for (const auto& [k, v] : r->Params) *path += "?" + k + "=" + v;
  }
  return JsonText(r->Body);
}

TEST(BuildOtherFormats, GoldenBodies) {
  // Only "a" is required, which makes the treatment of schemas visible: "responses" requires both
  // properties and forbids extra ones, "messages" only forbids extra ones, and "gemini" sends the
  // schema unchanged.
  auto schema = std::make_shared<OutputSchema>(
      OutputSchema{"out", Json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"]})")});
  std::string path;
  // The broken arguments "{bad" pass through as text here, whereas "messages" and "gemini" refuse
  // such input. A temperature of 0 is still sent, and extra_body adds its store field at the top
  // level.
  EXPECT_EQ(Build("responses",
                  {Msg("system", {Text("S")}), Msg("user", {Text("hi"), Media("image", "image/png", "hi")}),
                   Msg("assistant", {Data("responses", R"({"type":"reasoning","id":"r"})"), Data("messages", "{}"),
                                     Text("ok")},
                       {Call("c1", "f", "{bad")}),
                   ToolResult(Call("c1", "f", "{}"), "done")},
                  R"({"max_tokens":5,"temperature":0,"reasoning_effort":"low","extra_body":{"store":false}})", true, schema,
                  &path),
            R"({"input":[{"content":"S","role":"system"},{"content":[{"text":"hi","type":"input_text"},)"
            R"({"image_url":"data:image/png;base64,aGk=","type":"input_image"}],"role":"user"},{"id":"r","type":"reasoning"},)"
            R"({"content":"ok","role":"assistant"},{"arguments":"{bad","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"call_id":"c1","output":"done","type":"function_call_output"}],"max_output_tokens":5,"model":"m/1",)"
            R"("reasoning":{"effort":"low"},"store":false,"stream":true,"temperature":0,"text":{"format":{"name":"out",)"
            R"("schema":{"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
            R"("required":["a","b"],"type":"object"},"strict":true,"type":"json_schema"}}})");
  EXPECT_EQ(path, "/responses");

  // System messages are joined with a blank line, and the empty one in the middle still takes
  // part: "A", "" and "B" give "A\n\n\n\nB". The tool result and the user message after it merge
  // into one user turn. Without a max_tokens option, 16000 is sent.
  EXPECT_EQ(Build("messages",
                  {Msg("system", {Text("A")}), Msg("system", {}), Msg("system", {Text("B")}), Msg("user", {Text("q")}),
                   Msg("assistant", {Text("x")}, {Call("t1", "f", R"({"a":1})")}), ToolResult(Call("t1", "f", "{}"), "r", true),
                   Msg("user", {Media("image", "image/jpeg", "hi"), Media("image", "", std::nullopt, "https://i")})},
                  R"({"stop":["z"],"include_reasoning":true})", true, schema, &path),
            R"({"max_tokens":16000,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"x","type":"text"},{"id":"t1","input":{"a":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"r","is_error":true,"tool_use_id":"t1","type":"tool_result"},)"
            R"({"source":{"data":"aGk=","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"source":{"type":"url","url":"https://i"},"type":"image"}],"role":"user"}],"model":"m/1",)"
            R"("output_config":{"format":{"schema":{"additionalProperties":false,"properties":{"a":{"type":"string"},)"
            R"("b":{"type":"string"}},"required":["a"],"type":"object"},"type":"json_schema"}},"stop_sequences":["z"],)"
            R"("stream":true,"system":"A\n\n\n\nB","thinking":{"display":"summarized","type":"adaptive"}})");
  EXPECT_EQ(path, "/messages");

  // Both tool results and the following user media share one user turn. The empty argument string
  // of call "d" becomes {}, and its empty gemini_call_id produces no id field. The
  // generationConfig from extra_body is merged into the built one, so topK joins temperature
  // instead of replacing the object.
  EXPECT_EQ(Build("gemini",
                  {Msg("system", {Text("S")}), Msg("user", {Text("q"), Media("audio", "audio/x-wav", "hi")}),
                   Msg("assistant", {Data("gemini", R"({"executableCode":{}})"), Text("t"), Text("")},
                       {Call("c", "f", R"({"q":1})", R"({"gemini_call_id":"g1","gemini_thought_signature":"sig"})"),
                        Call("d", "g", "", R"({"gemini_call_id":""})")}),
                   ToolResult(Call("c", "f", "{}", R"({"gemini_call_id":"g1"})"), "boom", true),
                   ToolResult(Call("d", "g", "{}"), "fine"), Msg("user", {Media("video", "video/mp4", std::nullopt, "gs://v")})},
                  R"({"temperature":1,"reasoning_effort":"low","extra_body":{"generationConfig":{"topK":3}}})", true, schema,
                  &path),
            R"({"contents":[{"parts":[{"text":"q"},{"inlineData":{"data":"aGk=","mimeType":"audio/wav"}}],"role":"user"},)"
            R"({"parts":[{"executableCode":{}},{"text":"t"},{"text":""},{"functionCall":{"args":{"q":1},"id":"g1","name":"f"},"thoughtSignature":"sig"},)"
            R"({"functionCall":{"args":{},"name":"g"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"id":"g1","name":"f","response":{"error":"boom"}}},)"
            R"({"functionResponse":{"name":"g","response":{"output":"fine"}}},{"fileData":{"fileUri":"gs://v","mimeType":"video/mp4"}}],"role":"user"}],)"
            R"("generationConfig":{"responseJsonSchema":{"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"],"type":"object"},)"
            R"("responseMimeType":"application/json","temperature":1,"thinkingConfig":{"thinkingLevel":"low"},"topK":3},)"
            R"("systemInstruction":{"parts":[{"text":"S"}]}})");
  // The slash in "m/1" must become %2F, or the model would span two path segments. Streaming
  // changes both the method name and the query.
  EXPECT_EQ(path, "/models/m%2F1:streamGenerateContent?alt=sse");
  EXPECT_EQ(Build("gemini", {Msg("user", {Text("q")})}, "{}", false, nullptr, &path), R"({"contents":[{"parts":[{"text":"q"}],"role":"user"}]})");
  EXPECT_EQ(path, "/models/m%2F1:generateContent");
  // A lone system message without parts yields no system field at all, and a given max_tokens
  // replaces the default.
  EXPECT_EQ(Build("messages", {Msg("system", {}), Msg("user", {Text("q")})}, R"({"max_tokens":512})"),
            R"({"max_tokens":512,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"model":"m/1"})");
  EXPECT_EQ(WireFormat("messages", "").FormatHeaders().begin()->second, std::vector<std::string>{"2023-06-01"});
}

// Saved blocks are reused only as far as they agree with the message. "Hello" begins with the
// saved "Hel", so that block stays and the remaining "lo" follows the saved blocks. "Bye" does
// not, so the saved text is dropped. Call c2 has no saved block and is appended in both cases.
TEST(BuildOtherFormats, AssistantBlocksReplayWhatStillMatches) {
  auto blocks = [](const std::string& text) {
    // The saved tool_use block has only an ID. Its name and input in the output come from the
    // matching entry in ToolCalls.
    Message m = Msg("assistant",
                    {Data("messages", R"({"type":"thinking","thinking":"p","signature":"s"})"),
                     Data("messages", R"({"type":"text","text":"Hel"})"), Data("messages", R"({"type":"tool_use","id":"c1"})"),
                     Text(text)},
                    {Call("c1", "f", R"({"new":1})"), Call("c2", "g", "")});
    auto r = AssistantBlocks(m);
    return r ? JsonText(*r) : "error:" + r.error()->Message();
  };
  EXPECT_EQ(blocks("Hello"),
            R"([{"signature":"s","thinking":"p","type":"thinking"},{"text":"Hel","type":"text"},)"
            R"({"id":"c1","input":{"new":1},"name":"f","type":"tool_use"},{"text":"lo","type":"text"},)"
            R"({"id":"c2","input":{},"name":"g","type":"tool_use"}])");
  EXPECT_EQ(blocks("Bye"),
            R"([{"signature":"s","thinking":"p","type":"thinking"},{"text":"Bye","type":"text"},)"
            R"({"id":"c1","input":{"new":1},"name":"f","type":"tool_use"},{"id":"c2","input":{},"name":"g","type":"tool_use"}])");
}

TEST(BuildOtherFormats, Refusals) {
  struct Case {
    std::string format;
    std::vector<Message> messages;
    // Either the full expected text or a bare "error:", which checks the prefix alone.
    std::string want;
  };
  std::vector<Case> cases = {
      {"responses", {Msg("user", {Media("audio", "audio/wav", "x")})}, R"(error:the "responses" API format does not accept audio input)"},
      {"responses", {Msg("user", {Part{"reasoning", "r", "", std::nullopt, "", "", std::nullopt}})},
       R"(error:the "responses" API format does not accept reasoning input)"},
      {"responses", {Msg("developer", {Text("x")})}, R"(error:invalid message role "developer")"},
      {"messages", {Msg("user", {Media("audio", "audio/wav", "x")})}, R"(error:the "messages" API format does not accept audio input)"},
      {"messages", {Msg("user", {Media("image", "image/png", std::nullopt)})}, "error:this image has no inline data"},
      {"messages", {Msg("assistant", {}, {Call("c", "f", "{bad")})}, "error:"},
      {"gemini", {ToolResult(Call("c", "f", "{}"), "x")}, ""},
      {"gemini", {Msg("assistant", {}, {Call("c", "f", "[")})}, "error:"},
  };
  // Adds a remote image to the gemini tool result, which the ToolResult helper cannot express. The
  // index is the row's position in the table, so inserting a row above it means changing both
  // lines.
  cases[6].messages[0].Parts.push_back(Media("image", "image/png", std::nullopt, "https://x"));
  cases[6].want = R"(error:the "gemini" API format does not accept remote media in a tool result input)";
  for (const auto& c : cases) {
    std::string got = Build(c.format, c.messages);
    if (c.want == "error:") {
      EXPECT_EQ(got.rfind("error:", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(Build("messages", {Msg("developer", {Text("x")})}),
            R"({"max_tokens":16000,"messages":[{"content":[{"text":"x","type":"text"}],"role":"assistant"}],"model":"m/1"})");
  // Reasoning in an assistant message is skipped, while the same part in a user message is refused
  // above. Nothing else is left in the message, so it adds no input item.
  EXPECT_EQ(Build("responses", {Msg("assistant", {Part{"reasoning", "r", "", std::nullopt, "", "", std::nullopt}})}),
            R"({"input":[],"model":"m/1"})");
}

}  // namespace
}  // namespace tovami::telvano
