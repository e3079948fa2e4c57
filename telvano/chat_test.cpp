/*
 * Runs the chat client against a scripted loopback provider and checks what it sends, what it
 * returns and what its hooks see. A test queues replies on a FakeProvider, builds a model through
 * Model, calls Chat or StreamTurn and then inspects the requests the fake recorded. Replies are
 * consumed in the order they were scripted, so the calls in a test must follow that order.
 * Recorder notes the hook calls, and Walk turns a stream into a list of strings that can be
 * compared. Tests of waiting use a fake clock, which a second thread has to watch while the call
 * blocks.
 */
#include "telvano/chat.h"

#include <gtest/gtest.h>

#include "telvano/fake_provider_test.h"
#include "testsupport/wait.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;
using testing::Reply;

// The good reply shared by many tests. Its usage of 7 prompt, 3 completion and 2 cached tokens
// becomes TokenUsage{7, 3, 0, 2, 0}.
const char* kWhole =
    R"({"id":"r1","model":"m-1","choices":[{"message":{"content":"Hello","reasoning_content":"think"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":7,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})";

// Takes the config by value and overwrites its address, key and format, so a test sets only the
// fields it cares about.
std::shared_ptr<ChatModel> Model(FakeProvider& fake, ProviderConfig config = {}, const std::string& provider = "openai") {
  config.APIBase = fake.Base();
  config.APIKey = "sk-test";
  config.APIFormat = "chat";
  // Filled in only when unset, so retry tests run quickly while the backoff test keeps its own 500
  // ms.
  if (!config.RetryDelay) config.RetryDelay = 1ms;
  auto p = GetProvider(provider, config);
  EXPECT_TRUE(p.has_value()) << support::MessageOf(p ? nullptr : p.error());
  auto m = (*p)->GetModel("m-1");
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Adds the event framing only. A stream that should complete needs the [DONE] event appended by
// the test.
std::vector<std::string> Sse(const std::vector<std::string>& datas) {
  std::vector<std::string> out;
  for (const auto& d : datas) out.push_back("data: " + d + "\n\n");
  return out;
}

// Logs the hook calls in order and keeps what the last OnFinish received, so a test can check both
// the sequence and the outcome.
struct Recorder : Extension {
  std::vector<std::string> log;
  std::any last_response;
  Err last_err;
  void OnFinish(const std::any&, const std::any& response, const Err& err) override {
    log.push_back("finish");
    last_response = response;
    last_err = err;
  }
  // The attempt counts retries from 1: a call that succeeds on its third request logs "retry 1"
  // and "retry 2".
  void OnRetry(const std::any&, const Err&, int64_t attempt, std::chrono::nanoseconds) override {
    log.push_back("retry " + std::to_string(attempt));
  }
  std::any OnStart(const std::string& provider, const std::string& op, const std::string& model) override {
    log.push_back("start " + provider + " " + op + " " + model);
    return {};
  }
};

TEST(Chat, WholeTurnAgainstLoopbackProvider) {
  FakeProvider fake;
  fake.Script(200, {{"x-request-id", "req-9"}}, kWhole);
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  // The provider and the call below both set metadata with different keys; the request must carry
  // {"a":1,"b":2}, which shows a merge inside the object rather than one value replacing the
  // other.
  config.ExtraBody = {{"metadata", {{"a", 1}}}};
  auto model = Model(fake, config);
  Options opts{{"temperature", Json(0)}, {"seed", Json(42)}, {"extra_body", Json{{"metadata", {{"b", 2}}}}}};
  // A copy to compare with after the call, since merging the extra body must not write into the
  // caller's map.
  Options before = opts;
  auto [r, err] = model->Chat(Context::Background(), std::string("hi"), opts);
  ASSERT_EQ(err, nullptr) << support::MessageOf(err);
  EXPECT_EQ(r.Text(), "Hello");
  EXPECT_EQ(r.Reasoning(), "think");
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(r.ID, "r1");
  EXPECT_EQ(r.Model, "m-1");
  EXPECT_EQ(r.RequestID, "req-9");
  EXPECT_EQ(r.Usage, (TokenUsage{7, 3, 0, 2, 0}));
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-test");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "telvano/0.0.0");
  auto body = DecodeJson(seen[0].body);
  ASSERT_TRUE(body.has_value());
  // The expected text lists content before role because the encoded keys come out sorted.
  EXPECT_EQ(JsonText((*body)["messages"]), R"([{"content":"hi","role":"user"}])");
  EXPECT_EQ(JsonText((*body)["metadata"]), R"({"a":1,"b":2})");
  EXPECT_EQ((*body)["seed"], 42);
  // A whole turn leaves the key out altogether instead of sending false.
  EXPECT_FALSE(body->contains("stream"));
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start openai chat m-1", "finish"}));
  // The hook receives the response wrapped in std::any as a plain Response; any_cast throws if it
  // holds another type.
  EXPECT_EQ(std::any_cast<Response>(rec->last_response).Text(), "Hello");
  // The caller's options are untouched.
  EXPECT_EQ(std::get<Json>(opts["extra_body"]), std::get<Json>(before["extra_body"]));
  EXPECT_EQ(opts.size(), before.size());
}

// MaxRetries is left unset, so this also relies on a default of at least two retries.
TEST(Chat, RetriesScriptedStatusesThenSucceeds) {
  FakeProvider fake;
  fake.Script(503, {}, "busy");
  fake.Script(503, {}, "busy");
  fake.Script(200, {}, kWhole);
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto [r, err] = Model(fake, config)->Chat(Context::Background(), std::string("hi"));
  ASSERT_EQ(err, nullptr) << support::MessageOf(err);
  EXPECT_EQ(r.Text(), "Hello");
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start openai chat m-1", "retry 1", "retry 2", "finish"}));
  EXPECT_EQ(fake.Seen().size(), 3u);
}

TEST(Chat, RefusedStatusesCarryBodyHeadersAndAreNotRetried) {
  // retries is the configured limit and attempts the total number of requests expected, so a
  // retried status gives attempts = retries + 1.
  struct Case {
    int status;
    int64_t retries;
    std::size_t attempts;
  };
  // 400 and 404 stop after one request even with retries left, whereas 409 and 503 use them up.
  // With a limit of 0 a 503 is final at once.
  for (auto c : {Case{400, 2, 1}, Case{404, 2, 1}, Case{409, 2, 3}, Case{503, 0, 1}, Case{503, 2, 3}}) {
    FakeProvider fake;
    // Numbered bodies show which reply ended up in the error: after three attempts it must be
    // "nope 2", the last one. Three replies cover the longest case.
    for (int i = 0; i < 3; ++i) fake.Script(c.status, {{"request-id", "rid"}}, "nope " + std::to_string(i));
    ProviderConfig config;
    config.MaxRetries = c.retries;
    auto [r, err] = Model(fake, config)->Chat(Context::Background(), std::string("hi"));
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr) << c.status;
    EXPECT_EQ(e->Kind, kind::kAPIStatus);
    EXPECT_EQ(e->StatusCode, c.status);
    std::string body = "nope " + std::to_string(c.attempts - 1);
    EXPECT_EQ(e->Body, body);
    EXPECT_EQ(e->Message(), "provider returned HTTP " + std::to_string(c.status) + ": " + body);
    EXPECT_EQ(e->RequestID, "rid");
    EXPECT_EQ(fake.Seen().size(), c.attempts) << c.status;
  }
}

