/*
 * Sends HTTP requests through libcurl and returns responses whose bodies are still arriving. Send
 * builds one Exchange per hop and pumps it until the head is in; later Read calls pump the same
 * Exchange for body bytes, so a transfer advances only while its caller is inside one of these
 * calls. The libcurl callbacks record headers, data and activity times in the Exchange, and Pump
 * looks at them between rounds to decide whether to return, wait or time out. Each Exchange holds
 * the Pool of connections by shared pointer, so a body may outlive its client.
 */
#include "platform/http_client.h"

#include <cstdlib>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "core/support/text.h"
#include "platform/redirect_hops.h"
#include "platform/url.h"

namespace tovami::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Runs once per process however many clients are made: the global set-up has to precede other
// libcurl use, and not every libcurl build lets threads run it at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters alone and ignores the locale, which is what header names need; other bytes
// must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The first match wins. A missing header and an empty one both give "".
std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Makes an address fit for error messages by dropping user name, password, query and fragment, any
// of which may carry a secret.
std::string ShownAddress(const std::string& url) {
  auto parsed = Url::Parse(url, {.AnyScheme = true, .PathAsIs = true});
  if (!parsed) return "an address that is not a URL";
  for (UrlPart part : {UrlPart::kUser, UrlPart::kPassword, UrlPart::kQuery, UrlPart::kFragment}) parsed->Set(part, std::nullopt);
  return parsed->Text();
}

