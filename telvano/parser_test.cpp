#include "telvano/parser.h"

#include <gtest/gtest.h>

namespace tovami::telvano {
namespace {

// Deltas in a compact text form: "text:Hi", "call:key/id/name/args/done", "id:ID/model/finish", "usage:{...}".
std::vector<std::string> Show(const std::vector<Delta>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    if (d.Ev) {
      std::string s = d.Ev->Type + ":" + d.Ev->Chunk;
      if (d.Ev->Image) s += d.Ev->Image->MediaType + "/" + d.Ev->Image->Data.value_or("") + "/" + d.Ev->Image->URL;
      if (d.Ev->Cite) s += d.Ev->Cite->URL + "|" + d.Ev->Cite->Title;
      out.push_back(s);
    } else if (d.Fragment) {
      const auto& f = *d.Fragment;
      out.push_back("call:" + f.Key + "/" + f.ID + "/" + f.Name + "/" + f.Arguments + "/" + (f.Done ? "done" : "open"));
    } else if (d.Usage) {
      Json j = Json::object();
      for (const auto& [k, v] : *d.Usage) j[k] = v;
      out.push_back("usage:" + JsonText(j));
    } else {
      out.push_back("id:" + d.ID + "/" + d.Model + "/" + d.FinishReason);
    }
  }
  return out;
}

std::vector<std::string> Whole(const std::string& body, const std::string& dialect = "") {
  auto p = Parser::New("chat", dialect);
  auto r = (*p)->Parse(body);
  if (!r) return {"error:" + r.error()->Message()};
  return Show(*r);
}

std::vector<std::string> Chunk(const std::string& data, const std::string& dialect = "") {
  auto p = Parser::New("chat", dialect);
  auto r = (*p)->Feed("message", data);
  if (!r) return {"error:" + r.error()->Message()};
  return Show(*r);
}

using V = std::vector<std::string>;

TEST(ChatReplies, WholeBodies) {
  struct Case {
    std::string body, dialect;
    V want;
  };
  std::vector<Case> cases = {
      {R"({"id":"x","model":"m","choices":[{"message":{"content":"A","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g","arguments":{"k":1}}}]},"finish_reason":"function_call"},{"message":{"content":"B"}}]})",
       "",
       {"text_delta:A", "call:a/a/f/{}/done", "call:b/b/g//done", "id:x/m/tool_calls"}},
      {R"({"choices":[]})", "", {"error:Chat response has no choices"}},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"eos"}]})", "", {"text_delta:x", "id://other"}},
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", "", {"text_delta:x", "id://"}},
      {R"({"error":{"message":"m","code":"c"}})", "", {R"(error:{"code":"c","message":"m"})"}},
      {R"({"error":"x"})", "", {R"(error:"x")"}},
      {R"({"error":{},"choices":[{"message":{}}]})", "", {"id://"}},
      {R"([1])", "", {"error:invalid chat response JSON: not a JSON object"}},
      {R"({"choices":[{"message":{"content":"t","refusal":"no","annotations":[{"type":"url_citation","url_citation":{"url":"u","title":"T"}},{"type":"file"}],"reasoning":"r"}}]})",
       "",
       {"reasoning_delta:r", "text_delta:t", "citation_added:u|T", "refusal_delta:no", "id://"}},
      {R"({"choices":[{"message":{"images":[{"image_url":{"url":"data:image/jpeg;base64,aGk="}},{"image_url":{"url":"/etc/passwd"}},{"image_url":{"url":"https://h/i.png"}}]}}]})",
       "",
       {"image_ready:image/jpeg/hi/", "image_ready:image/png//https://h/i.png", "id://"}},
      {R"({"choices":[{"message":{"images":[{"image_url":{"url":"data:image/png;base64,!!!!"}}]}}]})", "",
       {"error:invalid base64 image data URL: illegal base64 data at input byte 0"}},
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":null,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2}}})",
       "",
       {"id://", R"(usage:{"output_tokens":5,"reasoning_tokens":2})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Whole(c.body, c.dialect), c.want) << c.body;
}

