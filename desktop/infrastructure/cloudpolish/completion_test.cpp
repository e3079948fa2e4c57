/*
 * Runs the completion and rewrite paths of Service against a fake provider and checks both the
 * returned results and the requests that were sent. The fixture answers the model list itself and
 * passes other requests to a replaceable handler, so a test sets the answer, calls the service and
 * then counts or inspects the recorded bodies. Tests that expect an answer connect first, because
 * a completion needs a chosen model and a valid credential. Clearing the record between steps
 * keeps the request counts apart, while what the service has learned stays.
 */
#include <gtest/gtest.h>

#include "desktop/infrastructure/cloudpolish/fakes_test.h"
#include "desktop/infrastructure/cloudpolish/service.h"

namespace tovami::cloudpolish {
namespace {

using namespace testing;

// ReasoningMandatory recognizes this answer, so with fallback on it leads to the next effort; a
// 400 about something else ends the call at once.
const char* kRefusal = R"({"error":{"message":"Reasoning cannot be disabled for this model","type":"invalid_request_error"}})";

// The provider's handler captures this, so a Fixture has to stay where it was built. The service
// is declared after the provider and is therefore destroyed before it.
struct Fixture {
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
  FakeServer provider;
  std::unique_ptr<Service> service;
  std::function<Answer(const Seen&)> chat = [](const Seen&) { return Answer{200, ChatReply("Hello.")}; };

  Fixture() {
    provider.Respond([this](const Seen& s) -> Answer {
      if (s.path.ends_with("/models")) return {200, ModelList({"m-mini"})};
      // The member is read at each request, so a test can replace it after the service is built.
      return chat(s);
    });
    Settings settings;
    settings.secrets = store;
    // Sends the service's requests to the fake server, whatever base URL ConnectKey is given
    // below.
    settings.base = provider.Base() + "/v1";
    service = std::make_unique<Service>(std::move(settings));
  }
  // The single listed model becomes the current one, which completions need. Clearing drops the
  // requests made while connecting, so later checks for an empty record hold. A failed assertion
  // here leaves only this helper, not the calling test.
  void Connect() {
    ASSERT_EQ(service->ConnectKey("openai-compatible", "sk", "http://127.0.0.1:9/v1"), nullptr);
    ASSERT_EQ(service->CurrentStatus().Model, "m-mini");
    provider.Clear();
  }
  std::vector<json> Bodies() {
    std::vector<json> out;
    for (const auto& s : provider.Seen("/v1/chat/completions")) out.push_back(s.Body());
    return out;
  }
};

// With thinking off by default, completions go through the effort loop of ChatWithoutThinking.
llm::prompt::ChatRequest Chat(std::vector<llm::prompt::Message> messages, std::int64_t max_tokens = 64,
                              bool thinking = false) {
  auto r = llm::prompt::Chat(std::move(messages), max_tokens);
  r.AllowThinking = thinking;
  return r;
}

void ExpectDiag(const support::Err& err, const char* code, const char* phase, const char* reason) {
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(domain::DiagnosticCodeOf(err).Text(), code) << err->Message();
  EXPECT_EQ(domain::PhaseOf(err), phase) << err->Message();
  EXPECT_EQ(domain::ReasonOf(err), reason) << err->Message();
}

TEST(CloudCompletion, SendsRolesLimitAndNoReasoningByDefault) {
  Fixture f;
  f.Connect();
  auto r = f.service->Complete(support::Context::Background(),
                               Chat({{"system", "be brief"}, {"user", "hi"}, {"assistant", "ok"}, {"user", "go"}}));
  ASSERT_TRUE(r) << r.error()->Message();
  EXPECT_EQ(r->Text, "Hello.");
  EXPECT_FALSE(r->Truncated);
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "m-mini");
  // The OpenAI dialect names the limit its own way.
  EXPECT_EQ(bodies[0].value("max_completion_tokens", bodies[0].value("max_tokens", json())), 64);
  // "none" is the first effort tried, and success on that first try stores no floor.
  EXPECT_EQ(bodies[0]["reasoning_effort"], "none");
  EXPECT_EQ(bodies[0]["messages"].size(), 4u);
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_FALSE(bodies[0].contains("seed")) << "the local worker's settings stay local";
  EXPECT_FALSE(bodies[0].contains("temperature"));

