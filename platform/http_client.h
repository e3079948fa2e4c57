// One HTTP client for every outgoing request of the program, over libcurl: pooled
// connections, connect and TLS limits, an idle limit on every read and write, a proxy chosen
// per connection, bodies handed out as they arrive, and cancellation by context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::platform {

using support::Duration;
using support::Err;
using support::Result;

// Header lines in the order they were sent or received; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or "" when absent.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

// An address as messages and logs may show it: scheme, host, port and path, without the user
// information, the query (a signed address's signature) or the fragment.
std::string ShownAddress(const std::string& url);

// A failure of the network exchange itself (no usable response). `Timeout` tells a connect,
// handshake or idle limit that ran out from any other failure.
class NetworkError : public support::ErrorBase {
 public:
  NetworkError(std::string message, bool timeout) : message_(std::move(message)), timeout_(timeout) {}
  std::string Message() const override { return message_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string message_;
  bool timeout_;
};

struct HttpClientOptions {
  // Limit of the TCP connect (through a proxy: of reaching the proxy).
  Duration connect_timeout = std::chrono::seconds(10);
  // Limit of the TLS handshake once connected.
  Duration tls_timeout = std::chrono::seconds(10);
  // Limit from the request sent to its response headers; zero for none (a server may think
  // long before it answers).
  Duration header_timeout = Duration::zero();
  // Offer HTTP/2 over TLS (taken when the server picks it); off: HTTP/1.1 only.
  bool http2 = true;
  // A read or a write that moves no byte for this long fails.
  Duration idle_timeout = std::chrono::seconds(600);
  Duration keep_alive = std::chrono::seconds(30);
  // Chooses the proxy of each new connection from the request address: "" for a direct
  // connection. Without a hook the proxy environment variables decide.
  std::function<std::string(const std::string& url)> proxy;
  // Redirects (301, 302, 303, 307, 308) are followed, up to `max_redirects` hops, to HTTP(S)
  // addresses never visited before in the same request (never from HTTPS down to HTTP), with the request's headers (a range
  // included); but `Authorization` is dropped at the first hop to another origin (scheme, host
  // and port) and never sent again in that request. 303, and 301 or 302 after a POST, go on as
  // a GET without the body. Off: a redirect is the response.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Extra certificate authorities (PEM file) trusted beside the system's.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

// A redirect that is not followed: to a scheme other than HTTP(S), from HTTPS to HTTP, to no
// address, back to an address already visited, or past the limit of hops.
class RedirectError : public support::ErrorBase {
 public:
  explicit RedirectError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The body of a response, read as it arrives. Reads block on the caller's thread.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the body.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Ends the exchange; the connection goes back to the pool when the body was read whole.
  virtual void Close() = 0;
};

struct HttpResponse {
  // The address that gave this response: the request's, or where its redirects ended.
  std::string url;
  int status = 0;
  HttpHeaders headers;
  std::unique_ptr<HttpBody> body;
};

// Reads the rest of `body`; more than `limit` bytes fails with a plain failure naming the limit.
Result<std::string> ReadAll(HttpBody& body, std::size_t limit);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the head of the final response has arrived (after the
  // redirects, when they are followed); the body stays open. The context bounds the whole
  // exchange, body reads included.
  Result<HttpResponse> Send(const support::Context& ctx, const HttpRequest& request);

  // Closes the pooled connections that no request uses.
  void CloseIdleConnections();

  const HttpClientOptions& Options() const { return options_; }

  struct Pool;

 private:
  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;
  std::mutex pool_mu_;
};

}  // namespace tovami::platform