TEST(ChatReplies, StreamChunksAndDialects) {
  struct Case {
    std::string data, dialect;
    V want;
  };
  std::string mistral = R"({"choices":[{"delta":{"content":[{"type":"text","text":"Hi"},{"type":"thinking","thinking":[{"type":"text","text":"plan"}]}]}}]})";
  std::vector<Case> cases = {
      {"{}", "", {}},
      {"null", "", {}},
      {"[1]", "", {"error:invalid chat stream JSON: not a JSON object"}},
      {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"think"}}]})", "", {"reasoning_delta:think", "id://"}},
      {R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})", "", {"reasoning_delta:a", "id://"}},
      {R"({"choices":[{"delta":{"reasoning":{"x":1}}}]})", "", {"id://"}},
      {R"({"choices":[{"delta":{"reasoning_details":[{"text":"x"},{"text":"y"}]}}]})", "minimax", {"reasoning_delta:xy", "id://"}},
      {R"({"choices":[{"delta":{"reasoning_content":"r","reasoning_details":[{"text":"x"}]}}]})", "minimax",
       {"reasoning_delta:r", "id://"}},
      {mistral, "mistral", {"reasoning_delta:plan", "text_delta:Hi", "id://"}},
      {mistral, "openai", {"id://"}},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}},{"delta":{"tool_calls":[{"function":{"arguments":"{"}}]}}]})",
       "",
       {"call:0/c/f//open", "id://", "call:0///{/open", "id://"}},
      {R"({"choices":[],"usage":{"prompt_tokens":3}})", "", {R"(usage:{"input_tokens":3})"}},
      {R"({"error":{"message":"late"}})", "", {R"(error:{"message":"late"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chunk(c.data, c.dialect), c.want) << c.data;
}

TEST(ChatReplies, CompletionSignalAndUnknownFormat) {
  auto chat = *Parser::New("chat", "");
  EXPECT_TRUE(chat->Feed("message", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})").has_value());
  ASSERT_NE(AsError(chat->Finish()), nullptr);
  EXPECT_EQ(AsError(chat->Finish())->Kind, kind::kStreamIncomplete);
  EXPECT_EQ(chat->Finish()->Message(), "stream ended without a completion signal");
  EXPECT_TRUE(chat->Feed("message", "[DONE]")->empty());
  EXPECT_EQ(chat->Finish(), nullptr);
  auto messages = *Parser::New("messages", "");
  auto done = messages->Feed("message", "[DONE]");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error()->Message().substr(0, 31), "invalid messages stream JSON: [");
  auto unknown = Parser::New("foo", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(AsError(unknown.error())->Kind, kind::kUnsupportedAPIFormat);
  EXPECT_EQ(unknown.error()->Message(), "unknown chat format \"foo\"");
}

TEST(ChatReplies, SharedUsageOpaqueAndImageReadings) {
  auto show = [](const Delta& d) { return Show({d})[0]; };
  EXPECT_EQ(show(MessagesUsage(Json::parse(
                R"({"input_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})"))),
            R"(usage:{"cache_write_tokens":20,"cached_tokens":100,"input_tokens":125})");
  EXPECT_EQ(show(MessagesUsage(Json::parse(R"({"output_tokens":9})"))), R"(usage:{"output_tokens":9})");
  // Counts near the 64-bit limit hold there instead of wrapping.
  EXPECT_EQ(show(MessagesUsage(Json::parse(
                R"({"input_tokens":9223372036854775000,"cache_read_input_tokens":9223372036854775000,)"
                R"("cache_creation_input_tokens":5})"))),
            R"(usage:{"cache_write_tokens":5,"cached_tokens":9223372036854775000,"input_tokens":9223372036854775807})");
  EXPECT_EQ(show(ChatUsage(Json::parse(R"({"input_tokens":1,"input_tokens_details":{"cached_tokens":1}})"), true)),
            R"(usage:{"cached_tokens":1,"input_tokens":1})");
  Json item = {{"k", {{"deep", 1}}}};
  Delta o = Opaque("responses", item);
  item["k"]["deep"] = 2;
  EXPECT_EQ((*o.ProviderData->Payload)["k"]["deep"], 1);
  EXPECT_EQ(o.ProviderData->APIFormat, "responses");
  auto img = ImageDelta("image/png", "aG\r\nk=");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(*img->Ev->Image->Data, "hi");
  EXPECT_FALSE(ImageDelta("image/png", "a").has_value());
}

Delta Frag(std::string key, std::string id, std::string name, std::string args, bool done) {
  Delta d;
  d.Fragment = std::make_shared<ToolCallFragment>(ToolCallFragment{key, id, name, args, Json::object(), done});
  return d;
}

Delta Text(std::string type, std::string chunk) {
  Delta d;
  d.Ev = std::make_shared<Event>();
  d.Ev->Type = type;
  d.Ev->Chunk = chunk;
  return d;
}

std::vector<std::string> Types(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) {
    std::string s = e.Type;
    if (e.Type == "tool_call_delta") s += " " + e.CallID + " " + e.Name + " " + e.Chunk;
    if (e.Call) s += " " + e.Call->Arguments;
    out.push_back(s);
  }
  return out;
}

TEST(ResponseBuilder, ToolCallFragmentsUsageAndFinish) {
  ResponseBuilder b;
  EXPECT_EQ(Types(b.Add(Frag("k", "c1", "f", "a", false))), V{"tool_call_delta c1 f a"});
  EXPECT_EQ(Types(b.Add(Frag("k", "", "", "b", true))), (V{"tool_call_delta c1 f b", "tool_call_ready ab"}));
  EXPECT_EQ(Types(b.Add(Frag("k", "", "", "c", false))), V{"tool_call_delta c1 f c"});
  EXPECT_EQ(Types(b.Add(Frag("e", "c2", "g", "", false))), V{});
  EXPECT_EQ(Types(b.ReleaseToolCalls()), V{"tool_call_ready {}"});
  EXPECT_TRUE(b.ReleaseToolCalls().empty());
  Delta u1;
  u1.Usage = UsageTable{{"input_tokens", 10}};
  Delta u2;
  u2.Usage = UsageTable{{"input_tokens", 10}, {"output_tokens", 5}};
  u2.FinishReason = "length";  // a usage delta changes only the usage
  auto e1 = b.Add(u1);
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(e1[0].Usage, (TokenUsage{10, 0, 0, 0, 0}));
  auto e2 = b.Add(u2);
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(e2[0].Usage, (TokenUsage{0, 5, 0, 0, 0}));
  EXPECT_TRUE(b.Add(u2).empty());
  Delta id;
  id.FinishReason = "stop";
  b.Add(id);
  Response r = b.Build();
  EXPECT_EQ(r.FinishReason, "tool_calls");
  ASSERT_EQ(r.ToolCalls().size(), 2u);
  EXPECT_EQ(r.ToolCalls()[0].Arguments, "abc");
  EXPECT_EQ(r.Usage.TotalTokens(), 15);
}

TEST(ResponseBuilder, PartsCitationsAndRefusal) {
  ResponseBuilder b;
  b.Add(Opaque("responses", {{"a", 1}}));
  b.Add(Text("text_delta", "Hel"));
  b.Add(Text("reasoning_delta", "r"));
  b.Add(Text("text_delta", "lo"));
  b.Add(Opaque("responses", {{"b", 2}}));
  for (auto title : {"t", "t", "u"}) {
    Delta c = Text("citation_added", "");
    c.Ev->Cite = std::make_shared<Citation>(Citation{"x", title, ""});
    b.Add(c);
  }
  Response r = b.Build();
  ASSERT_EQ(r.Msg.Parts.size(), 4u);
  EXPECT_EQ(r.Msg.Parts[0].Type, "provider_data");
  EXPECT_EQ(r.Msg.Parts[1].Type, "provider_data");
  EXPECT_EQ(r.Reasoning(), "r");
  EXPECT_EQ(r.Text(), "Hello");
  EXPECT_EQ(r.Citations.size(), 2u);
  EXPECT_TRUE(r.BuiltinToolCalls.empty());
  Json j = r.ToJson();
  EXPECT_TRUE(j["builtin_tool_calls"].is_array());
  EXPECT_FALSE(j.contains("finish_reason"));
  ResponseBuilder refusing;
  refusing.Add(Text("refusal_delta", "no"));
  EXPECT_EQ(refusing.Build().FinishReason, "refusal");
  Event bare;
  bare.Type = "text_delta";
  EXPECT_EQ(JsonText(bare.ToJson()),
            R"({"type":"text_delta","usage":{"cache_write_tokens":0,"cached_tokens":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0}})");
  EXPECT_EQ(JsonText(Response{}.ToJson()["citations"]), "[]");
}

}  // namespace
}  // namespace tovami::telvano