  // Thinking allowed: no reasoning option at all.
  ASSERT_TRUE(f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}, 8, true)));
  EXPECT_FALSE(f.Bodies().back().contains("reasoning_effort"));

  // An unsupported role sends nothing.
  f.provider.Clear();
  // The valid user message is not sent either, because the whole list is checked before the
  // request.
  auto tool = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}, {"tool", "y"}}));
  ASSERT_FALSE(tool);
  ExpectDiag(tool.error(), "MODEL_UNSUPPORTED", "", "cloud_role_unsupported");
  EXPECT_TRUE(f.provider.Seen().empty());

  // A context already done sends nothing and returns its own failure.
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  auto done = f.service->Complete(ctx, Chat({{"user", "x"}}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(support::IsCancelled(done.error()));
  EXPECT_TRUE(f.provider.Seen().empty());
}

TEST(CloudCompletion, TruncationRule) {
  struct Case {
    std::string finish, refusal;
    bool truncated;
  };
  // Only a stop without a refusal is complete. The other three cases are still successes that
  // return their text; the flag is the sole difference.
  const Case cases[] = {{"stop", "", false}, {"length", "", true}, {"", "", true}, {"stop", "no", true}};
  Fixture f;
  f.Connect();
  for (const Case& c : cases) {
    // Capturing c by reference holds because the request finishes within this round of the loop.
    f.chat = [&](const Seen&) { return Answer{200, ChatReply("part", c.finish, c.refusal)}; };
    auto r = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
    ASSERT_TRUE(r) << r.error()->Message();
    EXPECT_EQ(r->Truncated, c.truncated) << c.finish << "/" << c.refusal;
    EXPECT_EQ(r->Text, "part");
  }
}

TEST(CloudCompletion, ReasoningFallbackAndFloor) {
  Fixture f;
  f.Connect();
  // Fallback off: one request, and the refusal is classified.
  f.chat = [](const Seen&) { return Answer{400, kRefusal}; };
  auto off = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(off);
  ExpectDiag(off.error(), "MODEL_UNSUPPORTED", "", "cloud_reasoning_required");
  EXPECT_EQ(f.Bodies().size(), 1u);

  // Fallback on: "none" refused, "minimal" accepted; the next completion starts there.
  f.service->SetReasoningFallback(true);
  f.provider.Clear();
  f.chat = [](const Seen& s) {
    if (s.Body()["reasoning_effort"] == "none") return Answer{400, kRefusal};
    return Answer{200, ChatReply("thought")};
  };
  auto on = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_TRUE(on) << on.error()->Message();
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["reasoning_effort"], "none");
  EXPECT_EQ(bodies[1]["reasoning_effort"], "minimal");
  f.provider.Clear();
  // "minimal" was stored as the floor for this provider and model, so the refused "none" is not
  // sent again.
  ASSERT_TRUE(f.service->Complete(support::Context::Background(), Chat({{"user", "x"}})));
  bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["reasoning_effort"], "minimal");

  // Every effort refused: three requests, the last one's failure.
  Fixture g;
  // A new service is needed because the first one has already learned a floor and would start at
  // "minimal", giving two requests instead of three.
  g.Connect();
  g.service->SetReasoningFallback(true);
  g.chat = [](const Seen&) { return Answer{400, kRefusal}; };
  auto all = g.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(all);
  EXPECT_EQ(g.Bodies().size(), 3u);
  EXPECT_EQ(g.Bodies().back()["reasoning_effort"], "low");
  // A 400 about something else is not retried.
  g.provider.Clear();
  g.chat = [](const Seen&) { return Answer{400, R"({"error":{"message":"bad field"}})"}; };
  // No effort succeeded above, so no floor was stored and this call starts at "none" again.
  auto other = g.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(other);
  ExpectDiag(other.error(), "REWRITE_REJECTED", "", "cloud_bad_request");
  EXPECT_EQ(g.Bodies().size(), 1u);
}

