#include "telvano/token_auth.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/support/base64.h"
#include "platform/command_output.h"
#include "telvano/fake_provider_test.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::telvano {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::FakeProvider;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using testsupport::ReadFile;
using testsupport::WriteFile;

Json ReadJson(const std::string& path) { return Json::parse(ReadFile(path)); }

std::string JwtWithExp(const std::string& exp) { return "h." + support::Base64URLEncode(R"({"exp":)" + exp + "}") + ".s"; }
std::string JwtWithExp(int64_t exp) { return JwtWithExp(std::to_string(exp)); }

std::string GrokEntry() { return std::string(kGrokIssuer) + "::" + kGrokClientID; }

std::string GrokFile(const std::string& key, int64_t expires) {
  char buf[32];
  std::time_t t = expires;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  Json file = {{"other", 1},
               {GrokEntry(),
                {{"oidc_issuer", kGrokIssuer}, {"oidc_client_id", kGrokClientID}, {"key", key}, {"refresh_token", "r1"},
                 {"expires_at", buf}, {"principal_type", "user"}, {"principal_id", "p"}}}};
  return file.dump();
}

Err ApplyTo(TokenAuth& a, OutgoingRequest& out) { return a.Apply(Context::Background(), out); }

TEST(TokenRules, ExpiryHomeAndDates) {
  EXPECT_EQ(TokenExpiry(Json{{"expires_at", 12.9}}, false), 12);
  EXPECT_EQ(TokenExpiry(Json{{"expires_at", "2026-01-02T03:04:05.5Z"}}, false), 1767323045);
  EXPECT_EQ(TokenExpiry(Json{{"expires_at", "2026-01-02T04:04:05+01:00"}}, false), 1767323045);
  EXPECT_EQ(TokenExpiry(Json{{"access_token", JwtWithExp(99)}}, true), 99);
  EXPECT_EQ(TokenExpiry(Json{{"access_token", JwtWithExp(99)}}, false), std::nullopt);
  EXPECT_EQ(TokenExpiry(Json{{"access_token", "nodot"}}, true), std::nullopt);
  EXPECT_EQ(TokenExpiry(Json{{"access_token", "a.bm90IGpzb24.c"}}, true), std::nullopt);
  // An expiry no wall time can hold is no expiry at all.
  for (const char* far : {"1e30", "-1e30", "9300000000000000000", "1e10"}) {
    EXPECT_EQ(TokenExpiry(Json{{"expires_at", std::stod(far)}}, false), std::nullopt) << far;
    EXPECT_EQ(TokenExpiry(Json{{"access_token", JwtWithExp(std::string(far))}}, true), std::nullopt) << far;
  }
  EXPECT_EQ(TokenExpiry(Json{{"expires_at", "9999-12-31T23:59:59Z"}}, false), std::nullopt);
  EXPECT_EQ(NewGrokAuth(Json{{"access_token", "t"}, {"expires_at", 1e30}}).error()->Message(),
            "Grok credentials are missing a valid expiry");
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(TokenExpired(Json{{"expires_at", Now() + 59}}, now));
  EXPECT_FALSE(TokenExpired(Json{{"expires_at", Now() + 61}}, now));
  EXPECT_FALSE(TokenExpired(Json{{"expires_at", nullptr}}, now));
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (!home.empty()) {
    EXPECT_EQ(ExpandHome("~"), home);
    EXPECT_EQ(ExpandHome("~/.codex"), home + "/.codex");
  }
  EXPECT_EQ(ExpandHome("~bob/x"), "~bob/x");
  EXPECT_EQ(ExpandHome("~\\x"), "~\\x");
  EXPECT_EQ(NewCodexAuth(Json{{"access_token", ""}}, "a").error()->Message(),
            "Codex credentials are missing an access token or account ID");
  EXPECT_EQ(NewGrokAuth(Json{{"access_token", "t"}}).error()->Message(), "Grok credentials are missing a valid expiry");
}

struct OAuthFake {
  FakeProvider server;
  std::string Endpoint() { return server.Base() + "/oauth/token"; }
  std::map<std::string, std::string> Form(std::size_t i) {
    std::map<std::string, std::string> out;
    auto seen = server.Seen();
    if (seen.size() <= i) return out;
    for (const auto& [k, v] : seen[i].params) out[k] = v;
    return out;
  }
};

