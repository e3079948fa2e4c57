// The three other formats end to end: a chat model of the provider that speaks each one,
// against a loopback service answering with whole bodies and server-sent event transcripts.
#include <gtest/gtest.h>

#include "telvano/chat.h"
#include "telvano/fake_provider_test.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;

// The whole body and the events describe the same turn, so one set of expected values checks both
// ways of asking. Events hold bare JSON; the tests add the framing.
struct FormatCase {
  std::string provider, format, whole, key_header, key_value, path, stream_path;
  std::vector<std::string> events;  // data of each event
  std::string want_text;
  std::string want_finish;
  TokenUsage want_usage;
};

// The order matters: the error test below picks its provider and format by index into this list.
std::vector<FormatCase> Cases() {
  // The messages events report 1 output token at the start and 2 at the end, and the expected
  // total is 2, so the later count replaces the earlier one rather than adding to it.
  return {
      {"openai", "responses",
       R"({"id":"r","model":"m-1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hello"}]}],"usage":{"input_tokens":4,"output_tokens":2}})",
       "Authorization", "Bearer sk-test", "/v1/responses", "/v1/responses",
       {R"({"type":"response.created","response":{"id":"r","model":"m-1"}})",
        R"({"type":"response.output_text.delta","delta":"Hel"})", R"({"type":"response.output_text.delta","delta":"lo"})",
        R"({"type":"response.completed","response":{"id":"r","model":"m-1","status":"completed","usage":{"input_tokens":4,"output_tokens":2}}})"},
       "Hello", "stop", TokenUsage{4, 2, 0, 0, 0}},
      {"anthropic", "messages",
       R"({"id":"r","model":"m-1","stop_reason":"end_turn","content":[{"type":"text","text":"Hello"}],"usage":{"input_tokens":4,"output_tokens":2}})",
       "x-api-key", "sk-test", "/v1/messages", "/v1/messages",
       {R"({"type":"message_start","message":{"id":"r","model":"m-1","usage":{"input_tokens":4,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})", R"({"type":"message_stop"})"},
       "Hello", "stop", TokenUsage{4, 2, 0, 0, 0}},
      {"google", "gemini",
       R"({"responseId":"r","modelVersion":"m-1","candidates":[{"content":{"parts":[{"text":"Hello"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2}})",
       "x-goog-api-key", "sk-test", "/v1/models/m-1:generateContent", "/v1/models/m-1:streamGenerateContent",
       {R"({"responseId":"r","modelVersion":"m-1","candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"lo"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2}})"},
       "Hello", "stop", TokenUsage{4, 2, 0, 0, 0}},
  };
}

