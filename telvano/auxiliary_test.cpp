#include "telvano/auxiliary.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "telvano/chat.h"
#include "telvano/fake_provider_test.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;

std::shared_ptr<Provider> Make(FakeProvider& fake, const std::string& name, ProviderConfig config = {}) {
  config.APIBase = fake.Base();
  if (config.APIKey.empty()) config.APIKey = "sk-test";
  config.RetryDelay = 1ms;
  auto p = GetProvider(name, config);
  EXPECT_TRUE(p.has_value()) << support::MessageOf(p ? nullptr : p.error());
  return *p;
}

Json Body(const testing::Seen& seen) { return Json::parse(seen.body); }

struct Recorder : Extension {
  std::vector<std::string> log;
  Err last_err;
  void OnFinish(const std::any&, const std::any&, const Err& err) override {
    log.push_back("finish");
    last_err = err;
  }
  void OnRetry(const std::any&, const Err&, int64_t, std::chrono::nanoseconds) override {}
  std::any OnStart(const std::string& provider, const std::string& op, const std::string& model) override {
    log.push_back("start " + provider + " " + op + " " + model);
    return {};
  }
};

TEST(AuxiliaryModels, FormatChoiceAndUnsupportedKinds) {
  FakeProvider fake;
  ProviderConfig chat;
  chat.APIFormat = "chat";
  auto openai = Make(fake, "openai", chat);
  auto e = openai->GetEmbeddingModel("text-embedding-3-small");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Format, "embeddings");
  EXPECT_EQ((*openai->GetImageModel("gpt-image-1"))->Format, "images");
  EXPECT_EQ((*Make(fake, "google")->GetImageModel("m"))->Format, "gemini_image");
  auto refused = Make(fake, "anthropic")->GetImageModel("claude");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(AsError(refused.error())->Kind, kind::kUnsupportedAPIFormat);
  EXPECT_EQ(refused.error()->Message(), R"(provider "anthropic" supports no image API format)");
  EXPECT_FALSE(openai->GetDecisionModel("d").has_value());
  EXPECT_EQ((*Make(fake, "tamsil")->GetDecisionModel("d"))->Format, "velmora");
}

TEST(AuxiliaryModels, RowHooksSupplyTheirFormatObjects) {
  struct Upper : EmbeddingAPIFormat {
    Result<HTTPRequest> Build(const std::string& model, const std::vector<std::string>& inputs,
                              std::optional<int64_t>) const override {
      HTTPRequest r;
      r.Path = "/own";
      r.Body = {{"m", model}, {"n", inputs.size()}};
      return r;
    }
    Headers FormatHeaders() const override { return {{"X-Own", {"1"}}}; }
    std::string Name() const override { return "own"; }
    Result<EmbeddingResponse> Parse(const Json& reply) const override {
      if (!reply.contains("v")) return support::Fail(support::NewError("no v"));
      return EmbeddingResponse{{{reply["v"].get<double>()}}, {}, "", "", {}};
    }
  };
  FakeProvider fake;
  ProviderSpec spec;
  spec.Name = "own";
  spec.APIBase = fake.Base();
  spec.Formats = {"embeddings"};
  spec.SelectEmbeddingFormat = [](const std::string&, const std::string&) { return std::make_shared<Upper>(); };
  ProviderConfig config;
  config.APIKey = "k";
  auto p = NewProvider(spec, config);
  ASSERT_TRUE(p.has_value());
  auto m = *(*p)->GetEmbeddingModel("e");
  fake.Script(200, {{"request-id", "r7"}}, R"({"v":2.5})");
  fake.Script(200, {{"request-id", "r8"}}, R"({"w":1})");
  auto r = m->Embed(Context::Background(), "x");
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r ? nullptr : r.error());
  EXPECT_EQ(r->Vectors, (std::vector<std::vector<double>>{{2.5}}));
  EXPECT_EQ(r->RequestID, "r7");
  auto seen = fake.Seen();
  EXPECT_EQ(seen[0].path, "/v1/own");
  EXPECT_EQ(seen[0].headers.find("X-Own")->second, "1");
  EXPECT_EQ(Body(seen[0]), (Json{{"m", "e"}, {"n", 1}}));
  auto bad = m->Embed(Context::Background(), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(AsError(bad.error())->Kind, kind::kAPIResponse);
  EXPECT_EQ(AsError(bad.error())->RequestID, "r8");
}