TEST(Chat, RetryAfterFormsSetTheWait) {
  // Each 429 names a wait; the fake clock records the retry delays without sleeping.
  support::FakeClock clock;
  struct Case {
    std::string header, value;
    std::chrono::nanoseconds want;
  };
  // Dates are formed from the fake clock because the client measures the wait against that same
  // clock. A negative offset gives a date in the past. The format has whole seconds only, so a
  // fraction of a second is lost.
  auto http_date = [&](std::chrono::seconds ahead) {
    auto t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.WallNow() + ahead));
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(buf);
  };
  // A wait of 120 s is cut to 60 s and a past date gives no wait. The two "date" entries are
  // placeholders that the loop replaces with real dates.
  std::vector<Case> cases = {{"retry-after", "0", 0ns},
                             {"retry-after", "120", 60s},
                             {"retry-after-ms", "1500", 1500ms},
                             {"retry-after", "date-30", 0ns},
                             {"retry-after", "date+7", 7s}};
  // Copied so the placeholder can be rewritten. The date is computed inside the loop because
  // earlier cases have already moved the clock forward.
  for (auto c : cases) {
    if (c.value == "date-30") c.value = http_date(-30s);
    if (c.value == "date+7") c.value = http_date(7s);
    FakeProvider fake;
    fake.Script(429, {{c.header, c.value}}, "slow down");
    fake.Script(200, {}, kWhole);
    struct Delays : Extension {
      std::vector<std::chrono::nanoseconds> seen;
      void OnFinish(const std::any&, const std::any&, const Err&) override {}
      void OnRetry(const std::any&, const Err&, int64_t, std::chrono::nanoseconds d) override { seen.push_back(d); }
      std::any OnStart(const std::string&, const std::string&, const std::string&) override { return {}; }
    };
    auto delays = std::make_shared<Delays>();
    ProviderConfig config;
    config.Hooks = {delays};
    // The model holds a pointer to the clock, which is declared outside the loop and so outlives
    // it.
    config.Clock = &clock;
    auto model = Model(fake, config);
    // Chat blocks this thread while it waits on the fake clock, so another thread must move the
    // time forward.
    std::thread driver([&] {
      // Up to 30 s each: the call's round trips to the fake can be slow on a loaded machine.
      testsupport::Eventually([&] { return clock.Pending() != 0 || !delays->seen.empty(); }, testsupport::kWaitBound, 5ms);
      // Each step of 61 s exceeds the longest wait of 60 s, so one step is enough to release a
      // pending delay. The loop ends when the second request has arrived.
      for (int i = 0; i < 6000 && fake.Seen().size() < 2; ++i) {
        clock.Advance(61s);
        std::this_thread::sleep_for(5ms);
      }
    });
    auto [r, err] = model->Chat(Context::Background(), std::string("hi"));
    // The thread must be joined before its object is destroyed, or the program terminates. It also
    // ends the driver's reads of the list checked below.
    driver.join();
    EXPECT_EQ(err, nullptr) << c.value;
    ASSERT_EQ(delays->seen.size(), 1u) << c.value;
    // The difference may be up to a second either way, to absorb the whole-second rounding of
    // dates.
    auto diff = delays->seen[0] - c.want;
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::milliseconds>(diff).count()), 1000) << c.value;
    // The waits that do not depend on rounding must match exactly, which leaves the slack to the 7
    // s date alone.
    if (c.want == 0ns || c.want == 1500ms || c.want == 60s) {
      EXPECT_EQ(delays->seen[0], c.want) << c.value;
    }
  }
}

