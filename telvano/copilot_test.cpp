#include "telvano/copilot.h"

#include <gtest/gtest.h>

#include "telvano/chat.h"
#include "telvano/fake_provider_test.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;

std::string Shaped(const std::string& body) {
  HTTPRequest r;
  r.Path = "/responses";
  r.Body = Json::parse(body);
  auto out = CodexRequest(r);
  if (!out) return "error:" + out.error()->Message();
  EXPECT_EQ(r.Body, Json::parse(body));  // the caller's body is untouched
  return JsonText(out->Body);
}

TEST(Codex, RequestsAreStreamedUnstoredWithInstructionsAndEncryptedReasoning) {
  EXPECT_EQ(Shaped(R"({"model":"m","stream":false,"store":true})"),
            R"({"include":["reasoning.encrypted_content"],"instructions":"You are Codex.","model":"m","store":false,"stream":true})");
  EXPECT_EQ(Shaped(R"({"instructions":"","include":["reasoning.encrypted_content"," ",3,"x","x"]})"),
            R"({"include":["reasoning.encrypted_content","x"],"instructions":"","store":false,"stream":true})");
  EXPECT_EQ(Shaped(R"({"include":"x"})"),
            R"({"include":["reasoning.encrypted_content"],"instructions":"You are Codex.","store":false,"stream":true})");
  EXPECT_EQ(Shaped(R"({"max_output_tokens":null})"), "error:Codex does not support max_tokens");
}

TEST(Copilot, StreamEventsKeepTheAnnouncedCallId) {
  std::map<int64_t, std::string> ids;
  auto ev = [&](const std::string& data, const std::string& format = "responses") {
    auto r = StableCopilotEvent("message", data, format, ids);
    return r ? r->first + "|" + r->second : "error";
  };
  EXPECT_EQ(ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"c"}})"),
            R"(message|{"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"c"}})");
  EXPECT_EQ(ev(R"({"type":"response.function_call_arguments.delta","output_index":1,"item_id":"other","delta":"{}"})"),
            R"(message|{"delta":"{}","item_id":"fc_1","output_index":1,"type":"response.function_call_arguments.delta"})");
  EXPECT_EQ(ev(R"({"type":"response.output_item.done","output_index":1.0,"item":{"type":"function_call","id":"x"}})"),
            R"(message|{"item":{"id":"fc_1","type":"function_call"},"output_index":1,"type":"response.output_item.done"})");
  ev(R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":7,"call_id":"c"}})");
  EXPECT_EQ(ev(R"({"type":"response.function_call_arguments.delta","output_index":2,"item_id":"z"})"),
            R"(message|{"item_id":"","output_index":2,"type":"response.function_call_arguments.delta"})");
  EXPECT_EQ(ev(R"({"type":"response.function_call_arguments.delta","output_index":5,"item_id":"z"})"),
            R"(message|{"type":"response.function_call_arguments.delta","output_index":5,"item_id":"z"})");
  EXPECT_EQ(ev("[DONE]", "messages"), R"(message_stop|{"type":"message_stop"})");
  EXPECT_EQ(ev("[DONE]", "responses"), "message|[DONE]");
  EXPECT_EQ(ev("not json"), "error");
  EXPECT_EQ(ev("not json", "chat"), "message|not json");
}

struct CopilotSetup {
  platform::testing::TestCA ca;
  FakeProvider exchange{&ca};
  FakeProvider api{&ca};
  std::shared_ptr<CopilotAuth> auth;
  std::shared_ptr<ChatModel> model;

