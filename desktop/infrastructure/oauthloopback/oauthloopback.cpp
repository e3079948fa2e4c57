#include "desktop/infrastructure/oauthloopback/oauthloopback.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/support/base64.h"
#include "platform/key_protection.h"
#include "platform/loopback_socket.h"

namespace tovami::oauthloopback {

// Shared by the server object, its two threads and the request handlers. `mu` guards `queued` and
// the three flags; `expected_state` and `page` are set before serving starts and are then read
// without the lock.
struct Server::Shared {
  httplib::Server http;
  std::string expected_state;
  PageFunc page;

  std::mutex mu;
  std::condition_variable cv;
  // Redirects that arrive while this is full are dropped; once `Wait` has taken the callback,
  // another can be queued.
  std::optional<Callback> queued;
  bool serving_done = false;
  bool closing = false;
  bool context_done = false;
  std::thread serve_thread;
  std::thread watch_thread;
  struct Watch {
    support::Context::Registration reg;
  };
  std::unique_ptr<Watch> ctx_reg;

  // Closes once; later calls wait for nothing.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closing) return;
      closing = true;
    }
    // Also wakes the watch thread, which waits for `closing`; without this the destructor's join
    // would hang.
    cv.notify_all();
    http.stop();
    std::unique_lock<std::mutex> lock(mu);
    bool done = cv.wait_for(lock, std::chrono::seconds(2), [&] { return serving_done; });
    lock.unlock();
    // The serving task owns its share of the state, so a slow one may run on after this.
    if (serve_thread.joinable() && serve_thread.get_id() != std::this_thread::get_id()) {
      // A `std::thread` destroyed while still joinable ends the process, so it is either joined or
      // detached.
      if (done) serve_thread.join();
      else serve_thread.detach();
    }
  }
};