TEST(Chat, BackoffUsesJitterAndCancellingDuringTheWaitEndsTheCall) {
  support::FakeClock clock;
  FakeProvider fake;
  fake.Script(500, {}, "x");
  fake.Script(500, {}, "x");
  auto rec = std::make_shared<Recorder>();
  std::vector<std::chrono::nanoseconds> delays;
  // Keeps the logging of Recorder and replaces only OnRetry, so the delays go to the outer vector
  // and the log shows start and finish without retries.
  struct Delays : Recorder {
    std::vector<std::chrono::nanoseconds>* out;
    void OnRetry(const std::any&, const Err&, int64_t, std::chrono::nanoseconds d) override { out->push_back(d); }
  };
  auto d = std::make_shared<Delays>();
  d->out = &delays;
  ProviderConfig config;
  config.Hooks = {d};
  config.Clock = &clock;
  config.RetryDelay = 500ms;
  // Fixes the jitter at its lower end so the delay can be compared exactly.
  config.Random = [] { return 0.0; };
  auto model = Model(fake, config);
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  // The cancel function is copied through an init capture because before C++20 a lambda cannot
  // capture a structured binding by name.
  std::thread driver([&, c = cancel] {
    // Cancels once the call waits on its backoff, which a loaded machine may take seconds to reach.
    testsupport::Eventually([&] { return clock.Pending() != 0; }, testsupport::kWaitBound, 5ms);
    c();
  });
  auto [r, err] = model->Chat(ctx, std::string("hi"));
  driver.join();
  EXPECT_TRUE(support::IsCancelled(err));
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], 375ms);  // 500 ms × 0.75 with the smallest jitter
  // The cancel came during the wait, so the second scripted reply is not requested.
  EXPECT_EQ(fake.Seen().size(), 1u);
  // A cancelled call still reports its end to the hooks.
  EXPECT_EQ(d->log.back(), "finish");
}