TEST(CloudCompletion, ProviderRefusalsMarkTheStatus) {
  Fixture f;
  f.Connect();
  f.chat = [](const Seen&) { return Answer{401, R"({"error":{"message":"expired"}})"}; };
  auto r = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(r);
  // A 401 is returned to the caller and also kept in the status, together with the provider it
  // came from.
  EXPECT_EQ(CodeIn(r.error()), "REJECTED");
  EXPECT_EQ(f.service->CurrentStatus().Failure, "REJECTED");
  EXPECT_EQ(f.service->CurrentStatus().FailureProvider, "openai-compatible");
  f.chat = [](const Seen&) { return Answer{404, "{}"}; };
  auto missing = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(missing);
  ExpectDiag(missing.error(), "MODEL_MISSING", "", "cloud_model_not_found");
}

TEST(CloudRewrite, RunsThePipelineThroughTheCloud) {
  Fixture f;
  f.Connect();
  f.chat = [](const Seen&) { return Answer{200, ChatReply("Hello, world.")}; };
  ports::RewriteRequest request;
  request.Text = "um hello world";
  request.Scene = "chat";
  request.Punctuation = domain::Punctuation("full");
  auto [result, err] = f.service->RewriteOutcome(support::Context::Background(), request);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(result.Text, "Hello, world.");
  EXPECT_EQ(result.Template, "cloud+selector-contextual-v5+contextual-editing-v1");
  // CompleteChat passes on no token usage, so the count stays zero.
  EXPECT_EQ(result.InputTokens, 0);
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"].back()["role"], "user");

  // Cancelled by the caller: the cancelled failure with what was filled.
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // Cancels while the request is being answered, after the context check in CompleteChat has
  // passed, so the late reply must not turn into a success.
  f.chat = [&cancel = cancel](const Seen&) {
    cancel();
    return Answer{200, ChatReply("late")};
  };
  auto [partial, cancelled] = f.service->RewriteOutcome(ctx, request);
  ExpectDiag(cancelled, "CANCELLED", "", "rewrite_cancelled");

  request.Prefill = true;
  f.provider.Clear();
  // Prefill is refused ahead of the model lookup, so nothing reaches the provider even though the
  // service is connected.
  auto prefill = f.service->Rewrite(support::Context::Background(), request);
  ASSERT_FALSE(prefill);
  ExpectDiag(prefill.error(), "MODEL_UNSUPPORTED", "setup", "cloud_prefill_unsupported");
  EXPECT_TRUE(f.provider.Seen().empty());
  f.service->End(contracts::Identity{});
}

TEST(CloudRewrite, NothingIsContactedWithoutAModelOrConnection) {
  Fixture f;
  ports::RewriteRequest request;
  request.Text = "x";
  // The model is checked before the connection, so this failure hides the missing credential.
  auto r = f.service->Rewrite(support::Context::Background(), request);
  ASSERT_FALSE(r);
  ExpectDiag(r.error(), "MODEL_MISSING", "setup", "cloud_model_missing");
  auto c = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(c);
  ExpectDiag(c.error(), "MODEL_MISSING", "setup", "cloud_model_missing");
  EXPECT_FALSE(f.service->Ready());
  // A model from the preferences but no connection.
  f.service->SetModel("m");
  // With a model set, the check moves on to the connection and reports that instead.
  auto n = f.service->Complete(support::Context::Background(), Chat({{"user", "x"}}));
  ASSERT_FALSE(n);
  ExpectDiag(n.error(), "MODEL_MISSING", "setup", "cloud_not_connected");
  EXPECT_TRUE(f.provider.Seen().empty());
  // A missing connection fails the call but leaves the status unmarked, unlike a 401 from the
  // provider.
  EXPECT_EQ(f.service->CurrentStatus().Failure, "");
}

TEST(CloudCompletion, CloseCompletionOpensANewClientNextTime) {
  Fixture f;
  f.Connect();
  ASSERT_TRUE(f.service->Complete(support::Context::Background(), Chat({{"user", "x"}})));
  f.service->CloseCompletion();
  // Closing twice in a row must work, and the next completion still gets a provider.
  f.service->CloseCompletion();
  ASSERT_TRUE(f.service->Complete(support::Context::Background(), Chat({{"user", "x"}})));
  EXPECT_EQ(f.Bodies().size(), 2u);
}

}  // namespace
}  // namespace tovami::cloudpolish