TEST(AuxiliaryModels, ReplyErrorsAndBodies) {
  FakeProvider fake;
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto m = *Make(fake, "openai", config)->GetEmbeddingModel("e");
  const char* ok = R"({"data":[{"embedding":[1]}]})";
  fake.Script(200, {{"x-request-id", "q1"}}, R"({"error":{"message":"quota"}})");
  fake.Script(200, {}, R"({"error":"","data":[{"embedding":[1]}]})");
  fake.Script(200, {}, R"({"error":false,"data":[{"embedding":[1]}]})");
  fake.Script(200, {{"x-request-id", "q4"}}, R"([1,2])");
  fake.Script(200, {}, "{not json");
  fake.Script(200, {}, "null");
  fake.Script(400, {}, R"({"error":"bad"})");
  fake.Script(200, {}, ok);

  auto r1 = m->Embed(Context::Background(), "a");
  ASSERT_FALSE(r1.has_value());
  const Error* e1 = AsError(r1.error());
  EXPECT_EQ(e1->Kind, kind::kAPIResponse);
  EXPECT_EQ(e1->Msg, R"({"message":"quota"})");
  EXPECT_EQ(e1->RequestID, "q1");
  EXPECT_TRUE(m->Embed(Context::Background(), "a").has_value());
  EXPECT_TRUE(m->Embed(Context::Background(), "a").has_value());
  auto r4 = m->Embed(Context::Background(), "a");
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(AsError(r4.error())->Kind, kind::kAPIResponse);
  EXPECT_NE(AsError(r4.error())->CauseErr, nullptr);
  EXPECT_EQ(AsError(r4.error())->RequestID, "q4");
  auto r5 = m->Embed(Context::Background(), "a");
  ASSERT_FALSE(r5.has_value());
  EXPECT_EQ(AsError(r5.error())->Kind, kind::kAPIResponse);
  // A null body is no object and no failure; the parser then finds no vector list.
  auto r6 = m->Embed(Context::Background(), "a");
  ASSERT_FALSE(r6.has_value());
  EXPECT_EQ(r6.error()->Message(), "embedding response has no vector list");
  auto r7 = m->Embed(Context::Background(), "a");
  ASSERT_FALSE(r7.has_value());
  EXPECT_EQ(AsError(r7.error())->Kind, kind::kAPIStatus);
  EXPECT_TRUE(m->Embed(Context::Background(), "a").has_value());
  // Every call is observed once, start and finish.
  ASSERT_EQ(rec->log.size(), 16u);
  EXPECT_EQ(rec->log[0], "start openai embed e");
  EXPECT_EQ(rec->log[1], "finish");
  EXPECT_EQ(rec->last_err, nullptr);
}

