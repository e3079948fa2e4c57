/*
 * Drives the redirect server over real loopback connections with an HTTP client. Servers are
 * started on port 0, so runs side by side do not collide, and the port is read back from the
 * returned URL; one case then asks for a port already taken. The cases cover the state check and
 * queue, the end of the context and the refusals to listen. The PKCE case needs no server.
 */
#include "desktop/infrastructure/oauthloopback/oauthloopback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>

namespace tovami::oauthloopback {
namespace {

int PortOf(const std::string& url) {
  std::smatch m;
  std::regex re("^http://127\\.0\\.0\\.1:([0-9]+)(/.*)$");
  if (!std::regex_match(url, m, re)) return -1;
  return std::stoi(m[1]);
}

TEST(Loopback, StateCheckedAndCallbackDeliveredWithThePage) {
  // Atomic because the page function runs on the server's threads while the test reads the count.
  std::atomic<int> pages{0};
  auto started = Server::Start(support::Context::Background(), "127.0.0.1:0", "/callback",
                               [&] {
                                 ++pages;
                                 return std::string("<p>done</p>");
                               },
                               "expected-state");
  ASSERT_TRUE(started) << support::MessageOf(started.error());
  auto& [server, url] = *started;
  int port = PortOf(url);
  ASSERT_GT(port, 0) << url;
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/callback");
  httplib::Client c("127.0.0.1", port);

  // The state is missing, then wrong in its last character only, then empty. The second has the
  // right length, so it passes the size check and reaches the byte comparison.
  for (const char* bad : {"/callback?code=x", "/callback?state=expected-statX&code=x", "/callback?state=&code=x"}) {
    auto r = c.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // The page's headers are set after the state check, `Cache-Control` before it, so a refused
    // redirect shows only the latter.
    EXPECT_FALSE(r->has_header("Content-Security-Policy"));
  }
  EXPECT_EQ(pages, 0);

  auto r = c.Get("/callback?state=expected-state&error=access_denied");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>done</p>");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // A second accepted redirect gets the page but the first stays queued.
  auto second = c.Get("/callback?state=expected-state&code=later");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "<p>done</p>");
  EXPECT_EQ(pages, 2);

  // The handler queues before it replies, and both replies have been read, so this returns at once
  // with the first redirect: an error and no code.
  auto cb = server->Wait(support::Context::Background());
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->State, "expected-state");
  EXPECT_EQ(cb->Error, "access_denied");
  EXPECT_EQ(cb->Code, "");
  server->Close();
  server->Close();
  // The client's result is false only when no reply came at all; a 404 or 405 would still count as
  // true.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/callback"));
}

TEST(Loopback, WithoutStateFirstGetIsDeliveredOtherRoutesAreNot) {
  auto started = Server::Start(support::Context::Background(), "127.0.0.1:0", "/cb", nullptr, "");
  ASSERT_TRUE(started);
  auto& [server, url] = *started;
  httplib::Client c("127.0.0.1", PortOf(url));
  EXPECT_EQ(c.Post("/cb", "", "text/plain")->status, 405);
  // If this request were queued, `Wait` below would deliver the code "a" instead of "abc".
  EXPECT_EQ(c.Get("/other?code=a")->status, 404);
  auto r = c.Get("/cb?code=abc&state=whatever");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->has_header("Content-Security-Policy"));
  auto cb = server->Wait(support::Context::Background());
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->Code, "abc");
  EXPECT_EQ(cb->State, "whatever");
}

TEST(Loopback, EndingTheContextEndsWaitAndTheListener) {
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto started = Server::Start(ctx, "127.0.0.1:0", "/callback", nullptr, "s");
  ASSERT_TRUE(started);
  auto& [server, url] = *started;
  int port = PortOf(url);
  // The init capture gives the lambda a plain reference, since some compilers refuse to capture a
  // structured binding by name.
  std::thread canceller([&cancel = cancel] {
    // The pause normally lets `Wait` block first, so the cancellation has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  auto cb = server->Wait(ctx);
  // Joined before the assertion: a failed `ASSERT` returns from the test, and destroying a
  // joinable thread would end the process.
  canceller.join();
  ASSERT_FALSE(cb);
  EXPECT_TRUE(support::IsCancelled(cb.error()));
  // The server closes itself shortly after.
  bool closed = false;
  // The watch thread closes the server in its own time, so the test polls: 2000 turns of 10
  // milliseconds allow about 20 seconds.
  for (int i = 0; i < 2000 && !closed; ++i) {
    closed = !httplib::Client("127.0.0.1", port).Get("/callback");
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
}

TEST(Loopback, ListenerMustBeOn127001) {
  auto other = Server::Start(support::Context::Background(), "127.0.0.2:0", "/callback", nullptr, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(support::MessageOf(other.error()), kNotLoopback);
  auto first = Server::Start(support::Context::Background(), "127.0.0.1:0", "/callback", nullptr, "");
  ASSERT_TRUE(first);
  int port = PortOf(first->second);
  // The first server still listens, so this also shows that address reuse does not let two
  // listeners share a port.
  auto taken = Server::Start(support::Context::Background(), "127.0.0.1:" + std::to_string(port), "/callback", nullptr, "");
  EXPECT_FALSE(taken);
  auto [done, cancel] = support::WithCancel(support::Context::Background());
  // With the context already ended, `Start` still binds, then leaves on the first turn of its
  // readiness loop with the context's error.
  cancel();
  auto cancelled = Server::Start(done, "127.0.0.1:0", "/callback", nullptr, "");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(support::IsCancelled(cancelled.error()));
}

TEST(Loopback, PkceAndState) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pkce = NewPKCE();
  auto state = NewState();
  ASSERT_TRUE(pkce && state);
  std::regex b64url("^[A-Za-z0-9_-]{43}$");
  EXPECT_TRUE(std::regex_match(pkce->first, b64url));
  EXPECT_TRUE(std::regex_match(pkce->second, b64url));
  EXPECT_TRUE(std::regex_match(*state, b64url));
  EXPECT_EQ(pkce->second, ChallengeOf(pkce->first));
  EXPECT_NE(*state, *NewState());
}

}  // namespace
}  // namespace tovami::oauthloopback