// All of these replies come with status 200, so the failure is found in the body and not in the
// status.
TEST(Chat, BadRepliesGiveTheNamedErrorWithHeaders) {
  struct Case {
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // An error field is reported ahead of an empty choices list, as the third case shows. An error
  // value appears as JSON text with sorted keys, so code precedes message, and a plain string
  // keeps its quotes.
  std::vector<Case> cases = {
      {"not json", kind::kAPIResponse, "invalid chat response JSON: "},
      {R"({"choices":[]})", kind::kAPIResponse, "Chat response has no choices"},
      {R"({"error":{"message":"bad key","code":401},"choices":[]})", kind::kAPIResponse,
       R"({"code":401,"message":"bad key"})"},
      {R"({"error":"x"})", kind::kAPIResponse, R"("x")"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.Script(200, {{"x-request-id", "abc"}}, c.body);
    auto [r, err] = Model(fake)->Chat(Context::Background(), std::string("hi"));
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->Kind, c.kind);
    // Compares only the beginning, because the invalid JSON message goes on with the parser's
    // details.
    EXPECT_EQ(e->Message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(e->RequestID, "abc");
    ASSERT_TRUE(e->HeaderTable.has_value());
    // The fake sent the name in lower case; the table stores it in the form X-Request-Id, with a
    // list of values per name.
    EXPECT_EQ(e->HeaderTable->at("X-Request-Id"), std::vector<std::string>{"abc"});
  }
}

TEST(Chat, OversizedBodyIsRefusedWithTheLimitNamed) {
  FakeProvider fake;
  // Ten bytes past the limit is enough. The body is all spaces, so the error must name the size
  // rather than complain about the JSON.
  fake.Script(200, {}, std::string(kMaxBodyBytes + 10, ' '));
  auto [r, err] = Model(fake)->Chat(Context::Background(), std::string("hi"));
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, kind::kAPIResponse);
  EXPECT_NE(e->Message().find("64 MiB"), std::string::npos);
  // Asking again would bring the same body, so the refusal is not retried.
  EXPECT_EQ(fake.Seen().size(), 1u);
}

TEST(Chat, ClosedProviderRefusesBeforeSending) {
  FakeProvider fake;
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto model = Model(fake, config);
  // Closing the model closes its provider, and a second Close is accepted without an error.
  EXPECT_EQ(model->Close(), nullptr);
  EXPECT_EQ(model->Close(), nullptr);
  EXPECT_TRUE(model->Provider()->IsClosed());
  auto [r, err] = model->Chat(Context::Background(), std::string("hi"));
  ASSERT_NE(AsError(err), nullptr);
  EXPECT_EQ(AsError(err)->Kind, kind::kClosed);
  EXPECT_EQ(err->Message(), "provider is closed");
  EXPECT_TRUE(fake.Seen().empty());
  // The hooks still see the refused call: OnFinish gets an empty response and an error equal to
  // the one returned to the caller.
  EXPECT_FALSE(rec->last_response.has_value());
  EXPECT_EQ(rec->last_err, err);
}

TEST(Chat, StructuredOutputIsValidatedAgainstTheCallersSchema) {
  auto schema = std::make_shared<OutputSchema>();
  schema->Name = "answer";
  schema->Schema = Json::parse(R"({"type":"object","properties":{"n":{"type":"integer","minimum":1}},"required":["n"]})");
  // dump() quotes and escapes the text, so the model's JSON travels as a string inside the reply,
  // as a chat provider sends it.
  auto reply = [](const std::string& text) {
    return R"({"choices":[{"message":{"content":)" + Json(text).dump() + R"(},"finish_reason":"stop"}]})";
  };
  FakeProvider fake;
  fake.Script(200, {}, reply(R"({"n":3})"));
  fake.Script(200, {}, reply(R"({"n":0})"));
  fake.Script(200, {}, reply("not json"));
  // A refusal with neither content nor finish_reason; the client is expected to supply the finish
  // reason "refusal" itself.
  fake.Script(200, {}, R"({"choices":[{"message":{"refusal":"no"}}]})");
  auto model = Model(fake);
  Options opts{{"output_schema", std::shared_ptr<const OutputSchema>(schema)}};
  auto [ok, e1] = model->Chat(Context::Background(), std::string("q"), opts);
  ASSERT_EQ(e1, nullptr) << support::MessageOf(e1);
  EXPECT_EQ(ok.Output["n"], 3);
  // The schema sent to the provider also has "additionalProperties": false, which the caller's
  // schema does not contain.
  auto sent = DecodeJson(fake.Seen()[0].body);
  EXPECT_EQ(JsonText((*sent)["response_format"]),
            R"({"json_schema":{"name":"answer","schema":{"additionalProperties":false,"properties":{"n":{"minimum":1,"type":"integer"}},"required":["n"],"type":"object"},"strict":true},"type":"json_schema"})");
  // The reply {"n":0} is well-formed JSON of the right type but lies below the minimum of 1, so
  // only validation can reject it.
  auto [bad, e2] = model->Chat(Context::Background(), std::string("q"), opts);
  EXPECT_NE(e2, nullptr);
  EXPECT_EQ(bad.Text(), R"({"n":0})");  // the response built so far comes back too
  auto [junk, e3] = model->Chat(Context::Background(), std::string("q"), opts);
  EXPECT_NE(e3, nullptr);
  // A refusal is not an error: validation is skipped and Output stays null, so callers must look
  // at FinishReason before using it.
  auto [refused, e4] = model->Chat(Context::Background(), std::string("q"), opts);
  EXPECT_EQ(e4, nullptr);
  EXPECT_EQ(refused.FinishReason, "refusal");
  EXPECT_TRUE(refused.Output.is_null());
  // An option holding the wrong type is reported as an error. No fifth reply is scripted for this
  // call.
  auto [x, e5] = model->Chat(Context::Background(), std::string("q"), Options{{"output_schema", Json("nope")}});
  EXPECT_EQ(support::MessageOf(e5), "output_schema must be *OutputSchema");
}

// Read returns a copy of the stored messages and Write appends to them. The counter lets a test
// tell that no write took place.
struct MemoryHistory : History {
  std::vector<Message> stored;
  int writes = 0;
  Result<std::vector<Message>> Read(const Context&) override { return stored; }
  Err Write(const Context&, const std::vector<Message>& messages) override {
    ++writes;
    stored.insert(stored.end(), messages.begin(), messages.end());
    return nullptr;
  }
};

TEST(Chat, HistoryIsReadBeforeAndWrittenAfterASuccessfulTurn) {
  FakeProvider fake;
  fake.Script(200, {}, kWhole);
  fake.Script(400, {}, "bad");
  auto model = Model(fake);
  auto history = std::make_shared<MemoryHistory>();
  history->stored.push_back(UserText("earlier"));
  model->Hist = history;
  auto [r, err] = model->Chat(Context::Background(), std::vector<std::string>{"a", "b"});
  ASSERT_EQ(err, nullptr);
  // One earlier message, the two prompts and the assistant's reply make 4. The request below holds
  // 3, as the reply did not exist yet.
  ASSERT_EQ(history->stored.size(), 4u);
  EXPECT_EQ(history->stored[3].Role, "assistant");
  EXPECT_EQ(history->stored[3].Text(), "Hello");
  auto body = DecodeJson(fake.Seen()[0].body);
  EXPECT_EQ((*body)["messages"].size(), 3u);
  // The second reply is a 400, so this turn fails and the write count has to stay at 1.
  auto [r2, err2] = model->Chat(Context::Background(), std::string("c"));
  EXPECT_NE(err2, nullptr);
  EXPECT_EQ(history->writes, 1);
}

// An empty list of messages is accepted and gives no messages, whereas an empty Prompt is refused
// as nil. A wrong item in a list fails the whole conversion, and the error names its type.
TEST(Chat, PromptFormsAndTheirRefusals) {
  EXPECT_EQ(ToMessages(std::string("x"))->size(), 1u);
  EXPECT_EQ(ToMessages(std::vector<std::string>{"a", "b"})->size(), 2u);
  EXPECT_EQ(ToMessages(std::vector<Message>{})->size(), 0u);
  auto items = ToMessages(std::vector<PromptItem>{std::string("a"), Json(3.0)});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error()->Message(), "prompt item must be string or Message, got float64");
  EXPECT_EQ(ToMessages(Prompt{}).error()->Message(), "prompt must be string, Message or a slice of them, got nil");
}