TEST(AuxiliaryModels, ClosingAHandleClosesTheProvider) {
  FakeProvider fake;
  auto p = Make(fake, "openai");
  auto e = *p->GetEmbeddingModel("e");
  EXPECT_EQ(e->Close(), nullptr);
  auto chat = *p->GetModel("m");
  auto [r, err] = chat->Chat(Context::Background(), std::string("hi"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(AsError(err)->Kind, kind::kClosed);
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(AuxiliaryModels, TruthyRule) {
  Json cases = Json::array({nullptr, false, true, "", "x", Json::array(), Json::array({0}), Json::object(),
                            Json{{"a", 1}}, 0, 0.0, -1});
  std::vector<bool> want{false, false, true, false, true, false, true, false, true, true, true, true};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Truthy(cases[i]), want[i]) << cases[i].dump();
  EXPECT_FALSE(Truthy(nullptr));
}

TEST(Embeddings, RequestsOfBothFormats) {
  FakeProvider fake;
  auto openai = *Make(fake, "openai")->GetEmbeddingModel("e1");
  auto mistral = *Make(fake, "mistral")->GetEmbeddingModel("e2");
  auto google = *Make(fake, "google")->GetEmbeddingModel("text/embed 1");
  for (int i = 0; i < 4; ++i) fake.Script(200, {}, R"({"data":[],"embeddings":[]})");
  ASSERT_TRUE(openai->Embed(Context::Background(), "one").has_value());
  ASSERT_TRUE(openai->EmbedMany(Context::Background(), {"a", "b"}, 256).has_value());
  ASSERT_TRUE(mistral->Embed(Context::Background(), "x", 256).has_value());
  ASSERT_TRUE(google->EmbedMany(Context::Background(), {"a", "b"}, 8).has_value());
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/v1/embeddings");
  EXPECT_EQ(Body(seen[0]), (Json{{"model", "e1"}, {"input", {"one"}}, {"encoding_format", "float"}}));
  EXPECT_EQ(Body(seen[1])["dimensions"], 256);
  EXPECT_FALSE(Body(seen[1]).contains("output_dimension"));
  EXPECT_EQ(Body(seen[2])["output_dimension"], 256);
  EXPECT_FALSE(Body(seen[2]).contains("dimensions"));
  // The model segment is percent-encoded in the path, named as given in the body.
  EXPECT_EQ(seen[3].target, "/v1/models/text%2Fembed%201:batchEmbedContents");
  Json one = {{"model", "models/text/embed 1"}, {"content", {{"parts", {{{"text", "a"}}}}}}, {"outputDimensionality", 8}};
  EXPECT_EQ(Body(seen[3])["requests"][0], one);
  EXPECT_EQ(Body(seen[3])["requests"][1]["content"]["parts"][0]["text"], "b");
  EXPECT_EQ(seen[3].headers.find("X-Goog-Api-Key")->second, "sk-test");
}

TEST(Embeddings, ReplyReading) {
  struct Case {
    const char* format;
    const char* reply;
    std::vector<std::vector<double>> vectors;
    const char* error;
  };
  std::vector<Case> cases = {
      {"embeddings", R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[0]}],"model":"m","usage":{"prompt_tokens":5}})",
       {{0}, {1}}, nullptr},
      {"embeddings", R"({"data":[{"embedding":[3]},{"index":"0","embedding":[2]},{"embedding":[4]},{"index":-1.7,"embedding":[1]}]})",
       {{1}, {3}, {2}, {4}}, nullptr},
      {"embeddings", R"({"data":[]})", {}, nullptr},
      {"embeddings", R"({"data":{}})", {}, "embedding response has no vector list"},
      {"embeddings", R"({"data":[{"embedding":"1"}]})", {}, "embedding vector is not an array"},
      {"embeddings", R"({"data":[7]})", {}, "embedding vector is not an array"},
      {"embeddings", R"({"data":[{"embedding":[1,"2"]}]})", {}, "embedding coordinate is not a number"},
      {"embed_content", R"({"embeddings":[{"values":[0.5,1]},{"values":[]}]})", {{0.5, 1}, {}}, nullptr},
      {"embed_content", R"({"data":[{"embedding":[1]}]})", {}, "embedding response has no vector list"},
  };
  FakeProvider fake;
  auto openai = *Make(fake, "openai")->GetEmbeddingModel("e");
  auto google = *Make(fake, "google")->GetEmbeddingModel("g");
  for (const auto& c : cases) {
    fake.Script(200, {{"x-goog-request-id", "g1"}}, c.reply);
    auto r = (std::string(c.format) == "embeddings" ? openai : google)->Embed(Context::Background(), "t");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error()->Message(), c.error);
      EXPECT_EQ(AsError(r.error())->Kind, kind::kAPIResponse);
      EXPECT_EQ(AsError(r.error())->RequestID, "g1");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << support::MessageOf(r.error());
    EXPECT_EQ(r->Vectors, c.vectors) << c.reply;
    EXPECT_EQ(r->RequestID, "g1");
  }
  fake.Script(200, {}, R"({"data":[{"embedding":[1]}],"model":"m-v2","usage":{"prompt_tokens":5.9}})");
  auto r = openai->Embed(Context::Background(), "t");
  EXPECT_EQ(r->Model, "m-v2");
  EXPECT_EQ(r->Usage.InputTokens, 5);
  EXPECT_EQ(*r->Vector(), std::vector<double>{1});
  EXPECT_EQ(EmbeddingResponse{}.Vector().error()->Message(), "embedding response has no vectors");
}