// Uses EXPECT checks because the fatal ASSERT forms work only in functions that return void.
std::shared_ptr<ChatModel> Model(FakeProvider& fake, const FormatCase& c) {
  ProviderConfig config;
  config.APIBase = fake.Base();
  config.APIKey = "sk-test";
  config.APIFormat = c.format;
  config.RetryDelay = 1ms;
  auto p = GetProvider(c.provider, config);
  EXPECT_TRUE(p.has_value()) << support::MessageOf(p ? nullptr : p.error());
  auto m = (*p)->GetModel("m-1");
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(ChatFormats, WholeAndStreamedTurnsOfEachFormat) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.format);
    FakeProvider fake;
    // The fake hands out its scripted replies in order: this one answers Chat and the stream
    // scripted below answers StreamTurn, so the calls must keep that order.
    fake.Script(200, {}, c.whole);
    std::vector<std::string> chunks;
    for (const auto& e : c.events) {
      // Split each event in two so events straddle reads.
      std::string ev = "data: " + e + "\n\n";
      // A 51-byte event is sent as 25 and then 26 bytes, with a pause between chunks, so the
      // parser has to hold a partial event until the rest arrives.
      chunks.push_back(ev.substr(0, ev.size() / 2));
      chunks.push_back(ev.substr(ev.size() / 2));
    }
    fake.ScriptStream({}, chunks, 1ms);
    auto model = Model(fake, c);
    auto [r, err] = model->Chat(Context::Background(), std::string("hi"));
    ASSERT_EQ(err, nullptr) << support::MessageOf(err);
    EXPECT_EQ(r.Text(), c.want_text);
    EXPECT_EQ(r.FinishReason, c.want_finish);
    EXPECT_EQ(r.ID, "r");
    EXPECT_EQ(r.Usage, c.want_usage);

    auto s = model->StreamTurn(Context::Background(), std::string("hi"));
    ASSERT_TRUE(s.has_value()) << support::MessageOf(s.error());
    std::string text;
    Err stream_err;
    (*s)->Events([&](const Event* e, const Err& e2) {
      if (e2) {
        stream_err = e2;
        // Stops at the first error; the checks after the walk then report it.
        return false;
      }
      if (e->Type == "text_delta") text += e->Chunk;
      return true;
    });
    EXPECT_EQ(stream_err, nullptr) << support::MessageOf(stream_err);
    EXPECT_EQ(text, c.want_text);
    // The folded response is available only once the walk has finished.
    auto sr = (*s)->GetResponse();
    ASSERT_TRUE(sr.has_value());
    EXPECT_EQ(sr->FinishReason, c.want_finish);
    EXPECT_EQ(sr->Usage, c.want_usage);

    auto seen = fake.Seen();
    // Exactly one request per call, so nothing was retried. Being fatal, the check also guards the
    // indexing below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[1].path, c.stream_path);
    EXPECT_EQ(seen[0].headers.find(c.key_header)->second, c.key_value);
    // The version header is checked for this format alone.
    if (c.format == "messages") {
      EXPECT_EQ(seen[0].headers.find("anthropic-version")->second, "2023-06-01");
    }
    // Gemini asks for a stream through its path and the alt=sse parameter, while the other two set
    // a flag in the JSON body.
    if (c.format == "gemini") {
      EXPECT_EQ(seen[1].params.find("alt")->second, "sse");
    } else {
      EXPECT_EQ((*DecodeJson(seen[1].body))["stream"], true);
    }
  }
}

// In each case StreamTurn itself succeeds and the failure arrives during the walk, as the error
// handed to the callback.
TEST(ChatFormats, TruncatedAndErrorStreamsFail) {
  struct Bad {
    size_t format;  // index into Cases()
    std::vector<std::string> events;
    std::string want;
  };
  // Each format has its own end signal. For messages a stop_reason alone is not enough without
  // message_stop, and a gemini stream without a finishReason is incomplete. An error event gives
  // its message, or the error object as JSON text when it is nested.
  std::vector<Bad> bad = {
      {0, {R"({"type":"response.output_text.delta","delta":"x"})"}, "stream ended without a completion signal"},
      {0, {R"({"type":"error","message":"rate limited"})"}, "rate limited"},
      {1, {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}, "stream ended without a completion signal"},
      {1, {R"({"type":"error","error":{"type":"overloaded_error"}})"}, R"({"type":"overloaded_error"})"},
      {2, {R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"}, "stream ended without a completion signal"},
      {2, {R"({"candidates":[{"content":{"parts":[{"text":"x"}]})"}, "invalid gemini stream JSON: "},
  };
  // Only the provider and format of a case are used here; the events come from the list above.
  auto cases = Cases();
  for (const auto& b : bad) {
    SCOPED_TRACE(b.want);
    FakeProvider fake;
    std::vector<std::string> chunks;
    for (const auto& e : b.events) chunks.push_back("data: " + e + "\n\n");
    fake.ScriptStream({}, chunks, 0ms);
    auto model = Model(fake, cases[b.format]);
    auto s = model->StreamTurn(Context::Background(), std::string("hi"));
    ASSERT_TRUE(s.has_value());
    Err got;
    (*s)->Events([&](const Event*, const Err& e) {
      if (e) got = e;
      // Ends the walk on the first error and goes on otherwise.
      return !e;
    });
    ASSERT_NE(got, nullptr);
    // A starts-with test: rfind from position 0 returns 0 only for a prefix. The invalid JSON
    // message continues with details after the colon, so a full comparison would not do.
    EXPECT_EQ(got->Message().rfind(b.want, 0), 0u) << got->Message();
  }
}

}  // namespace
}  // namespace tovami::telvano