// Connections shared by every request of one client; freed once no request uses them.
struct HttpClient::Pool {
  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    // The pool's own address is handed to libcurl, so a Pool must stay where it was built; the
    // client creates it in place behind a shared pointer.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Resetting a handle does not detach it from its share, and libcurl refuses to free a share
    // still in use, so the idle handles go first.
    for (auto& [multi, easy] : idle) {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }
    curl_share_cleanup(share);
  }
  // Handles of finished requests, kept so the next request skips setting them up again.
  std::pair<CURLM*, CURL*> Take() {
    std::lock_guard lock(idle_mu);
    if (idle.empty()) return {curl_multi_init(), curl_easy_init()};
    auto h = idle.back();
    idle.pop_back();
    return h;
  }
  void Give(CURLM* multi, CURL* easy) {
    // The options still point into the Exchange that is ending, so they are cleared before another
    // thread can take the handle.
    curl_easy_reset(easy);
    std::lock_guard lock(idle_mu);
    // Up to 16 idle pairs are kept; one given back beyond that is freed, which bounds what a burst
    // of requests leaves behind.
    if (idle.size() < 16) {
      idle.emplace_back(multi, easy);
      return;
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of shared data maps to a mutex by its number modulo 16. The access mode is
    // ignored, so readers exclude one another as well.
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 16;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
  std::mutex idle_mu;
  std::vector<std::pair<CURLM*, CURL*>> idle;
};

namespace {

// One request from send to close, driven on the caller's thread.
class Exchange : public HttpBody {
 public:
  Exchange(std::shared_ptr<HttpClient::Pool> pool, const HttpClientOptions& options,
           const support::Context& ctx, const HttpRequest& request)
      : pool_(std::move(pool)), options_(options), ctx_(ctx), request_body_(request.body) {
    // The pair is on loan until Close gives it back, and no other Exchange uses it meanwhile.
    std::tie(multi_, easy_) = pool_->Take();
    // libcurl fills this buffer on an error; an empty first byte tells Failure to use the general
    // text instead.
    errbuf_[0] = 0;
    curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    // libcurl limits connect and handshake together; Pump holds each to its own limit.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max(1L, Millis(options.connect_timeout) + Millis(options.tls_timeout)));
    // With http2 on, version 2 is offered over TLS alone; plain HTTP stays at 1.1.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     options.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    // libcurl wants whole seconds here: 15000 ms gives 15, while 500 ms would give 0 and is raised
    // to 1.
    long keep = std::max(1L, Millis(options.keep_alive) / 1000);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, keep);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, keep);
    // Send follows redirects itself, so that it sees each hop's head and decides which headers
    // go on; libcurl would hand over the heads of all hops as one.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Only the web's schemes.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options.ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.proxy) {
      proxy_ = options.proxy(request.url);
      // An empty string from the callback turns proxies off altogether, even where the environment
      // names one.
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());
    } else {
      // The proxy variables decide, but loopback is never reached through a proxy; the user's
      // own exclusions still hold.
      no_proxy_ = "localhost,127.0.0.0/8,::1";
      // Setting the option replaces the environment's list, so the user's entries are appended to
      // the loopback ones. The first variable that is not empty counts, the lower-case name before
      // the other.
      for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
          no_proxy_ += std::string(",") + v;
          break;
        }
      }
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());
    }
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      // The POST option supplies the sending of a body and the custom name replaces just the verb,
      // so a PUT goes out as PUT with its body.
      if (request.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // libcurl keeps this pointer without copying the bytes, so it must refer to the Exchange's
      // own copy, which lives until the transfer is closed.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    }
    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      if (EqualFold(name, "Content-Type")) has_type = true;
      // A trailing semicolon is libcurl's way to send a header with an empty value; "Name:" would
      // remove the header instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // curl would otherwise add headers of its own the caller did not ask for.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    // Without this a POST with no declared type would claim to be a URL-encoded form.
    if (!has_type && request.method != "GET") header_list_ = curl_slist_append(header_list_, "Content-Type:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Progress reporting is off by default, and OnProgress would not be called without this.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Exchange::OnConnected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_multi_add_handle(multi_, easy_);
    // Cancelling the context from another thread wakes a Pump asleep in its poll. The callback
    // holds the bare multi handle, so Close must drop this registration before giving the handle
    // away.
    wake_.reset(new support::Context::Registration(ctx_.OnDone([m = multi_] { curl_multi_wakeup(m); })));
  }

  ~Exchange() override { Close(); }

  Err StartAndWaitHead() {
    Err err = Pump([this] { return head_done_; });
    if (err) return err;
    // Pump also returns without error when the transfer has ended. Ending before a head means it
    // failed, because a success marks the head as done.
    if (!head_done_) return Failure();
    return nullptr;
  }

  int Status() const { return status_; }
  HttpHeaders TakeHeaders() { return std::move(headers_); }

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (closed_) return support::Fail(support::NewError("read of a closed response body"));
    if (size == 0) return std::size_t{0};
    // The idle clock restarts here, so time the caller spent between two reads does not count as a
    // stalled connection.
    last_activity_ = Clock::now();
    if (offset_ == data_.size()) {
      data_.clear();
      offset_ = 0;
      Err err = Pump([this] { return !data_.empty(); });
      if (err) return support::Fail(err);
      // Nothing buffered after Pump means the transfer is over: an error if it failed, otherwise 0
      // for the end. Bytes that came before a failure are handed out first.
      if (data_.empty()) {
        if (result_ != CURLE_OK) return support::Fail(Failure());
        return std::size_t{0};
      }
    }
    // With 10 bytes buffered and room for 4, successive reads return 4, 4 and 2; the next one
    // pumps again.
    std::size_t n = std::min(size, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The order matters: first no wake-up may reach the handle any more, then the easy handle
    // leaves the multi, then both return to the pool. The header list is freed last because
    // libcurl uses it without copying until Give resets the handle.
    wake_.reset();
    curl_multi_remove_handle(multi_, easy_);
    pool_->Give(multi_, easy_);
    curl_slist_free_all(header_list_);
  }

 private:
  // Drives the transfer until ready() holds or the transfer ends, and returns null in both cases,
  // so callers must check which it was. An error means cancellation, a failed multi call or an
  // expired limit.
  template <typename Ready>
  Err Pump(Ready ready) {
    while (!ready() && !finished_) {
      if (ctx_.Done()) return ctx_.Error();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return support::Make<NetworkError>(curl_multi_strerror(mc), false);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
          // A transfer that ended well counts as having its head, so StartAndWaitHead does not
          // take it for a failure.
          if (result_ == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
            status_ = static_cast<int>(code);
            head_done_ = true;
          }
        }
      }
      // The callbacks ran inside the perform call and may have met the condition; sleeping now
      // would delay data already here.
      if (ready() || finished_) break;
      if (ctx_.Done()) return ctx_.Error();
      auto now = Clock::now();
      // Until the connection is up the idle clock is held at now, leaving the connect and TLS
      // limits alone in charge.
      if (!connected_) last_activity_ = now;
      auto idle_left = options_.idle_timeout - (now - last_activity_);
      if (idle_left <= Duration::zero()) {
        return support::Make<NetworkError>("no data moved within the idle limit", true);
      }
      Duration phase_left = PhaseLeft(now);
      if (phase_left <= Duration::zero()) return support::Make<NetworkError>(PhaseTimeout(), true);
      // The added millisecond makes up for truncation: 0.4 ms left would become a wait of 0 and
      // spin, and 250 ms becomes 251. The cap has the limits checked again at least once a second.
      int wait = static_cast<int>(std::clamp<long>(Millis(std::min(idle_left, phase_left)) + 1, 1, 1000));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    return nullptr;
  }

  // Time left in the connect, TLS or header phase the exchange is in.
  Duration PhaseLeft(Clock::time_point now) {
    // Stands for no phase limit; the idle limit still applies.
    constexpr Duration kNone = std::chrono::hours(24);
    if (connected_) {
      if (head_done_ || options_.header_timeout <= Duration::zero()) return kNone;
      return options_.header_timeout - (now - connected_at_);
    }
    if (!TcpConnected()) return options_.connect_timeout - (now - started_);
    // The TLS clock starts when Pump first notices the finished TCP connect. The connect clock
    // before it runs from the building of the Exchange and so includes the name lookup.
    if (tcp_at_ == Clock::time_point{}) tcp_at_ = now;
    return options_.tls_timeout - (now - tcp_at_);
  }

  // libcurl records the connection's local port once the TCP connect has completed; its
  // connect time is filled only after the TLS handshake.
  bool TcpConnected() const {
    long port = 0;
    curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &port);
    return port != 0;
  }

  // Tests the phases in the same order as PhaseLeft, so the message names the limit that ran out.
  std::string PhaseTimeout() const {
    if (connected_) return "no response headers arrived within " + std::to_string(Millis(options_.header_timeout)) + " ms";
    if (!TcpConnected()) return "could not connect within " + std::to_string(Millis(options_.connect_timeout)) + " ms";
    return "the TLS handshake did not end within " + std::to_string(Millis(options_.tls_timeout)) + " ms";
  }

  Err Failure() const {
    std::string text = errbuf_[0] != 0 ? std::string(errbuf_) : curl_easy_strerror(result_);
    return support::Make<NetworkError>(text, result_ == CURLE_OPERATION_TIMEDOUT);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * n);
    self->last_activity_ = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new head, so headers of an interim reply before it are dropped. From
    // "HTTP/1.1 200 OK" the three characters after the first space give 200.
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      auto sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      // A blank line ends a head, but 1xx replies are interim: after a 103 the wait goes on until
      // the final status.
      if (self->status_ >= 200) self->head_done_ = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = support::TrimSpace(line.substr(colon + 1));
        self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    self->last_activity_ = Clock::now();
    self->head_done_ = true;
    // Pump stops once bytes are here, so the buffer gathers what one perform call delivers rather
    // than the whole body. Returning any count but the full one would make libcurl abort.
    self->data_.append(data, size * n);
    return size * n;
  }

  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Exchange*>(self_ptr);
    // libcurl calls this regularly even when nothing moves, so just a changed count is activity.
    // It is also what keeps a long upload from looking idle.
    if (dlnow != self->seen_down_ || ulnow != self->seen_up_) {
      self->seen_down_ = dlnow;
      self->seen_up_ = ulnow;
      self->last_activity_ = Clock::now();
    }
    return 0;
  }

  // Called once the connection, with TLS if used, is ready and before the request is sent. From
  // here the header and idle limits replace those for connecting.
  static int OnConnected(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Exchange*>(self_ptr);
    self->connected_ = true;
    self->last_activity_ = Clock::now();
    self->connected_at_ = self->last_activity_;
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<HttpClient::Pool> pool_;
  HttpClientOptions options_;
  support::Context ctx_;
  std::string request_body_;
  std::string proxy_;
  std::string no_proxy_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::unique_ptr<support::Context::Registration> wake_;
  int status_ = 0;
  HttpHeaders headers_;
  bool head_done_ = false;
  bool finished_ = false;
  bool connected_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  // Body bytes received; those before offset_ have been handed out already, and the buffer is
  // emptied once all have been.
  std::string data_;
  std::size_t offset_ = 0;
  curl_off_t seen_down_ = 0, seen_up_ = 0;
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point started_ = Clock::now();
  // The zero time means that no finished TCP connect has been seen yet.
  Clock::time_point tcp_at_{};
  Clock::time_point connected_at_ = Clock::now();
};

}  // namespace