TEST(Decisions, RequestShapeAndRefusedKinds) {
  FakeProvider fake;
  auto m = *Make(fake, "tamsil", {})->GetDecisionModel("dm");
  fake.Script(200, {}, R"({"answers":{}})");
  std::map<std::string, Question> qs = {
      {"pick", {"choice", "which?", Json::array({"yes", "no"})}},
      {"count", {"noul", Json{{"text", "how many"}}, std::nullopt}},
      {"rate", {"score", "how good", std::nullopt}},
      {"raw", {"choice", "c", Json{{"a", "first"}}}},
  };
  ASSERT_TRUE(m->Decide(Context::Background(), Json{{"doc", 1}}, qs).has_value());
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/velmora");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-test");
  Json want = {{"model", "dm"},
               {"state", {{"doc", 1}}},
               {"questions",
                {{"pick", {{"type", "choice"}, {"instructions", "which?"}, {"criteria", {{"no", nullptr}, {"yes", nullptr}}}}},
                 {"count", {{"type", "noul"}, {"instructions", {{"text", "how many"}}}}},
                 {"rate", {{"type", "score"}, {"instructions", "how good"}, {"criteria", nullptr}}},
                 {"raw", {{"type", "choice"}, {"instructions", "c"}, {"criteria", {{"a", "first"}}}}}}}};
  EXPECT_EQ(Body(seen[0]), want);
  auto bad = m->Decide(Context::Background(), nullptr, {{"order", {"rank", "x", std::nullopt}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()->Message(), R"(unknown question kind "rank")");
  EXPECT_EQ(fake.Seen().size(), 1u);
}

TEST(Decisions, AnswerReading) {
  struct Case {
    const char* answers;
    const char* error;
  };
  std::vector<Case> cases = {
      {R"({"q":{"type":"score","score":0.7,"probabilities":null,"confidence":0.9}})", nullptr},
      {R"({"q":{"type":"score","score":0.7,"probabilities":null}})", R"(answer "q" is missing confidence)"},
      {R"({"q":{"type":"choice","choice":"a","confidence":1}})", R"(answer "q" is missing probabilities)"},
      {R"({"q":{"type":"noul"}})", R"(answer "q" is missing noul)"},
      {R"({"q":{"type":"label"}})", R"(unknown answer type "label")"},
      {R"({"q":3})", R"(unknown answer type "")"},
      {R"({"q":{"type":"noul","noul":"3"}})", R"(answer member "noul" must be a number)"},
      {R"([])", "decision response has no answers object"},
  };
  FakeProvider fake;
  auto m = *Make(fake, "quorbel")->GetDecisionModel("dm");
  for (const auto& c : cases) {
    fake.Script(200, {{"x-request-id", "d1"}}, std::string(R"({"answers":)") + c.answers + "}");
    auto r = m->Decide(Context::Background(), nullptr, {});
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.answers << ": " << support::MessageOf(r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.answers;
    EXPECT_EQ(r.error()->Message(), c.error);
    EXPECT_EQ(AsError(r.error())->Kind, kind::kAPIResponse);
    EXPECT_EQ(AsError(r.error())->RequestID, "d1");
  }
  fake.Script(200, {}, "{}");
  EXPECT_EQ(m->Decide(Context::Background(), nullptr, {}).error()->Message(), "decision response has no answers object");
  fake.Script(200, {{"request-id", "d2"}},
              R"({"model":"dm-1","usage":{"input_tokens":9,"output_tokens":2},"answers":{)"
              R"("pick":{"type":"choice","choice":"yes","probabilities":{"yes":0.8,"no":0.2},"confidence":0.6,"legend":{"yes":"Y"}},)"
              R"("extra":{"type":"noul","noul":4}}})");
  auto r = m->Decide(Context::Background(), nullptr, {{"pick", {"choice", "?", Json::array({"yes", "no"})}}});
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  EXPECT_EQ(r->Model, "dm-1");
  EXPECT_EQ(r->Usage, (TokenUsage{9, 2, 0, 0, 0}));
  EXPECT_EQ(r->RequestID, "d2");
  ASSERT_EQ(r->Answers.size(), 2u);
  const Answer& a = r->Answers.at("pick");
  EXPECT_EQ(a.Choice, "yes");
  EXPECT_EQ(a.Probabilities.at("no"), 0.2);
  EXPECT_EQ(a.Legend.at("yes"), "Y");
  EXPECT_EQ(r->Answers.at("extra").Noul, 4);
  EXPECT_EQ(r->Answers.at("extra").ToJson(), (Json{{"type", "noul"}, {"noul", 4}}));
}

TEST(ModelListing, GooglePagesUntilNoToken) {
  FakeProvider fake;
  auto rec = std::make_shared<Recorder>();
  ProviderConfig config;
  config.Hooks = {rec};
  auto p = Make(fake, "google", config);
  fake.Script(200, {}, R"({"models":[{"name":"models/gemini-x","displayName":"Gemini X"}],"nextPageToken":"t1"})");
  fake.Script(200, {}, R"({"models":[{"name":"models/gemini-y","displayName":"gemini-y"},{"name":"tuned"}],"nextPageToken":"t2"})");
  fake.Script(200, {}, R"({"models":[]})");
  auto r = p->ListModels(Context::Background());
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ID, "gemini-x");
  EXPECT_EQ((*r)[0].DisplayName, "Gemini X");
  EXPECT_EQ((*r)[0].Raw, (Json{{"name", "models/gemini-x"}, {"displayName", "Gemini X"}}));
  EXPECT_EQ((*r)[1].DisplayName, "gemini-y");  // google keeps its display name as given
  EXPECT_EQ((*r)[2].ID, "tuned");
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].params, (httplib::Params{{"pageSize", "1000"}}));
  EXPECT_EQ(seen[1].params, (httplib::Params{{"pageSize", "1000"}, {"pageToken", "t1"}}));
  EXPECT_EQ(seen[2].params, (httplib::Params{{"pageSize", "1000"}, {"pageToken", "t2"}}));
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start google list_models ", "finish"}));
}