// Collects each event as its type, followed by a colon and the chunk if there is one, such as
// "text_delta:Hel". It stops at the first error, which it lists as "error", or once stop_after
// entries are collected; a negative stop_after sets no limit.
std::vector<std::string> Walk(Stream& s, std::vector<Err>* errs = nullptr, int stop_after = -1) {
  std::vector<std::string> types;
  s.Events([&](const Event* e, const Err& err) {
    if (err) {
      types.push_back("error");
      if (errs) errs->push_back(err);
      return false;
    }
    types.push_back(e->Type + (e->Chunk.empty() ? "" : ":" + e->Chunk));
    return stop_after < 0 || static_cast<int>(types.size()) < stop_after;
  });
  return types;
}

// One turn with text and a tool call whose arguments arrive as {"a": and 1} in separate events.
// Only the first piece has the id and name; the index ties the second to it. Usage comes last with
// an empty choices list, and there is no [DONE] here.
const std::vector<std::string> kChunks = {
    R"({"id":"s1","model":"m-1","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
    R"({"choices":[{"index":0,"delta":{"content":"lo","tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
    R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
};

TEST(Stream, ChatStreamEndToEndSlowlyChunked) {
  FakeProvider fake;
  auto chunks = Sse(kChunks);
  chunks.push_back("data: [DONE]\n\n");
  // Sent after the end marker to show that it is ignored: the expected events contain no such
  // text.
  chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n");
  // Split the bytes so events straddle chunk borders.
  std::string all;
  for (auto& c : chunks) all += c;
  std::vector<std::string> pieces;
  // Pieces of 37 bytes are shorter than the events, so each event is spread over several reads.
  // substr shortens the last piece by itself.
  for (std::size_t i = 0; i < all.size(); i += 37) pieces.push_back(all.substr(i, 37));
  fake.ScriptStream({{"x-request-id", "st"}}, pieces, 2ms);
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto model = Model(fake, config);
  auto s = model->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(s.has_value()) << support::MessageOf(s.error());
  EXPECT_EQ((*s)->RequestID, "st");
  auto types = Walk(**s);
  // tool_call_ready comes after the usage event, not with the last piece of arguments: the call is
  // announced as ready only when the stream ends.
  EXPECT_EQ(types, (std::vector<std::string>{"text_delta:Hel", "text_delta:lo", "tool_call_delta:{\"a\":",
                                             "tool_call_delta:1}", "usage_delta", "tool_call_ready", "completed"}));
  auto r = (*s)->GetResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text(), "Hello");
  ASSERT_EQ(r->ToolCalls().size(), 1u);
  EXPECT_EQ(r->ToolCalls()[0].Arguments, "{\"a\":1}");
  EXPECT_EQ(r->FinishReason, "tool_calls");
  EXPECT_EQ(r->Usage.TotalTokens(), 6);
  auto body = DecodeJson(fake.Seen()[0].body);
  EXPECT_EQ((*body)["stream"], true);
  // The client asks for usage on its own; the test did not set this option.
  EXPECT_EQ(JsonText((*body)["stream_options"]), R"({"include_usage":true})");
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start openai stream m-1", "finish"}));
  // A second walk gets one failure and changes nothing.
  std::vector<Err> errs;
  EXPECT_EQ(Walk(**s, &errs), std::vector<std::string>{"error"});
  EXPECT_EQ(errs[0]->Message(), "stream is closed or has already been iterated");
  // The response folded during the first walk is still available after the refused second one.
  EXPECT_TRUE((*s)->GetResponse().has_value());
}

