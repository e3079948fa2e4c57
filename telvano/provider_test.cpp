/*
 * Checks provider lookup, the order in which settings are validated, the choice of API format and
 * the requests that go out over HTTP. Lookup tests read the resulting provider or error directly.
 * Most transport tests queue replies on a FakeProvider, point a provider's APIBase at it, send
 * requests and then compare what the fake has seen. Environment variables set here last for the
 * whole process, so a test that depends on one being absent clears it first.
 */
#include "telvano/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "telvano/fake_provider_test.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;

// Asking for "gemini" returns the provider named "google", yet the environment prefix follows the
// name that was asked for: TELVANO_GEMINI, not TELVANO_GOOGLE.
TEST(Providers, TableKeysAliasAndEnvironmentPrefix) {
  // The list is sorted and holds aliases beside the names they lead to, so both "gemini" and
  // "google" appear. A new provider has to be added here in its sorted place.
  EXPECT_EQ(AllProviders(), (std::vector<std::string>{"anthropic", "azure-openai", "codex", "deepseek", "gemini",
                                                      "github-copilot", "google", "grok", "minimax", "mistral",
                                                      "moonshot", "ollama", "openai", "openrouter", "quorbel",
                                                      "tamsil", "together", "zai"}));
  setenv("TELVANO_GEMINI_API_KEY", "gk", 1);
  // The three trailing slashes must be gone from APIBase, so that joining it with a path that
  // starts with a slash gives a single slash.
  setenv("TELVANO_GEMINI_API_BASE", "http://127.0.0.1:1/base///", 1);
  auto p = GetProvider("gemini", {});
  ASSERT_TRUE(p.has_value()) << support::MessageOf(p.error());
  EXPECT_EQ((*p)->Name, "google");
  EXPECT_EQ((*p)->APIBase, "http://127.0.0.1:1/base");
  EXPECT_EQ((*p)->Config().APIKey, "gk");
  EXPECT_EQ((*p)->Config().EnvPrefix, "TELVANO_GEMINI");
  auto missing = GetProvider("nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(AsError(missing.error())->Kind, kind::kProviderNotFound);
  // The first 60 characters end inside "azure-openai", so this check does not depend on the names
  // later in the list.
  EXPECT_EQ(missing.error()->Message().substr(0, 60), "no provider registered as \"nope\"; known: [anthropic azure-op");
  auto copilot = GetProvider("github-copilot", {});
  ASSERT_TRUE(copilot.has_value());
  // The hyphen in the name becomes an underscore, since shells do not accept a hyphen in a
  // variable name.
  EXPECT_EQ((*copilot)->Config().EnvPrefix, "TELVANO_GITHUB_COPILOT");
}

TEST(Providers, SettingsAreCheckedInOrder) {
  // Reduces a lookup to one string, either "ok" or the error message, so that each rule below is a
  // single comparison.
  auto msg = [](const std::string& name, ProviderConfig c) {
    auto p = GetProvider(name, c);
    return p ? std::string("ok") : p.error()->Message();
  };
  ProviderConfig c;
  // Both settings are bad at once. The retry count is reported first, and the delay shows up only
  // after MaxRetries is put back to 0.
  c.MaxRetries = -1;
  c.RetryDelay = -1ns;
  EXPECT_EQ(msg("openai", c), "max_retries must be nonnegative");
  c.MaxRetries = 0;
  EXPECT_EQ(msg("openai", c), "retry delays must be nonnegative");
  c = {};
  c.APIFormat = "gemini";
  EXPECT_EQ(msg("openai", c), R"(provider "openai" supports [responses chat embeddings images], not "gemini")");
  // Either variable in the developer's environment could supply the address that the next check
  // expects to be missing.
  unsetenv("TELVANO_AZURE_OPENAI_API_BASE");
  unsetenv("TELVANO_AZURE_OPENAI_RESOURCE");
  EXPECT_EQ(msg("azure-openai", {}), "provider azure-openai requires api_base or a resource name");
  c = {};
  c.Resource = "res";
  auto azure = GetProvider("azure-openai", c);
  EXPECT_EQ((*azure)->APIBase, "https://res.openai.azure.com/openai/v1");
  c = {};
  c.Timeout = -1s;
  EXPECT_EQ(msg("openai", c), "timeout must not be negative");
  // The timeout is still -1s here. It is accepted once the caller brings a client of their own, so
  // the timeout rule holds only without one.
  c.HTTPClient = std::make_shared<platform::HttpClient>();
  EXPECT_EQ(msg("openai", c), "ok");
  // The empty braces are the list of supported formats. With nothing in it there is no default to
  // pick, and construction fails.
  EXPECT_EQ(AsError(NewProvider(ProviderSpec{"x", "http://h", "", "", {}, nullptr}, {}).error())->Kind,
            kind::kUnsupportedAPIFormat);
}

TEST(Providers, FormatChoiceByKind) {
  ProviderConfig c;
  // APIFormat steers only the "chat" kind: embeddings keep their own format, and without the
  // setting openai falls back to "responses" for chat.
  c.APIFormat = "chat";
  auto p = *GetProvider("openai", c);
  EXPECT_EQ(*p->Format("chat"), "chat");
  EXPECT_EQ(*p->Format("embedding"), "embeddings");
  EXPECT_EQ(*(*GetProvider("openai", {}))->Format("chat"), "responses");
  auto anthropic = *GetProvider("anthropic", {});
  EXPECT_EQ(anthropic->Format("embedding").error()->Message(), R"(provider "anthropic" supports no embedding API format)");
  EXPECT_EQ(*(*GetProvider("tamsil", {}))->Format("decision"), "velmora");
  // No key is configured, and the provider's own name turns up as the key.
  EXPECT_EQ((*GetProvider("tamsil", {}))->Config().APIKey, "tamsil");
}

TEST(Transport, HeadersPathsQueryAndBodies) {
  testing::FakeProvider fake;
  // Five replies are queued for three requests, so the fake does not run out of scripted answers.
  for (int i = 0; i < 5; ++i) fake.Script(200, {}, "{}");
  ProviderConfig c;
  c.APIBase = fake.Base();
  c.APIKey = "k";
  // Header names are spelled in mixed case on purpose. "x-custom" must replace the format's
  // "X-Custom" instead of being sent beside it, which works only if names are compared without
  // regard to case.
  c.HeaderTable = {{"x-custom", {"provider"}}, {"Content-Type", {"text/plain"}}, {"User-Agent", {"mine"}},
                   {"X-API-KEY", {"from settings"}}};
  // The fourth field names the header that carries the API key. The key "k" must win there over
  // both "from settings" and "from format".
  auto p = *NewProvider(ProviderSpec{"minimax", "", "", "x-api-key", {"chat"}, nullptr}, c);
  Headers format_headers{{"X-Custom", {"format"}}, {"X-Format", {"f"}}, {"X-Api-Key", {"from format"}}};
  HTTPRequest req;
  // The path brings its own query. Params replaces z=9 with z=1, leaves keep=1 alone and has "a b"
  // and "c&d" escaped, so that they arrive as one pair.
  req.Path = "/things?keep=1&z=9";
  req.Body = {{"q", "<&>"}};
  req.Params = {{"z", "1"}, {"a b", "c&d"}};
  auto r = p->Request(Context::Background(), "POST", "chat", &format_headers, nullptr, req, false);
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  // The same request is sent as a GET: its body is dropped, and the path gets no extra "/v1".
  auto get = p->Request(Context::Background(), "GET", "chat", nullptr, nullptr, req, false);
  ASSERT_TRUE(get.has_value());
  HTTPRequest form;
  form.Path = "/upload";
  // Form fields are text, so the JSON types matter: the double 1e6 becomes "1e+06", while the
  // integer 3 stays "3".
  form.Body = {{"n", 1e6}, {"s", "text"}, {"b", true}, {"i", 3}};
  form.Files = {{"file", "b.png", "image/png", "PNGDATA"}};
  ASSERT_TRUE(p->Request(Context::Background(), "POST", "images", nullptr, nullptr, form, false).has_value());
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/v1/things");  // minimax puts "/v1" before POST paths
  EXPECT_EQ(seen[0].params.find("keep")->second, "1");
  EXPECT_EQ(seen[0].params.find("z")->second, "1");
  EXPECT_EQ(seen[0].params.find("a b")->second, "c&d");
  EXPECT_EQ(seen[0].headers.find("X-Custom")->second, "provider");
  EXPECT_EQ(seen[0].headers.find("X-Format")->second, "f");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "mine");
  EXPECT_EQ(seen[0].headers.find("X-Api-Key")->second, "k");
  EXPECT_EQ(seen[0].body, R"({"q":"\u003c\u0026\u003e"})");
  EXPECT_EQ(seen[1].path, "/v1/things");  // a GET keeps its path
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_EQ(seen[1].headers.find("Content-Type")->second, "text/plain");  // only a body sets its own type
  std::string type = seen[2].headers.find("Content-Type")->second;
  // A search from position 0 that returns 0 means "starts with". The boundary after the prefix is
  // not compared.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  const auto& f = seen[2].form;
  EXPECT_EQ(f.get_field("n"), "1e+06");
  EXPECT_EQ(f.get_field("b"), "true");
  EXPECT_EQ(f.get_field("i"), "3");
  EXPECT_EQ(f.get_field("s"), "text");
  ASSERT_EQ(f.get_file_count("file"), 1u);
  EXPECT_EQ(f.get_file("file").filename, "b.png");
  EXPECT_EQ(f.get_file("file").content_type, "image/png");
  EXPECT_EQ(f.get_file("file").content, "PNGDATA");
  // A fixed boundary lets the whole body be compared. Quotes and backslashes get a backslash,
  // while CR and LF become %0D and %0A, because a raw line break would end the header line early.
  auto text = EncodeMultipart(Json{{"x", 0.0001}, {"y", 123456.0}}, {{"fi\"le\\", "a\r\nb", "t/x", "D"}}, "BB");
  EXPECT_EQ(*text,
            "--BB\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n0.0001\r\n"
            "--BB\r\nContent-Disposition: form-data; name=\"y\"\r\n\r\n123456\r\n"
            "--BB\r\nContent-Disposition: form-data; name=\"fi\\\"le\\\\\"; filename=\"a%0D%0Ab\"\r\n"
            "Content-Type: t/x\r\n\r\nD\r\n--BB--\r\n");
}