TEST(ModelListing, AnthropicPagesWhileMore) {
  FakeProvider fake;
  auto p = Make(fake, "anthropic");
  fake.Script(200, {}, R"({"data":[{"id":"c-1","display_name":"Claude 1"}],"has_more":true,"last_id":"c-1"})");
  fake.Script(200, {}, R"({"data":[{"id":"c-2","display_name":"c-2"}],"has_more":false,"last_id":"c-2"})");
  auto r = p->ListModels(Context::Background());
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].DisplayName, "Claude 1");
  EXPECT_EQ((*r)[1].DisplayName, "");
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params, (httplib::Params{{"limit", "1000"}}));
  EXPECT_EQ(seen[1].params, (httplib::Params{{"after_id", "c-1"}, {"limit", "1000"}}));
  EXPECT_EQ(seen[1].headers.find("Anthropic-Version")->second, "2023-06-01");
  EXPECT_EQ(seen[1].headers.find("X-Api-Key")->second, "sk-test");
}

TEST(ModelListing, ItemShapesOfOnePage) {
  struct Case {
    const char* reply;
    std::vector<std::pair<std::string, std::string>> models;
  };
  std::vector<Case> cases = {
      {R"([{"id":"a"},{"name":"b","display_name":"B"},5])", {{"a", ""}, {"b", "B"}, {"", ""}}},
      {R"({"models":[{"id":"m"}]})", {{"m", ""}}},
      {R"({"data":[],"models":[{"id":"from-models"}]})", {{"from-models", ""}}},
      {R"({"data":{"id":"x"},"models":[{"id":"y"}]})", {}},
      {R"({"data":[{"id":"same","name":"same"},{"id":"i","display_name":"Shown"},{"id":"","name":"n"},{"id":7,"displayName":"D"}]})",
       {{"same", ""}, {"i", "Shown"}, {"n", ""}, {"", "D"}}},
      {R"("text")", {}},
  };
  FakeProvider fake;
  auto p = Make(fake, "openai");
  for (const auto& c : cases) {
    fake.Script(200, {}, c.reply);
    auto r = p->ListModels(Context::Background());
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << support::MessageOf(r.error());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : *r) got.emplace_back(m.ID, m.DisplayName);
    EXPECT_EQ(got, c.models) << c.reply;
  }
  for (const auto& s : fake.Seen()) EXPECT_TRUE(s.params.empty());
}