TEST(Stream, WithoutDoneIsIncompleteAndStopEndsTheWalk) {
  FakeProvider fake;
  // The chunks include a finish_reason and usage but no [DONE], which is not enough for the stream
  // to count as complete.
  fake.ScriptStream({{"request-id", "q"}}, Sse(kChunks), 0ms);
  fake.ScriptStream({}, Sse(kChunks), 0ms);
  auto model = Model(fake);
  auto s = model->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(s.has_value());
  std::vector<Err> errs;
  auto types = Walk(**s, &errs);
  EXPECT_EQ(types.back(), "error");
  ASSERT_EQ(errs.size(), 1u);
  ASSERT_NE(AsError(errs[0]), nullptr);
  EXPECT_EQ(AsError(errs[0])->Kind, kind::kStreamIncomplete);
  EXPECT_EQ(AsError(errs[0])->RequestID, "q");
  EXPECT_FALSE((*s)->GetResponse().has_value());

  auto rec = std::make_shared<Recorder>();
  auto s2 = model->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(s2.has_value());
  // The callback returns false after one event, so the walk ends early without reporting an error.
  EXPECT_EQ(Walk(**s2, nullptr, 1), std::vector<std::string>{"text_delta:Hel"});
  auto r = (*s2)->GetResponse();
  ASSERT_FALSE(r.has_value());
  // Stopping early leaves a partial turn, so GetResponse returns an error instead of the text seen
  // so far.
  EXPECT_EQ(r.error()->Message(), "stream has not finished");
}