  CopilotSetup() {
    auth = std::make_shared<CopilotAuth>("gho_secret", exchange.Base() + "/copilot_internal/v2/token");
    ProviderConfig config;
    config.APIBase = "https://unused.invalid";
    config.Credential = auth;
    config.CAFile = ca.CaFile();
    config.APIFormat = "chat";
    config.MaxRetries = 0;
    config.HeaderTable = {{"Editor-Version", {"mine/1"}}, {"Authorization", {"Bearer old"}}};
    auto p = GetProvider("github-copilot", config);
    EXPECT_TRUE(p.has_value()) << support::MessageOf(p ? nullptr : p.error());
    model = *(*p)->GetModel("gpt");
  }
  // `api_base` is what the exchange names as the API origin.
  void ScriptExchange(const std::string& extra, std::string origin = "") {
    if (origin.empty()) origin = api.Base().substr(0, api.Base().size() - 3);  // drop "/v1"
    exchange.Script(200, {}, R"({"token":"tid_1","endpoints":{"api":")" + origin + R"("})" + extra + "}");
  }
  Err Turn() {
    api.Script(200, {}, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
    auto [r, err] = model->Chat(Context::Background(), std::string("hi"));
    return err;
  }
};

TEST(Copilot, ExchangesTheGitHubTokenAndRenewsWithAMinuteLeft) {
  CopilotSetup s;
  // 75 s, not 61: the clock is real, and a slow (sanitized) run can spend a second between turns.
  s.ScriptExchange(R"(,"refresh_in":75)");
  ASSERT_EQ(s.Turn(), nullptr);
  ASSERT_EQ(s.Turn(), nullptr);  // over a minute left: no new exchange
  auto ex = s.exchange.Seen();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].method, "GET");
  EXPECT_EQ(ex[0].path, "/v1/copilot_internal/v2/token");
  EXPECT_EQ(ex[0].headers.find("Authorization")->second, "token gho_secret");
  EXPECT_EQ(ex[0].headers.find("X-GitHub-Api-Version")->second, "2025-04-01");
  EXPECT_EQ(ex[0].headers.find("User-Agent")->second, "telvano");
  auto api = s.api.Seen();
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].path, "/chat/completions");
  EXPECT_EQ(api[0].headers.find("Authorization")->second, "Bearer tid_1");
  EXPECT_EQ(api[0].headers.find("Editor-Version")->second, "mine/1");
  EXPECT_EQ(api[0].headers.find("Copilot-Integration-Id")->second, "vscode-chat");
  EXPECT_EQ(api[0].headers.find("Editor-Plugin-Version")->second, "copilot-chat/0.35.0");
  EXPECT_EQ(api[0].headers.find("X-GitHub-Api-Version")->second, "2025-10-01");

  CopilotSetup soon;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The earlier candidate wins: expires_at 59 s ahead, refresh_in 1500.
  soon.ScriptExchange(R"(,"refresh_in":1500,"expires_at":)" + std::to_string(now + 59));
  soon.ScriptExchange(R"(,"refresh_in":1500)");
  ASSERT_EQ(soon.Turn(), nullptr);
  ASSERT_EQ(soon.Turn(), nullptr);
  EXPECT_EQ(soon.exchange.Seen().size(), 2u);
}

TEST(Copilot, FailedExchangesSendNothing) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  CopilotSetup probe;
  std::string good = probe.api.Base().substr(0, probe.api.Base().size() - 3);
  std::vector<Case> cases = {
      {R"({"token":"t","endpoints":{"api":"ORIGIN"},"refresh_in":0})", 200, "Copilot token exchange returned no valid expiry"},
      {R"({"token":"t","endpoints":{"api":"http://h"},"refresh_in":100})", 200, "Copilot token exchange returned no valid API origin"},
      {R"({"token":"t","endpoints":{"api":"https://h/v1"},"refresh_in":100})", 200, "Copilot token exchange returned no valid API origin"},
      {R"({"token":"t","endpoints":{"api":"https://h/?q=1"},"refresh_in":100})", 200, "Copilot token exchange returned no valid API origin"},
      {R"({"token":"t","endpoints":{"api":"https://u@h"},"refresh_in":100})", 200, "Copilot token exchange returned no valid API origin"},
      {R"({"token":""})", 200, "Copilot token exchange returned no token"},
      {R"([1])", 200, "Copilot token exchange returned no JSON"},
      {R"({})", 401, "GitHub rejected the Copilot token exchange (401)"},
  };
  for (const auto& c : cases) {
    CopilotSetup s;
    std::string body = c.body;
    if (auto at = body.find("ORIGIN"); at != std::string::npos) body.replace(at, 6, good);
    s.exchange.Script(c.status, {}, body);
    Err err = s.Turn();
    ASSERT_NE(err, nullptr) << c.want;
    EXPECT_EQ(err->Message(), c.want);
    EXPECT_EQ(AsError(err)->Kind, kind::kAuthentication);
    EXPECT_TRUE(s.api.Seen().empty());
  }
  // A trailing "/" is accepted, and a failed exchange is tried again on the next request.
  CopilotSetup s;
  s.exchange.Script(200, {}, R"({"token":"t","endpoints":{"api":"https://h"},"refresh_in":0})");
  s.ScriptExchange(R"(,"refresh_in":100)", s.api.Base().substr(0, s.api.Base().size() - 3) + "/");
  EXPECT_NE(s.Turn(), nullptr);
  Err second = s.Turn();
  EXPECT_EQ(second, nullptr) << support::MessageOf(second);
  EXPECT_EQ(s.exchange.Seen().size(), 2u);
}

TEST(Copilot, MessagesStreamEndsWithDone) {
  CopilotSetup s;
  s.ScriptExchange(R"(,"refresh_in":100)");
  s.api.ScriptStream({}, {"data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"ok\"}}\n\n",
                          "data: [DONE]\n\n"},
                     0ms);
  auto fmt = std::make_shared<WireFormat>("messages", "github-copilot");
  s.model->Format = fmt;
  auto st = s.model->StreamTurn(Context::Background(), std::string("hi"));
  ASSERT_TRUE(st.has_value()) << support::MessageOf(st.error());
  Err got;
  std::string text;
  (*st)->Events([&](const Event* e, const Err& err) {
    if (err) got = err;
    else if (e->Type == "text_delta") text += e->Chunk;
    return !err;
  });
  EXPECT_EQ(got, nullptr) << support::MessageOf(got);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(s.api.Seen()[0].path, "/v1/messages");
}

}  // namespace
}  // namespace tovami::telvano