TEST(ModelListing, GuardsAndRefusals) {
  FakeProvider fake;
  auto google = Make(fake, "google");
  fake.Script(200, {}, R"({"models":[{"name":"models/a"}],"nextPageToken":"same"})");
  fake.Script(200, {{"x-request-id", "L2"}}, R"({"models":[{"name":"models/b"}],"nextPageToken":"same"})");
  auto r = google->ListModels(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Message(), R"(model pagination repeated cursor "same")");
  EXPECT_EQ(AsError(r.error())->Kind, kind::kAPIResponse);
  EXPECT_EQ(AsError(r.error())->RequestID, "L2");

  fake.Script(200, {}, "{oops");
  auto bad = google->ListModels(Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(AsError(bad.error())->Kind, kind::kAPIResponse);

  ProviderConfig codex_config;
  codex_config.APIKey = "k";
  auto codex = Make(fake, "codex", codex_config);
  std::size_t before = fake.Seen().size();
  auto refused = codex->ListModels(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(AsError(refused.error())->Kind, kind::kUnsupportedFeature);
  EXPECT_EQ(refused.error()->Message(), R"(provider "codex" cannot list models)");
  EXPECT_EQ(fake.Seen().size(), before);

  fake.Script(200, {}, R"({"data":[{"id":"MiniMax-M2"}]})");
  ASSERT_TRUE(Make(fake, "minimax")->ListModels(Context::Background()).has_value());
  EXPECT_EQ(fake.Seen().back().path, "/v1/v1/models");
}

TEST(ModelListing, ParameterHookAndThePageBound) {
  FakeProvider fake;
  auto make = [&](std::function<Result<std::optional<QueryParams>>(const Json*)> hook) {
    ProviderSpec spec;
    spec.Name = "paged";
    spec.APIBase = fake.Base();
    spec.Formats = {"chat"};
    spec.ModelsPath = "/list";
    spec.ModelsParams = std::move(hook);
    ProviderConfig config;
    config.APIKey = "k";
    return *NewProvider(spec, config);
  };
  // The hook's own cursor from each page; the first set does not count as a repeat.
  auto by_page = make([](const Json* page) -> Result<std::optional<QueryParams>> {
    if (page == nullptr) return std::optional<QueryParams>(QueryParams{{"p", "1"}});
    std::string next = Str(*page, "next");
    if (next.empty()) return std::optional<QueryParams>();
    return std::optional<QueryParams>(QueryParams{{"p", next}});
  });
  fake.Script(200, {}, R"({"data":[{"id":"a"}],"next":"1"})");
  fake.Script(200, {}, R"({"data":[{"id":"b"}],"next":"2"})");
  fake.Script(200, {}, R"({"data":[{"id":"c"}]})");
  auto r = by_page->ListModels(Context::Background());
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  EXPECT_EQ(r->size(), 3u);
  auto seen = fake.Seen();
  EXPECT_EQ(seen[0].path, "/v1/list");
  EXPECT_EQ(seen[1].params, (httplib::Params{{"p", "1"}}));
  fake.Script(200, {}, R"({"next":"9"})");
  fake.Script(200, {}, R"({"next":"9"})");
  auto repeated = by_page->ListModels(Context::Background());
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error()->Message(), "model pagination repeated parameters");

  // A service that hands out a new cursor on every page is stopped after 1,000 pages.
  int served = 0;
  platform::testing::LoopbackServer endless;
  endless.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"m"}],"nextPageToken":"t)" + std::to_string(++served) + "\"}", "application/json");
  });
  endless.Start();
  ProviderConfig config;
  config.APIBase = endless.Base();
  config.APIKey = "k";
  auto google = *GetProvider("google", config);
  auto bounded = google->ListModels(Context::Background());
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error()->Message(), "model pagination exceeded 1000 pages");
  EXPECT_EQ(AsError(bounded.error())->Kind, kind::kAPIResponse);
  EXPECT_EQ(served, kMaxModelPages);
  endless.Stop();
}