Result<std::string> ReadAll(HttpBody& body, std::size_t limit) {
  std::string out;
  char buffer[16384];
  while (true) {
    auto n = body.Read(buffer, sizeof buffer);
    if (!n) return support::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so a body of exactly the limit passes. With a limit of 10, pieces
    // of 8 and 4 bytes fail and no partial text is returned.
    if (out.size() + *n > limit) {
      return support::Fail(support::NewError("response body exceeds the limit of " + std::to_string(limit) + " bytes"));
    }
    out.append(buffer, *n);
  }
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  pool_ = std::make_shared<Pool>();
}

HttpClient::~HttpClient() = default;

namespace {

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

void DropHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

Err Refused(const std::string& text) { return support::Make<RedirectError>(text); }

}  // namespace

Result<HttpResponse> HttpClient::Send(const support::Context& ctx, const HttpRequest& request) {
  if (ctx.Done()) return support::Fail(ctx.Error());
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(pool_mu_);
    // The pointer is copied under the lock because CloseIdleConnections may swap it; all hops of
    // this request then stay on the same pool.
    pool = pool_;
  }
  // Each hop alters this copy, while the caller's request keeps the first address for the error
  // messages.
  HttpRequest current = request;
  RedirectHops hops(request.url, options_.max_redirects);
  for (;;) {
    auto exchange = std::make_unique<Exchange>(pool, options_, ctx, current);
    if (Err err = exchange->StartAndWaitHead()) return support::Fail(err);
    HttpResponse response;
    response.url = current.url;
    response.status = exchange->Status();
    response.headers = exchange->TakeHeaders();
    const std::string location = HeaderValue(response.headers, "Location");
    if (!options_.follow_redirects || !IsRedirect(response.status) || location.empty()) {
      response.body = std::move(exchange);
      return response;
    }
    // A short body is read out so that the connection can serve the next hop.
    const std::string length = HeaderValue(response.headers, "Content-Length");
    // The length check keeps atoi in range: "16384" is read out, "20000" is not, and a longer
    // number is never converted. A failed read is ignored, since it costs just the reuse of the
    // connection.
    if (!length.empty() && length.size() < 6 && std::atoi(length.c_str()) <= 16384) (void)ReadAll(*exchange, 16384);
    exchange->Close();
    const std::string from = ShownAddress(current.url);
    const RedirectHops::Hop next = hops.Follow(current.url, location);
    const std::string target = next.url;
    // Every refusal returns an error, so the code after the switch runs for an accepted target
    // alone.
    switch (next.refusal) {
      case RedirectHops::Refusal::kNone:
        break;
      case RedirectHops::Refusal::kUnreadable:
        return support::Fail(Refused("the redirect from " + from + " cannot be followed"));
      case RedirectHops::Refusal::kNotAnAddress:
        return support::Fail(Refused("the server at " + from + " redirected to something that is not an address"));
      case RedirectHops::Refusal::kScheme:
        return support::Fail(Refused("the server at " + from + " redirected to a " + next.scheme +
                                     ": address, which is not followed: only HTTP and HTTPS are"));
      case RedirectHops::Refusal::kLeavesTls:
        return support::Fail(Refused("the server at " + from + " redirected from HTTPS to HTTP (" + ShownAddress(target) +
                                     "), which is not followed: the download would leave TLS"));
      case RedirectHops::Refusal::kLoop:
        return support::Fail(Refused("the redirects from " + ShownAddress(request.url) + " go round in a loop (back to " +
                                     ShownAddress(target) + ")"));
      case RedirectHops::Refusal::kTooMany:
        return support::Fail(Refused("more than " + std::to_string(options_.max_redirects) + " redirects from " +
                                     ShownAddress(request.url) + "; the last went to " + ShownAddress(target)));
    }
    // A credential goes to its own origin alone; once the request has left it, never again.
    if (!next.credential) DropHeader(current.headers, "Authorization");
    // After a 303, or a 301 or 302 answering a POST, the next hop is a GET without body or type. A
    // PUT answered with 302 stays a PUT, and 307 and 308 keep method and body.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && current.method == "POST")) {
      // HEAD stays HEAD, or the next hop would fetch a body nobody asked for.
      if (current.method != "HEAD") current.method = "GET";
      current.body.clear();
      DropHeader(current.headers, "Content-Type");
    }
    current.url = target;
  }
}

void HttpClient::CloseIdleConnections() {
  // Requests under way keep the old pool alive; it closes its connections when they end.
  auto fresh = std::make_shared<Pool>();
  // The new pool is built before the lock is taken, so requests starting meanwhile wait for no
  // more than the swap.
  std::lock_guard lock(pool_mu_);
  pool_ = std::move(fresh);
}

}  // namespace tovami::platform