TEST(TokenAuthFiles, CodexRefreshRewritesTheFileInItsLayout) {
  platform::testing::TempDir dir;
  setenv("CODEX_HOME", dir.Path().c_str(), 1);
  std::string path = dir.Path() + "/auth.json";
  WriteFile(path, Json{{"keep", "me"}, {"tokens", {{"access_token", JwtWithExp(Now() + 30)}, {"account_id", "acct"},
                                                   {"refresh_token", "old"}, {"id_token", "id1"}, {"extra", true}}}}
                      .dump());
  auto a = CodexAuthFromFile("");
  unsetenv("CODEX_HOME");
  ASSERT_TRUE(a.has_value()) << support::MessageOf(a.error());
  OAuthFake oauth;
  (*a)->TokenEndpoint = oauth.Endpoint();
  oauth.server.Script(200, {}, R"({"access_token":"new","refresh_token":"rot","expires_in":3600})");
  OutgoingRequest out;
  ASSERT_EQ(ApplyTo(**a, out), nullptr);
  EXPECT_EQ(out.HeaderTable["Authorization"], std::vector<std::string>{"Bearer new"});
  EXPECT_EQ(out.HeaderTable[CanonicalHeader("ChatGPT-Account-Id")], std::vector<std::string>{"acct"});
  auto form = oauth.Form(0);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "old");
  EXPECT_EQ(form["client_id"], "app_Qw4rTy8uIo2pAs6dFg1hJk3L");
  Json file = ReadJson(path);
  EXPECT_EQ(file["keep"], "me");
  EXPECT_EQ(file["tokens"]["access_token"], "new");
  EXPECT_EQ(file["tokens"]["refresh_token"], "rot");
  EXPECT_EQ(file["tokens"]["id_token"], "id1");
  EXPECT_EQ(file["tokens"]["extra"], true);
  EXPECT_EQ(ParseRFC3339(file["tokens"]["expires_at"].get<std::string>()).value_or(0) / 10, (Now() + 3600) / 10);
  EXPECT_TRUE(file["last_refresh"].is_string());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The saved text is sorted two-space JSON with a final line feed.
  EXPECT_EQ(ReadFile(path), file.dump(2) + "\n");
  // A fresh token is used as it is, without another refresh.
  OutgoingRequest again;
  ASSERT_EQ(ApplyTo(**a, again), nullptr);
  EXPECT_EQ(oauth.server.Seen().size(), 1u);
  EXPECT_EQ((*a)->Token()["refresh_token"], "rot");
}

TEST(TokenAuthFiles, FailuresSendNothingAndLeaveTheFile) {
  platform::testing::TempDir dir;
  std::string path = dir.Path() + "/auth.json";
  WriteFile(path, "{not json");
  auto bad = CodexAuthFromFile(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()->Message(), "cannot read codex credentials; run codex login");
  WriteFile(path, R"({"tokens":{"access_token":"a"}})");
  EXPECT_EQ(CodexAuthFromFile(path).error()->Message(),
            "Codex credentials must contain a ChatGPT login with an access token and account ID");

  std::string expired = Json{{"tokens", {{"access_token", "a"}, {"account_id", "x"}, {"refresh_token", "r"},
                                         {"expires_at", Now() - 5}}}}.dump();
  struct Case {
    int status;
    std::string body, want;
  };
  std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})", "codex refresh returned no access token"},
      {500, R"({})", "cannot refresh the codex token"},
      {200, R"(null)", "cannot refresh the codex token"},
  };
  for (const auto& c : cases) {
    WriteFile(path, expired);
    auto a = CodexAuthFromFile(path);
    ASSERT_TRUE(a.has_value());
    OAuthFake oauth;
    (*a)->TokenEndpoint = oauth.Endpoint();
    oauth.server.Script(c.status, {}, c.body);
    OutgoingRequest out;
    Err err = ApplyTo(**a, out);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), c.want);
    EXPECT_TRUE(out.HeaderTable.empty());
    EXPECT_EQ(ReadFile(path), expired);
  }
  WriteFile(path, Json{{"tokens", {{"access_token", "a"}, {"account_id", "x"}, {"expires_at", Now() - 5}}}}.dump());
  OutgoingRequest out;
  EXPECT_EQ(ApplyTo(**CodexAuthFromFile(path), out)->Message(), "codex token has expired and has no refresh token");
}