TEST(DefaultCredentials, CodexAndGrokSignInThroughTheirFiles) {
  platform::testing::TempDir dir;
  FakeProvider fake;
  int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  std::string codex_file = dir.Path() + "/auth.json";
  std::ofstream(codex_file) << Json{{"tokens", {{"access_token", "codex-tok"}, {"account_id", "acct-1"},
                                                {"expires_at", later}}}}.dump();
  setenv("CODEX_HOME", dir.Path().c_str(), 1);
  ProviderConfig config;
  config.APIBase = fake.Base();
  config.EnvPrefix = "TELVANO_TEST_NONE";
  auto codex = GetProvider("codex", config);
  ASSERT_TRUE(codex.has_value()) << support::MessageOf(codex.error());
  fake.Script(200, {}, R"({"data":[]})");
  // Any request of the provider carries the file's token.
  auto posted = (*codex)->PostJSON(Context::Background(), "responses", nullptr, HTTPRequest{"/probe", {}, {}, {}});
  ASSERT_TRUE(posted.has_value()) << support::MessageOf(posted.error());
  EXPECT_EQ(fake.Seen().back().headers.find("Authorization")->second, "Bearer codex-tok");
  EXPECT_EQ(fake.Seen().back().headers.find("Chatgpt-Account-Id")->second, "acct-1");

  std::remove(codex_file.c_str());
  auto missing = GetProvider("codex", config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(AsError(missing.error())->Kind, kind::kAuthentication);
  unsetenv("CODEX_HOME");

  std::string grok_file = dir.Path() + "/grok.json";
  std::ofstream(grok_file) << "{broken";
  setenv("GROK_AUTH_PATH", grok_file.c_str(), 1);
  auto grok = GetProvider("grok", config);
  unsetenv("GROK_AUTH_PATH");
  ASSERT_FALSE(grok.has_value());
  EXPECT_EQ(grok.error()->Message(), "cannot read grok credentials; run grok login");
  // A key given by the caller needs no file.
  config.APIKey = "k";
  EXPECT_TRUE(GetProvider("grok", config).has_value());
}

TEST(DefaultCredentials, CopilotAsksTheGitHubTool) {
  platform::testing::TempDir dir;
  const std::string gh = dir.Path() + "/gh";
  std::ofstream(gh) << "#!/bin/sh\necho '  gho_from_cli  '\n";
  ASSERT_EQ(::chmod(gh.c_str(), 0700), 0);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.Path().c_str(), 1);
  FakeProvider fake;
  ProviderConfig config;
  config.APIBase = fake.Base();
  config.EnvPrefix = "TELVANO_TEST_NONE";
  auto p = GetProvider("github-copilot", config);
  ASSERT_TRUE(p.has_value());
  fake.Script(200, {}, R"({"data":[{"id":"gpt"}]})");
  auto listed = (*p)->ListModels(Context::Background());
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(listed.has_value()) << support::MessageOf(listed.error());
  EXPECT_EQ(fake.Seen().back().headers.find("Authorization")->second, "Bearer gho_from_cli");
}

TEST(ModelListing, ParseHookReadsEachPage) {
  FakeProvider fake;
  ProviderSpec spec;
  spec.Name = "own";
  spec.APIBase = fake.Base();
  spec.Formats = {"chat"};
  spec.ParseModels = [](const Json& page) -> Result<std::vector<ModelInfo>> {
    if (!page.contains("items")) return support::Fail(support::NewError("no items"));
    std::vector<ModelInfo> out;
    for (const auto& i : page["items"]) out.push_back({i.get<std::string>(), "", Json::object()});
    return out;
  };
  ProviderConfig config;
  config.APIKey = "k";
  auto p = *NewProvider(spec, config);
  fake.Script(200, {}, R"({"items":["a","b"]})");
  auto r = p->ListModels(Context::Background());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].ID, "b");
  fake.Script(200, {{"x-request-id", "P1"}}, R"({})");
  auto bad = p->ListModels(Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()->Message(), "no items");
  EXPECT_EQ(AsError(bad.error())->Kind, kind::kAPIResponse);
  EXPECT_EQ(AsError(bad.error())->RequestID, "P1");
}

}  // namespace
}  // namespace tovami::telvano