namespace {

// The sizes must agree first, because `CRYPTO_memcmp` reads the same number of bytes from both.
bool StateMatches(const std::string& expected, const std::string& got) {
  if (got.empty() || got.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

// Splits at the last colon, so "[::1]:80" gives "::1" and 80. Five digits at most keep `port` from
// overflowing: 99999 still fits and is then refused by the range check. On failure `host` and
// `port` may already have changed.
bool SplitAddress(const std::string& address, std::string& host, int& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = address.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

}  // namespace

Server::~Server() {
  // Closing comes first because it sets the flag that ends the watch thread. If that thread is
  // itself closing the server, the join waits for it to finish.
  Close();
  if (shared_->watch_thread.joinable()) {
    if (shared_->watch_thread.get_id() == std::this_thread::get_id()) shared_->watch_thread.detach();
    else shared_->watch_thread.join();
  }
}

void Server::Close() {
  if (shared_) shared_->Close();
}

support::Result<std::pair<std::unique_ptr<Server>, std::string>> Server::Start(const support::Context& ctx,
                                                                             const std::string& address,
                                                                             const std::string& path, PageFunc page,
                                                                             std::string expected_state,
                                                                             support::Clock& clock) {
  std::string host;
  int port = 0;
  if (!SplitAddress(address, host, port)) return support::Fail(support::NewError("listen tcp " + address + ": invalid address"));
  auto shared = std::make_shared<Shared>();
  shared->expected_state = std::move(expected_state);
  shared->page = std::move(page);
  int listen_fd = -1;
  // Without address reuse the fixed sign-in port stays unusable while the last redirect's
  // connection lingers in TIME_WAIT; port sharing stays off, so no other listener can join.
  shared->http.set_socket_options([&listen_fd](auto sock) {
    platform::ReuseAddress(sock);
    // Kept to ask the system, after binding, which address and port the listener really got.
    listen_fd = sock;
  });
  shared->http.set_read_timeout(5, 0);
  // One request per connection, so a browser that keeps its connection open does not hold a
  // worker.
  shared->http.set_keep_alive_max_count(1);

  // The handler is stored inside `Shared`, so a strong pointer in it would form a cycle and the
  // state would never be freed.
  std::weak_ptr<Shared> weak = shared;
  shared->http.Get(path, [weak](const httplib::Request& req, httplib::Response& res) {
    auto s = weak.lock();
    res.set_header("Cache-Control", "no-store");
    if (!s) return;
    Callback cb{req.get_param_value("state"), req.get_param_value("code"), req.get_param_value("error")};
    // A redirect with the wrong state gets an empty reply and leaves the queue alone, so it cannot
    // take the place of the real one. An empty expected state turns the check off.
    if (!s->expected_state.empty() && !StateMatches(s->expected_state, cb.State)) {
      res.status = 200;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->queued) s->queued = std::move(cb);
    }
    s->cv.notify_all();
    res.status = 200;
    if (!s->page) return;
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Runs without the lock and after the callback is queued, so `Wait` may return before the page
    // is built, and two redirects may call the function at once.
    res.set_content(s->page(), "text/html; charset=utf-8");
  });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
  shared->http.Post(path, not_allowed);
  shared->http.Put(path, not_allowed);
  shared->http.Patch(path, not_allowed);
  shared->http.Delete(path, not_allowed);
  shared->http.Options(path, not_allowed);

  int got_port = port == 0 ? shared->http.bind_to_any_port(host) : (shared->http.bind_to_port(host, port) ? port : -1);
  if (got_port < 0 || listen_fd < 0) return support::Fail(support::NewError("listen tcp " + address + ": cannot listen"));
  auto local = platform::LocalAddress(listen_fd);
  if (!local || local->host != "127.0.0.1" || local->port == 0) {
    shared->http.stop();
    return support::Fail(support::NewError(kNotLoopback));
  }
  // With port 0 the system has picked one, and the redirect URL must carry that number.
  got_port = local->port;

  shared->serve_thread = std::thread([shared] {
    shared->http.listen_after_bind();
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->serving_done = true;
    }
    shared->cv.notify_all();
  });
  std::unique_ptr<Server> server(new Server(shared));

  // Closes the server when the context ends; the callback itself only wakes this task.
  shared->ctx_reg.reset(new Shared::Watch{ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->context_done = true;
      }
      s->cv.notify_all();
    }
  })});
  // `Close` can block for up to 2 seconds, so it runs here and not in the context's callback.
  shared->watch_thread = std::thread([weak] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->context_done || s->closing; });
    bool close = s->context_done && !s->closing;
    // `Close` takes the same mutex, which is not recursive, so holding it here would deadlock.
    lock.unlock();
    if (close) s->Close();
  });

  // Ready when a connection to the listener succeeds.
  auto [ready, give_up] = support::WithTimeout(ctx, clock, std::chrono::seconds(2));
  support::Err last;
  for (;;) {
    if (ctx.Done()) {
      server->Close();
      return support::Fail(ctx.Error());
    }
    last = platform::ProbeConnect("127.0.0.1", got_port, std::chrono::milliseconds(50));
    if (!last) break;
    // A failed sleep while `ctx` still runs means the time is up, and the last probe's error is
    // returned. If `ctx` has ended, the loop goes round once more and returns the context's error
    // instead.
    if (!support::Sleep(ready, clock, std::chrono::milliseconds(5)) && !ctx.Done()) {
      server->Close();
      return support::Fail(last);
    }
  }
  std::string url = "http://127.0.0.1:" + std::to_string(got_port) + path;
  return std::make_pair(std::move(server), std::move(url));
}

support::Result<Callback> Server::Wait(const support::Context& ctx) {
  auto s = shared_;
  // The callback takes and drops the mutex before notifying, so the context cannot end unnoticed
  // between the waiter's check and its sleep.
  auto reg = ctx.OnDone([s] {
    { std::lock_guard<std::mutex> lock(s->mu); }
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->queued.has_value() || ctx.Done(); });
  // A queued callback wins even when the context has ended too. Closing the server does not end
  // this wait.
  if (s->queued) {
    Callback cb = std::move(*s->queued);
    s->queued.reset();
    return cb;
  }
  return support::Fail(ctx.Error());
}

std::string ChallengeOf(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return support::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

support::Result<std::pair<std::string, std::string>> NewPKCE() {
  auto r = platform::SecureRandom(32);
  if (!r) return support::Fail(r.error());
  // 256 bits at 6 bits a character round up to 43, the shortest verifier that PKCE allows.
  std::string verifier = support::Base64URLEncode(*r);
  return std::make_pair(verifier, ChallengeOf(verifier));
}

support::Result<std::string> NewState() {
  auto r = platform::SecureRandom(32);
  if (!r) return support::Fail(r.error());
  return support::Base64URLEncode(*r);
}

}  // namespace tovami::oauthloopback