// A credential that cannot be applied stops the request before anything is sent: one call to
// Apply, and nothing seen by the fake.
TEST(Transport, CredentialFailureIsNeverRetried) {
  struct Broken : Auth {
    int calls = 0;
    Err Apply(const Context&, OutgoingRequest&) override {
      ++calls;
      return Failure(kind::kAuthentication, "cannot refresh the codex token");
    }
  };
  testing::FakeProvider fake;
  // The test keeps its own pointer to the credential, so it can read the call count after the
  // request.
  auto auth = std::make_shared<Broken>();
  ProviderConfig c;
  c.APIBase = fake.Base();
  c.Credential = auth;
  auto p = *GetProvider("openai", c);
  auto r = p->Request(Context::Background(), "POST", "chat", nullptr, nullptr, HTTPRequest{"/x", {}, {}, {}}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(AsError(r.error())->Kind, kind::kAuthentication);
  EXPECT_EQ(auth->calls, 1);
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(Transport, RefusedConnectionIsRetriedThenReportedAsConnectionError) {
  std::string base;
  {
    // The fake lives only inside this block. Its address outlasts it and then refuses connections.
    testing::FakeProvider gone;
    base = gone.Base();
  }
  ProviderConfig c;
  c.APIBase = base;
  // A short delay keeps the retries from slowing the test run.
  c.RetryDelay = 1ms;
  int retries = 0;
  struct Count : Extension {
    int* n;
    void OnFinish(const std::any&, const std::any&, const Err&) override {}
    void OnRetry(const std::any&, const Err& err, int64_t, std::chrono::nanoseconds) override {
      // Only retries caused by a connection error are counted, so a retry for another reason would
      // leave the total short.
      if (AsError(err) && AsError(err)->Kind == kind::kAPIConnection) ++*n;
    }
    std::any OnStart(const std::string&, const std::string&, const std::string&) override { return {}; }
  };
  auto hook = std::make_shared<Count>();
  hook->n = &retries;
  c.Hooks = {hook};
  auto p = *GetProvider("openai", c);
  // The hook hears of retries through this observation, which has to be passed to Request below.
  Observation ob = p->Observe("chat", "m");
  auto r = p->Request(Context::Background(), "POST", "chat", nullptr, &ob, HTTPRequest{"/x", {}, {}, {}}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(AsError(r.error())->Kind, kind::kAPIConnection);
  // The platform's own error must remain reachable inside the reported one.
  EXPECT_NE(support::FindIn<platform::NetworkError>(r.error()), nullptr);
  // MaxRetries is not set above, so this pins the default of two retries.
  EXPECT_EQ(retries, 2);
}

TEST(Transport, RetryAfterParsing) {
  // A fixed clock makes the date cases exact: 08:49:47 is 10 seconds after it and gives 10000 ms.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  auto at = [&](const std::string& name, const std::string& value) {
    // Yields milliseconds, or -1 when the header gives no usable delay. A delay is never negative,
    // so -1 cannot be mistaken for one.
    auto d = RetryAfter(Headers{{CanonicalHeader(name), {value}}}, now);
    return d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d).count() : -1;
  };
  EXPECT_EQ(at("retry-after", "2.5"), 2500);
  EXPECT_EQ(at("retry-after", "-3"), 0);
  EXPECT_EQ(at("retry-after-ms", "250"), 250);
  // HTTP allows three date layouts. These lines take one of each, at 10, 20 and 30 seconds past
  // the clock, and then a date in the past, which means no wait.
  EXPECT_EQ(at("retry-after", "Sun, 06 Nov 1994 08:49:47 GMT"), 10000);
  EXPECT_EQ(at("retry-after", "Sunday, 06-Nov-94 08:49:57 GMT"), 20000);
  EXPECT_EQ(at("retry-after", "Sun Nov  6 08:50:07 1994"), 30000);
  EXPECT_EQ(at("retry-after", "Sun, 06 Nov 1994 08:00:00 GMT"), 0);
  EXPECT_EQ(at("retry-after", "soon"), -1);
  EXPECT_EQ(at("retry-after-ms", "soon"), -1);
  // An unreadable millisecond header does not hide a good Retry-After beside it.
  auto both = RetryAfter(Headers{{"Retry-After-Ms", {"x"}}, {"Retry-After", {"4"}}}, now);
  EXPECT_EQ(*both, 4s);
  // A number of seconds too large for the type becomes the longest duration instead of
  // overflowing.
  EXPECT_EQ(*RetryAfter(Headers{{"Retry-After", {"1e300"}}}, now), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace tovami::telvano