TEST(TokenAuthFiles, AFailedSaveKeepsTheRotatedLoginInMemory) {
  platform::testing::TempDir dir;
  std::string sub = dir.Path() + "/codex";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string path = sub + "/auth.json";
  WriteFile(path, Json{{"tokens", {{"access_token", "a"}, {"account_id", "x"}, {"refresh_token", "old"},
                                   {"expires_at", Now() - 5}}}}.dump());
  auto a = CodexAuthFromFile(path);
  ASSERT_TRUE(a.has_value());
  OAuthFake oauth;
  (*a)->TokenEndpoint = oauth.Endpoint();
  oauth.server.Script(200, {}, R"({"access_token":"new","refresh_token":"rot","expires_in":3600})");
  ASSERT_EQ(chmod(sub.c_str(), 0500), 0);  // the folder refuses the temporary file
  OutgoingRequest out;
  Err err = ApplyTo(**a, out);
  bool root = geteuid() == 0;
  if (!root) {
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "cannot update codex credential store");
    // The next request uses the new login without refreshing again, and saves it once it can.
    ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
    OutgoingRequest next;
    ASSERT_EQ(ApplyTo(**a, next), nullptr);
    EXPECT_EQ(next.HeaderTable["Authorization"], std::vector<std::string>{"Bearer new"});
    EXPECT_EQ(oauth.server.Seen().size(), 1u);
    EXPECT_EQ(ReadJson(path)["tokens"]["refresh_token"], "rot");
  }
  chmod(sub.c_str(), 0700);
}

TEST(TokenAuthFiles, GrokRefreshUnderTheLockAndASecondProcessRereads) {
  platform::testing::TempDir dir;
  std::string path = dir.Path() + "/grok-auth.json";
  WriteFile(path, GrokFile("k1", Now() - 10));
  setenv("GROK_AUTH_PATH", path.c_str(), 1);
  auto a = GrokAuthFromFile("");
  unsetenv("GROK_AUTH_PATH");
  ASSERT_TRUE(a.has_value()) << support::MessageOf(a.error());
  OAuthFake oauth;
  (*a)->TokenEndpoint = oauth.Endpoint();
  oauth.server.Script(200, {}, R"({"access_token":"k2","expires_in":600})");
  OutgoingRequest out;
  ASSERT_EQ(ApplyTo(**a, out), nullptr);
  EXPECT_EQ(out.HeaderTable["Authorization"], std::vector<std::string>{"Bearer k2"});
  EXPECT_EQ(out.HeaderTable.count(CanonicalHeader("ChatGPT-Account-Id")), 0u);
  auto form = oauth.Form(0);
  EXPECT_EQ(form["principal_type"], "user");
  EXPECT_EQ(form["principal_id"], "p");
  EXPECT_EQ(form["client_id"], kGrokClientID);
  Json file = ReadJson(path);
  EXPECT_EQ(file["other"], 1);
  EXPECT_EQ(file[GrokEntry()]["key"], "k2");
  EXPECT_EQ(file[GrokEntry()]["refresh_token"], "r1");
  EXPECT_TRUE(file[GrokEntry()]["create_time"].is_string());
  EXPECT_TRUE(std::ifstream(dir.Path() + "/auth.json.lock").good());

  // Another process holds the lock while it refreshes: this one waits, rereads its result
  // and sends no refresh of its own.
  WriteFile(path, GrokFile("k2", Now() - 10));
  auto b = GrokAuthFromFile(path);
  ASSERT_TRUE(b.has_value());
  OAuthFake unused;
  (*b)->TokenEndpoint = unused.Endpoint();
  std::string ready = dir.Path() + "/ready";
  std::string script = "import fcntl,os,sys,time\n"
                       "f=open(sys.argv[1]+'/auth.json.lock','a+')\n"
                       "fcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                       "open(sys.argv[2],'w').close()\n"
                       "time.sleep(0.4)\n"
                       "open(sys.argv[3],'w').write(sys.argv[4])\n"
                       "time.sleep(0.1)\n";
  std::string fresh = GrokFile("k3", Now() + 3600);
  std::string py = dir.Path() + "/holder.py";
  WriteFile(py, script);
  std::string cmd = "python3 '" + py + "' '" + dir.Path() + "' '" + ready + "' '" + path + "' '" + fresh + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  testsupport::Eventually([&] { return std::ifstream(ready).good(); }, testsupport::kWaitBound, 10ms);
  ASSERT_TRUE(std::ifstream(ready).good());
  OutgoingRequest second;
  ASSERT_EQ(ApplyTo(**b, second), nullptr);
  EXPECT_EQ(second.HeaderTable["Authorization"], std::vector<std::string>{"Bearer k3"});
  EXPECT_TRUE(unused.server.Seen().empty());

  // A lock held past the wait fails the request.
  std::remove(ready.c_str());
  WriteFile(path, GrokFile("k3", Now() - 10));
  // The holder keeps the lock until the test lets it go, so no pause of a loaded machine
  // can end the hold before the request.
  const std::string release = dir.Path() + "/release", done = dir.Path() + "/done";
  const std::string holder = dir.Path() + "/holder2.py";
  WriteFile(holder, "import fcntl,os,sys,time\n"
                    "f=open(sys.argv[1],'a+')\n"
                    "fcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                    "open(sys.argv[2],'w').close()\n"
                    "end=time.time()+60\n"
                    "while not os.path.exists(sys.argv[3]) and time.time()<end: time.sleep(0.01)\n"
                    "f.close()\n"
                    "open(sys.argv[4],'w').close()\n");
  std::string hold = "python3 '" + holder + "' '" + dir.Path() + "/auth.json.lock' '" + ready + "' '" + release + "' '" +
                     done + "' &";
  ASSERT_EQ(std::system(hold.c_str()), 0);
  testsupport::Eventually([&] { return std::ifstream(ready).good(); }, testsupport::kWaitBound, 10ms);
  auto c = GrokAuthFromFile(path);
  ASSERT_TRUE(c.has_value());
  (*c)->LockWait = 100ms;
  OutgoingRequest third;
  Err err = ApplyTo(**c, third);
  WriteFile(release, "");
  EXPECT_NE(err, nullptr);
  if (err) {
    EXPECT_EQ(err->Message().rfind("cannot lock the Grok credential store: ", 0), 0u) << err->Message();
  }
  // The holder is done before the folder goes.
  testsupport::Eventually([&] { return std::ifstream(done).good(); }, std::chrono::seconds(60), 10ms);
}