TEST(Stream, ClosedBeforeWalkingEndsItsObservationOnce) {
  FakeProvider fake;
  fake.ScriptStream({}, Sse(kChunks), 0ms);
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto s = Model(fake, config)->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Close(), nullptr);
  EXPECT_EQ((*s)->Close(), nullptr);
  std::vector<Err> errs;
  EXPECT_EQ(Walk(**s, &errs), std::vector<std::string>{"error"});
  EXPECT_EQ(AsError(errs[0])->Kind, kind::kStreamNotFinished);
  // Two closes and a refused walk still add up to a single "finish".
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start openai stream m-1", "finish"}));
  // Giving up a stream before walking it is reported to the hooks as a normal end, without an
  // error.
  EXPECT_EQ(rec->last_err, nullptr);
}

TEST(Stream, IdlePauseCancellationMalformedAndOversizedEvents) {
  {
    FakeProvider fake;
    // A pause far past the 300 ms limit: the fake ends it when it is torn down.
    fake.ScriptStream({}, {Sse(kChunks)[0], Sse(kChunks)[1]}, 30s);
    ProviderConfig config;
    // The time limit has to cover the gap between two pieces as well: the first event arrives at
    // once and the silence after it triggers the timeout.
    config.Timeout = 300ms;
    auto s = Model(fake, config)->StreamTurn(Context::Background(), std::string("hi"));
    ASSERT_TRUE(s.has_value());
    std::vector<Err> errs;
    Walk(**s, &errs);
    ASSERT_EQ(errs.size(), 1u);
    ASSERT_NE(AsError(errs[0]), nullptr);
    EXPECT_EQ(AsError(errs[0])->Kind, kind::kAPITimeout);
  }
  {
    FakeProvider fake;
    // The second piece waits until the fake is torn down, so the cancel always comes first.
    fake.ScriptStream({}, {Sse(kChunks)[0], Sse(kChunks)[1]}, 30s);
    auto [ctx, cancel] = support::WithCancel(Context::Background());
    auto s = Model(fake)->StreamTurn(ctx, std::string("hi"));
    ASSERT_TRUE(s.has_value());
    std::vector<Err> errs;
    (*s)->Events([&, &cancel = cancel](const Event*, const Err& err) {
      if (err) errs.push_back(err);
      else cancel();
      // Returns true even after an error, so the count of one below shows that the walk ends by
      // itself once it has reported a failure.
      return true;
    });
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(support::IsCancelled(errs[0]));
  }
  {
    FakeProvider fake;
    // [1,2] is valid JSON but not an object, and a chat event must be one.
    fake.ScriptStream({}, {"data: [1,2]\n\n"}, 0ms);
    // One byte past the limit. The payload is not JSON either, so the expected message shows that
    // the size is checked first.
    fake.ScriptStream({}, {"data: " + std::string(kMaxEventBytes + 1, 'x') + "\n\n"}, 0ms);
    auto model = Model(fake);
    // The order of these messages must match the two streams scripted above.
    for (std::string want : {"invalid chat stream JSON: ", "stream event exceeds the limit of 16777216 bytes"}) {
      auto s = model->StreamTurn(Context::Background(), std::string("hi"));
      ASSERT_TRUE(s.has_value());
      std::vector<Err> errs;
      Walk(**s, &errs);
      ASSERT_EQ(errs.size(), 1u);
      ASSERT_NE(AsError(errs[0]), nullptr);
      EXPECT_EQ(AsError(errs[0])->Kind, kind::kAPIResponse);
      EXPECT_EQ(errs[0]->Message().substr(0, want.size()), want);
      EXPECT_TRUE(AsError(errs[0])->HeaderTable.has_value());
    }
  }
}

TEST(Stream, HttpsProviderWithATestCA) {
  // Declared before the fake, which is given a pointer to it, so it is destroyed after the fake.
  platform::testing::TestCA ca;
  FakeProvider fake(&ca);
  auto chunks = Sse(kChunks);
  chunks.push_back("data: [DONE]\n\n");
  fake.ScriptStream({}, chunks, 0ms);
  fake.Script(200, {}, kWhole);
  ProviderConfig config;
  // The fake's certificate comes from a test authority, so the client must be told where to find
  // that authority's file or the TLS check would fail.
  config.CAFile = ca.CaFile();
  auto model = Model(fake, config);
  auto s = model->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(s.has_value()) << support::MessageOf(s.error());
  EXPECT_EQ(Walk(**s).back(), "completed");
  // The same model also makes a whole turn, so both kinds of request are covered over HTTPS.
  auto [r, err] = model->Chat(Context::Background(), std::string("hi"));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(r.Text(), "Hello");
}

}  // namespace
}  // namespace tovami::telvano
