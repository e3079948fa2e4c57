/*
 * Drives the HTTP client against servers on the loopback interface and checks what a caller gets
 * back: status, headers, body, final address, and the type and text of an error. A test usually
 * registers its handlers, starts the server, builds a client with the options under test, sends,
 * and then reads the body that Send left open. Handlers that must stall wait on a flag which the
 * test sets once it has seen what it needs, so the client's own limit or cancel is what ends the
 * exchange. The redirect tests use a model hub with two hosts and a log of visits, which lets them
 * compare the client's answer with what each hop was really sent.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/support/sha256.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/model_hub.h"
#include "platform/testing/redirect_cases.h"
#include "testsupport/wait.h"

namespace tovami::platform {
namespace {

using namespace std::chrono_literals;
using support::Context;
using testing::LoopbackServer;
using testing::ModelHub;

// Reads on from wherever earlier reads stopped, up to 1 MiB (1 << 20), which is above the largest
// body here, 300000 bytes. A failed read is recorded without ending the test and gives "", so a
// caller that expects text fails its comparison too.
std::string ReadRest(HttpResponse& r) {
  auto body = ReadAll(*r.body, 1 << 20);
  EXPECT_TRUE(body.has_value()) << support::MessageOf(body ? nullptr : body.error());
  return body ? *body : "";
}

// The handlers send back what they received, so the reply shows what went over the wire. The two
// lookups spell the names in lower and upper case to hold HeaderValue to ignoring case.
TEST(HttpClient, PostsBodyAndHeadersAndReadsTheReply) {
  LoopbackServer srv;
  srv.Server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Seen-Custom", req.get_header_value("X-Custom"));
    res.set_content("got:" + req.body, "text/plain");
  });
  // Tells whether a Content-Type came with the request. The GET below passes no headers, so
  // "untyped" shows that the client adds none by itself.
  srv.Server().Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Content-Type") ? "typed" : "untyped", "text/plain");
  });
  srv.Start();
  HttpClient client;
  auto r = client.Send(Context::Background(),
                       {"POST", srv.Base() + "/echo", {{"Content-Type", "application/json"}, {"X-Custom", "a b"}}, "{\"x\":1}"});
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(HeaderValue(r->headers, "x-seen-type"), "application/json");
  EXPECT_EQ(HeaderValue(r->headers, "X-SEEN-CUSTOM"), "a b");
  EXPECT_EQ(ReadRest(*r), "got:{\"x\":1}");
  auto g = client.Send(Context::Background(), {"GET", srv.Base() + "/plain", {}, ""});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(ReadRest(*g), "untyped");
}

TEST(HttpClient, HandsOutBodyPiecesAsTheyArrive) {
  LoopbackServer srv;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  srv.Server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A chunked body has no length announced up front, so the client can't know that more follows
    // the first piece until it arrives.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      std::unique_lock lock(mu);
      // The predicate covers a release that comes before the wait begins. The 60 s cap lets the
      // handler end even if the test stops early and never releases it.
      cv.wait_for(lock, 60s, [&] { return release; });  // the test releases it
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.Start();
  HttpClient client;
  auto r = client.Send(Context::Background(), {"GET", srv.Base() + "/slow", {}, ""});
  ASSERT_TRUE(r.has_value());
  char buf[64];
  // Must return with the five bytes at hand instead of waiting to fill the 64-byte buffer: the
  // handler sends nothing more until `release` is set, which happens only after this read.
  auto n = r->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  // The second piece is only sent after the first was read here.
  EXPECT_EQ(std::string(buf, *n), "first");
  {
    // The flag changes under the mutex that the handler waits with. Without it the notify could
    // fall between the handler's check and its sleep and be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Exactly "second" shows that no byte of the first piece is repeated and none is lost between
  // the two reads.
  EXPECT_EQ(ReadRest(*r), "second");
}

TEST(HttpClient, IdleLimitEndsAStalledReadAsTimeout) {
  LoopbackServer srv;
  std::atomic<bool> stop{false};
  srv.Server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      // Stalls until the test is done, far past the client's limit even on a loaded machine.
      testsupport::Eventually([&] { return stop.load(); }, testsupport::kWaitBound, 10ms);
      // Returning false makes the server break off the body without its closing chunk, so this
      // response can't end as a complete one.
      return false;
    });
  });
  srv.Start();
  HttpClientOptions options;
  // Short enough to keep the test quick. The head and the first byte come at once, so Send
  // succeeds and the limit runs out later, inside ReadAll.
  options.idle_timeout = 300ms;
  HttpClient client(options);
  auto r = client.Send(Context::Background(), {"GET", srv.Base() + "/stall", {}, ""});
  ASSERT_TRUE(r.has_value());
  auto all = ReadAll(*r->body, 1 << 20);
  ASSERT_FALSE(all.has_value());
  // ReadAll hands on the error of the failing read, and FindIn picks the NetworkError out of it.
  // Its Timeout flag is what tells a stall from a broken connection.
  auto* net = support::FindIn<NetworkError>(all.error());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->Timeout());
  // Releases the handler, which would otherwise stay in its wait up to kWaitBound.
  stop = true;
}

TEST(HttpClient, CancellingTheContextEndsAWaitingRead) {
  LoopbackServer srv;
  std::atomic<bool> stop{false};
  srv.Server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      // Stalls until the test is done, far past the cancel even on a loaded machine.
      testsupport::Eventually([&] { return stop.load(); }, testsupport::kWaitBound, 10ms);
      return false;
    });
  });
  srv.Start();
  HttpClient client;
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  auto r = client.Send(ctx, {"GET", srv.Base() + "/hang", {}, ""});
  ASSERT_TRUE(r.has_value());
  // ReadAll blocks this thread, so the cancel has to come from another one. The 100 ms give the
  // read time to start waiting, and the idle limit keeps its default of 600 s, so it doesn't end
  // the read first.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto all = ReadAll(*r->body, 1 << 20);
  // Joined before the first assertion on the result: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(all.has_value());
  // A cancel has to be recognisable as such by the caller, apart from the timeouts of the tests
  // around it.
  EXPECT_TRUE(support::IsCancelled(all.error()));
  stop = true;
}

TEST(HttpClient, ReusesPooledConnectionsUntilIdleOnesAreClosed) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<int> ports;
  srv.Server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The client's source port identifies its TCP connection: two requests from the same port came
    // over the same one.
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    // Rounds 0 and 1 should share a connection. Before round 2 the pool is emptied, so that round
    // has to open a new one.
    if (i == 2) client.CloseIdleConnections();
    auto r = client.Send(Context::Background(), {"GET", srv.Base() + "/p", {}, ""});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReadRest(*r), "ok");
    // A connection goes back to the pool only when its body was read whole and the exchange is
    // closed, so both steps come before the next round.
    r->body->Close();
  }
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

TEST(HttpClient, RefusedConnectionIsANetworkFailureAndProxyHookIsAsked) {
  LoopbackServer srv;
  srv.Server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.Start();
  int port = srv.Port();
  // Starting and stopping a server yields a port on which nothing listens any more. The number is
  // taken before the stop and serves twice: as the refused target and as the dead proxy.
  srv.Stop();
  HttpClient direct;
  auto r = direct.Send(Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, ""});
  ASSERT_FALSE(r.has_value());
  auto* net = support::FindIn<NetworkError>(r.error());
  ASSERT_NE(net, nullptr);
  // A refusal is answered at once, so it must not be reported as a limit that ran out.
  EXPECT_FALSE(net->Timeout());

  LoopbackServer live;
  live.Server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  live.Start();
  std::vector<std::string> asked;
  HttpClientOptions options;
  // Notes each address it is asked about and names the dead port as proxy. The target server
  // itself is up, so a failed Send shows that the client went to the proxy and did not fall back
  // to a direct connection.
  options.proxy = [&](const std::string& url) {
    asked.push_back(url);
    return "http://127.0.0.1:" + std::to_string(port);  // nothing listens there
  };
  HttpClient proxied(options);
  auto p = proxied.Send(Context::Background(), {"GET", live.Base() + "/x", {}, ""});
  EXPECT_FALSE(p.has_value());
  // One Send opens one connection, so the hook is asked once, with the full request address
  // including the path.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], live.Base() + "/x");
}

TEST(HttpClient, SpeaksTlsToAServerSignedByATrustedCA) {
  testing::TestCA ca;
  LoopbackServer srv(ca.CertFile(), ca.KeyFile());
  srv.Server().Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  srv.Start();
  HttpClientOptions options;
  // Adds the test's authority to the trusted ones. Without it the server's certificate leads to no
  // known authority, which is the case the second client checks.
  options.ca_file = ca.CaFile();
  HttpClient trusting(options);
  auto r = trusting.Send(Context::Background(), {"GET", srv.Base() + "/s", {}, ""});
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  EXPECT_EQ(ReadRest(*r), "secure");
  HttpClient untrusting;
  auto u = untrusting.Send(Context::Background(), {"GET", srv.Base() + "/s", {}, ""});
  ASSERT_FALSE(u.has_value());
  // A rejected certificate leaves no usable response, so it surfaces as a NetworkError and not as
  // an HTTP status.
  EXPECT_NE(support::FindIn<NetworkError>(u.error()), nullptr);
}

TEST(HttpClient, HeaderLimitEndsTheWaitForTheResponseHead) {
  LoopbackServer srv;
  std::atomic<bool> stop{false};
  srv.Server().Get("/think", [&](const httplib::Request&, httplib::Response& res) {
    // The response is only sent once the handler returns, so the client sees no header until then.
    // At most 5000 waits of 10 ms, 50 s in all, and `stop` ends them early.
    for (int i = 0; i < 5000 && !stop; ++i) std::this_thread::sleep_for(10ms);  // until the client gave up
    res.set_content("late", "text/plain");
  });
  srv.Start();
  HttpClientOptions options;
  options.header_timeout = 300ms;
  HttpClient client(options);
  auto r = client.Send(Context::Background(), {"GET", srv.Base() + "/think", {}, ""});
  // Set before the first assertion, so the handler is released even when a check below fails.
  stop = true;
  ASSERT_FALSE(r.has_value());
  auto* net = support::FindIn<NetworkError>(r.error());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->Timeout());
  // Connect, handshake and idle limits set Timeout as well; only the text shows that the header
  // limit was the one that ended the wait.
  EXPECT_NE(support::MessageOf(r.error()).find("no response headers arrived within 300 ms"), std::string::npos)
      << support::MessageOf(r.error());
}

// A TCP listener that takes the client's first TLS bytes and never answers them.
class SilentTlsPeer {
 public:
  // Binds with port 0, so the kernel picks a free port, and getsockname then reads which one.
  // Nothing is accepted here: the kernel completes the TCP connect from the listen queue by
  // itself, so the client gets past its connect and then waits in the TLS handshake.
  SilentTlsPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentTlsPeer() { close(fd_); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // The bytes the next client sent first (its ClientHello), read once the client gave up.
  std::string TakeHello() {
    // The connection still sits in the listen queue with its received bytes, even after the client
    // has left. The call blocks when no client ever connected, so it belongs after a Send.
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string hello;
    char buf[4096];
    // Reading ends at 0, once the client has closed, or at -1, when nothing more is queued.
    // MSG_DONTWAIT keeps the loop from blocking on a connection that is still open.
    ssize_t n = 0;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) hello.append(buf, static_cast<size_t>(n));
    close(peer);
    return hello;
  }

 private:
  // Owned by this object from the constructor until the destructor closes it.
  int fd_ = -1;
  // In host byte order, ready to be printed into the address.
  int port_ = 0;
};

TEST(HttpClient, TlsHandshakeHasItsOwnLimitAndHttp2IsOfferedUnlessTurnedOff) {
  for (const bool http2 : {true, false}) {
    SilentTlsPeer peer;
    HttpClientOptions options;
    // Far above the 300 ms of the handshake, so a failure after 300 ms can only come from the
    // handshake limit.
    options.connect_timeout = 10s;
    options.tls_timeout = 300ms;
    options.http2 = http2;
    HttpClient client(options);
    auto r = client.Send(Context::Background(), {"GET", peer.Url(), {}, ""});
    ASSERT_FALSE(r.has_value());
    auto* net = support::FindIn<NetworkError>(r.error());
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->Timeout());
    EXPECT_NE(support::MessageOf(r.error()).find("the TLS handshake did not end within 300 ms"), std::string::npos)
        << support::MessageOf(r.error());
    // ALPN names in the ClientHello, each after its length byte.
    const std::string hello = peer.TakeHello();
    // HTTP/1.1 is offered in both rounds, as the fallback for a server that doesn't take HTTP/2.
    EXPECT_NE(hello.find("\x08http/1.1"), std::string::npos);
    // The name must be present exactly when the option is on. Searching with the length byte (2,
    // then "h2") makes a chance match in the random parts of the hello less likely.
    EXPECT_EQ(hello.find("\x02h2") != std::string::npos, http2);
  }
}

TEST(HttpClient, ReadAllRefusesABodyOverItsLimit) {
  LoopbackServer srv;
  srv.Server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  srv.Start();
  HttpClient client;
  auto r = client.Send(Context::Background(), {"GET", srv.Base() + "/big", {}, ""});
  ASSERT_TRUE(r.has_value());
  // The limit belongs to ReadAll and not to the exchange: Send succeeds, and the 5000-byte body
  // fails only once it passes 4096. The message has to name that number.
  auto all = ReadAll(*r->body, 4096);
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(support::MessageOf(all.error()).find("4096"), std::string::npos);
}


// Defaults apart from following, so `max_redirects` stays at 10; the chain test below counts on
// that.
HttpClientOptions Following() {
  HttpClientOptions options;
  options.follow_redirects = true;
  return options;
}

// The hub's two ways: a small file by a 307 to a relative address on the hub, a large one by a
// 302 to its CDN on another host. The caller sees the last answer; the range goes along, the
// token only to the hub.
TEST(HttpClientRedirects, FollowsTheHubToItsCacheAndItsCdnWithTheRangeAndTheTokenAtTheHubAlone) {
  ModelHub hub;
  const std::string config = "{\"model_type\":\"qwen3_asr\"}\n";
  const std::string weights(300000, 'w');
  hub.Put("org/model", std::string(40, 'a'), "config.json", config);
  hub.Put("org/model", std::string(40, 'a'), "model.safetensors", weights);
  HttpClient client(Following());
  const std::string base = hub.Base() + "/org/model/resolve/" + std::string(40, 'a') + "/";
  auto small = client.Send(Context::Background(), {"GET", base + "config.json", {{"Authorization", "Bearer hf_x"}}, ""});
  ASSERT_TRUE(small.has_value()) << support::MessageOf(small.error());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(ReadRest(*small), config);
  // The Location was relative, so the client had to resolve it against the hub, and `url` must
  // give the address where the redirects ended, not the one asked for.
  EXPECT_NE(small->url.find("/api/resolve-cache/models/org/model/"), std::string::npos) << small->url;
  auto big = client.Send(Context::Background(), {"GET", base + "model.safetensors",
                                                 {{"Range", "bytes=1000-"}, {"Authorization", "Bearer hf_x"}}, ""});
  ASSERT_TRUE(big.has_value()) << support::MessageOf(big.error());
  EXPECT_EQ(big->status, 206);
  // Positions count from 0: of 300000 bytes the last is 299999, and starting at 1000 leaves 299000
  // to read.
  EXPECT_EQ(HeaderValue(big->headers, "Content-Range"), "bytes 1000-299999/300000");
  // The hub sets this header on its 302, as the request without following shows further down.
  // Finding it here would mean that headers of a hop leaked into the final response.
  EXPECT_EQ(HeaderValue(big->headers, "X-Linked-Size"), "") << "the headers are the last answer's";
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(big->url.rfind(hub.CdnBase(), 0), 0u) << big->url;
  EXPECT_EQ(ReadRest(*big), weights.substr(1000));
  // Three requests reached the hub: config.json, its cached copy after the 307, and
  // model.safetensors. All stay on one origin, so each carries the token.
  EXPECT_EQ(hub.Authorizations(ModelHub::Host::kHub), (std::vector<std::string>{"Bearer hf_x", "Bearer hf_x", "Bearer hf_x"}));
  // One request reached the CDN, with no token: another host is another origin.
  EXPECT_EQ(hub.Authorizations(ModelHub::Host::kCdn), std::vector<std::string>{""});
  EXPECT_EQ(hub.Ranges("model.safetensors"), std::vector<std::string>{"bytes=1000-"});
  // Without following, a redirect is the answer.
  HttpClient plain;
  auto head = plain.Send(Context::Background(), {"GET", base + "model.safetensors", {}, ""});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 302);
  support::Sha256 sha;
  sha.Update(weights);
  // The tag is the SHA-256 of the whole file in hex, and the quotes are part of the header's
  // value.
  EXPECT_EQ(HeaderValue(head->headers, "X-Linked-Etag"), "\"" + sha.HexDigest() + "\"");
  EXPECT_EQ(HeaderValue(head->headers, "X-Linked-Size"), "300000");
}

// Every redirect status, absolute or relative; and what is refused, said as such: a loop, a
// scheme other than HTTP(S), too many hops. A token dropped at another host stays dropped when
// the redirects come back.
TEST(HttpClientRedirects, FollowsEachKindAndRefusesLoopsOtherSchemesAndEndlessChains) {
  ModelHub hub;
  hub.Put("org/model", std::string(40, 'a'), "tokenizer.json", "{}");
  const std::string file = "/org/model/resolve/" + std::string(40, 'a') + "/tokenizer.json";
  using H = ModelHub::Host;
  for (int status : {301, 302, 303, 307, 308}) hub.Redirect(H::kHub, "/s" + std::to_string(status), status, file);
  // Goes from the hub to the CDN and back to a file on the hub, which redirects once more to its
  // cache, so the path leaves the first origin and returns to it.
  hub.Redirect(H::kHub, "/to-cdn", 302, hub.CdnBase() + "/back");
  hub.Redirect(H::kCdn, "/back", 307, hub.Base() + file);
  // The loop runs over both hosts, so the visited addresses must be remembered for the whole
  // request and not per host.
  hub.Redirect(H::kHub, "/loop-a", 302, hub.CdnBase() + "/loop-b");
  hub.Redirect(H::kCdn, "/loop-b", 302, hub.Base() + "/loop-a");
  hub.Redirect(H::kHub, "/ftp", 302, "ftp://127.0.0.1/model.safetensors");
  hub.Redirect(H::kHub, "/file", 302, "file:///etc/passwd");
  // Twelve redirects in a row, /chain0 to /chain12. With a limit of 10 the client gets as far as
  // /chain10, whose redirect would be the eleventh.
  for (int i = 0; i < 12; ++i) hub.Redirect(H::kHub, "/chain" + std::to_string(i), 302, "/chain" + std::to_string(i + 1));
  HttpClient client(Following());
  // Sends the token with every request, so the log shows at which hop it was dropped.
  auto get = [&](const std::string& path) {
    return client.Send(Context::Background(), {"GET", hub.Base() + path, {{"Authorization", "Bearer hf_x"}}, ""});
  };
  for (int status : {301, 302, 303, 307, 308}) {
    auto r = get("/s" + std::to_string(status));
    ASSERT_TRUE(r.has_value()) << status << support::MessageOf(r.error());
    EXPECT_EQ(r->status, 200) << status;
    EXPECT_EQ(ReadRest(*r), "{}") << status;
  }
  // The hub's log also holds the visits of the loop above; counting them first lets the check
  // below look at the new ones alone.
  const std::size_t before = hub.Visits().size();
  auto back = get("/to-cdn");
  ASSERT_TRUE(back.has_value()) << support::MessageOf(back.error());
  EXPECT_EQ(ReadRest(*back), "{}");
  std::vector<std::string> seen;
  const auto visits = hub.Visits();
  for (std::size_t i = before; i < visits.size(); ++i) seen.push_back(visits[i].authorization);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer hf_x", "", "", ""})) << "hub, CDN, back at the hub, its cache";

  // An address to ask for and a piece of the message its refusal must contain.
  struct Refusal {
    std::string path, says;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"/loop-a", "go round in a loop (back to " + hub.Base() + "/loop-a)"},
           {"/ftp", "redirected to a ftp: address, which is not followed: only HTTP and HTTPS are"},
           {"/file", "redirected to a file: address"},
           {"/chain0", "more than 10 redirects from " + hub.Base() + "/chain0"},
       }) {
    auto r = get(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    // Refusals have their own type, so a caller can tell them from a failed exchange, which is a
    // NetworkError.
    ASSERT_NE(support::FindIn<RedirectError>(r.error()), nullptr) << c.path;
    EXPECT_NE(support::MessageOf(r.error()).find(c.says), std::string::npos) << support::MessageOf(r.error());
  }
}

// The redirect table `speech pull` is held to as well (HubPull.FollowsTheRedirectTable).
TEST(HttpClientRedirects, FollowsTheRedirectTable) {
  using testing::RedirectCase;
  const std::string revision(40, 'c');
  const std::string bytes = "{\"model_type\":\"qwen3_asr\",\"hidden\":64}\n";
  for (const RedirectCase& c : testing::RedirectCases()) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, so its log holds no visits of an earlier one.
    ModelHub hub;
    hub.Put("org/model", revision, "config.json", bytes);
    const testing::RedirectChain chain(hub, c, "org/model", revision, "config.json");
    chain.Install();
    HttpClient client(Following());
    HttpRequest request{"GET", hub.Base() + chain.Start(), {{"Authorization", "Bearer hf_table"}}, ""};
    if (c.range) request.headers.emplace_back("Range", "bytes=" + std::to_string(testing::kRangeFrom) + "-");
    auto r = client.Send(Context::Background(), request);
    // Taken before the outcome is judged, so tokens and ranges are checked for refused chains as
    // well as for followed ones.
    const auto seen = chain.Of(hub.Visits());
    EXPECT_EQ(testing::RedirectChain::Tokens(seen), c.token_at);
    for (const ModelHub::Visit& v : seen) {
      // The range must go along to every hop of the chain, and where the case asks for none, no
      // hop may see one.
      EXPECT_EQ(v.range, c.range ? "bytes=" + std::to_string(testing::kRangeFrom) + "-" : "") << v.path;
    }
    if (c.refusal == RedirectCase::Refusal::kNone) {
      ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
      EXPECT_EQ(r->status, c.final_status);
      // With a range the body is the tail from kRangeFrom on; without one it is the whole file.
      EXPECT_EQ(ReadRest(*r), c.range ? bytes.substr(testing::kRangeFrom) : bytes);
      // What follows the branch is for refused cases only.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(support::FindIn<RedirectError>(r.error()), nullptr);
    for (const std::string& words : chain.Says()) {
      EXPECT_NE(support::MessageOf(r.error()).find(words), std::string::npos) << support::MessageOf(r.error());
    }
  }
}

// A redirect out of TLS is refused before the address in the clear is asked, to the hub or to
// its CDN; HTTPS to HTTPS and HTTP to HTTPS go on.
TEST(HttpClientRedirects, AnAddressReachedOverTlsIsNeverLeftForOneInTheClear) {
  ModelHub hub;
  const std::string file = "/org/model/resolve/" + std::string(40, 'a') + "/tokenizer.json";
  hub.Put("org/model", std::string(40, 'a'), "tokenizer.json", "{}");
  testing::TestCA ca;
  LoopbackServer secure(ca.CertFile(), ca.KeyFile());
  std::string secure_base;
  // The last part of the path picks the target: "hub" and "cdn" lead to plain HTTP, while "self"
  // is a relative address and so stays on HTTPS.
  secure.Server().Get(R"(/to/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string where = req.matches[1];
    if (where == "hub") res.set_redirect(hub.Base() + file, 302);
    if (where == "cdn") res.set_redirect(hub.CdnBase() + "/anything", 307);
    if (where == "self") res.set_redirect("/bytes", 308);
  });
  secure.Server().Get("/bytes", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  secure.Start();
  secure_base = secure.Base();
  // The opposite direction, from HTTP up to HTTPS, which must be followed.
  hub.Redirect(ModelHub::Host::kHub, "/up", 302, secure_base + "/bytes");
  HttpClientOptions options = Following();
  // Without the test's authority every request to the secure server would fail in the handshake,
  // before any redirect could be judged.
  options.ca_file = ca.CaFile();
  HttpClient client(options);
  struct Case {
    std::string url;
    bool followed;
  };
  for (const Case& c : std::vector<Case>{
           {secure_base + "/to/hub", false},
           {secure_base + "/to/cdn", false},
           {secure_base + "/to/self", true},
           {hub.Base() + "/up", true},
       }) {
    SCOPED_TRACE(c.url);
    const std::size_t before = hub.Visits().size();
    auto r = client.Send(Context::Background(), {"GET", c.url, {}, ""});
    if (c.followed) {
      ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(ReadRest(*r), "{}");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(support::FindIn<RedirectError>(r.error()), nullptr) << support::MessageOf(r.error());
    EXPECT_NE(support::MessageOf(r.error()).find("redirected from HTTPS to HTTP"), std::string::npos)
        << support::MessageOf(r.error());
    // An unchanged count shows that the refusal came before a request went out, not after the
    // plain address had answered.
    EXPECT_EQ(hub.Visits().size(), before) << "nothing is asked in the clear";
  }
}

// The relative Location carries a query, which has to survive the change of method while the body
// and its Content-Type are dropped.
TEST(HttpClientRedirects, ASeeOtherAfterAPostGoesOnAsAGetWithoutTheBody) {
  LoopbackServer srv;
  std::string seen;
  srv.Server().Post("/form", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/done?x=1");
  });
  srv.Server().Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
    // Packs method, query value, body and Content-Type into one string, so a single comparison
    // covers all four. In the expected "GET 1 [] " the empty brackets are the missing body and the
    // trailing space the missing type.
    seen = req.method + " " + req.get_param_value("x") + " [" + req.body + "] " + req.get_header_value("Content-Type");
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  HttpClient client(Following());
  auto r = client.Send(Context::Background(), {"POST", srv.Base() + "/form", {{"Content-Type", "text/plain"}}, "secret"});
  ASSERT_TRUE(r.has_value()) << support::MessageOf(r.error());
  EXPECT_EQ(ReadRest(*r), "ok");
  EXPECT_EQ(seen, "GET 1 [] ");
}

TEST(HttpClient, ShownAddressesKeepNoQueryNorCredentials) {
  EXPECT_EQ(ShownAddress("https://user:pw@cdn.example/repos/aa/bb/cc?Expires=1&Signature=zz#f"), "https://cdn.example/repos/aa/bb/cc");
  // Text that can't be parsed gives a fixed phrase instead of being repeated, since there is no
  // telling which part of it would be a credential.
  EXPECT_EQ(ShownAddress("not a url"), "an address that is not a URL");
}

}  // namespace
}  // namespace tovami::platform