TEST(TokenAuthFiles, GrokFileWithoutAValidExpiryIsRefused) {
  platform::testing::TempDir dir;
  setenv("GROK_HOME", dir.Path().c_str(), 1);
  Json file = Json::parse(GrokFile("k", Now()));
  file[GrokEntry()]["expires_at"] = "soon";
  WriteFile(dir.Path() + "/auth.json", file.dump());
  auto a = GrokAuthFromFile("");
  unsetenv("GROK_HOME");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error()->Message(), "Grok credentials are missing a valid expiry");
}

}  // namespace
}  // namespace tovami::telvano

namespace tovami::telvano {
namespace {

TEST(GitHubCLI, TokenFromTheToolTrimmedAndItsFailures) {
  platform::testing::TempDir dir;
  struct Case {
    std::string script, want;
  };
  std::vector<Case> cases = {
      {"echo \"$@\" > \"$(dirname \"$0\")/args\"; printf '  gho_tok \\n'", "Bearer gho_tok"},
      {"printf '  \\n'", "error"},
      {"echo tok; exit 3", "error"},
      {"exec sleep 30", "error"},
  };
  for (const auto& c : cases) {
    std::string exe = dir.Path() + "/gh";
    std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    chmod(exe.c_str(), 0700);
    GitHubCLIAuth a;
    a.Executable = exe;
    a.Hostname = "ghe.example";
    OutgoingRequest out;
    auto started = std::chrono::steady_clock::now();
    Context ctx = Context::Background();
    auto [limited, cancel] = support::WithTimeout(ctx, support::Clock::Real(), c.script.rfind("exec", 0) == 0 ? 300ms : 20s);
    Err err = a.Apply(limited, out);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // well short of the sleep's 30 s
    if (c.want == "error") {
      ASSERT_NE(err, nullptr) << c.script;
      EXPECT_EQ(err->Message(), "cannot read GitHub CLI login; run gh auth login");
      EXPECT_TRUE(out.HeaderTable.empty());
    } else {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(out.HeaderTable["Authorization"], std::vector<std::string>{c.want});
      EXPECT_EQ(ReadFile(dir.Path() + "/args"), "auth token --hostname ghe.example\n");
    }
  }
  // Relative PATH entries never supply the tool.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ("relative:" + old).c_str(), 1);
  EXPECT_EQ(platform::FindInPath("no-such-tool-here"), "");
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace tovami::telvano
