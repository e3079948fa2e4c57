/*
 * Guards, admits, answers and logs HTTP requests for the speech server. A request passes pre_route
 * (body size, Origin, Realtime checks, CORS), then admit, which takes a job place before the body
 * is read; the route's handler collects that place, error_answer fills an empty error answer, and
 * log_request writes the line. The steps hand data on through thread-local variables, the log note
 * and the admitted place, so they rely on one thread serving a request from start to end. That
 * thread goes on to serve others, so both are cleared at the start of a request and again when it
 * is logged.
 */
#include "speech/server/front.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

#include "speech/server/connections.h"
#include "speech/server/realtime.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::server {

using worker::json_quote;
using worker::paint;
using worker::Stream;

namespace {

// Atomic because the threads that serve requests read it while set_log_client_address may be
// writing it.
std::atomic<bool> log_client_address{false};
// Written by set_log_note during a request and emptied by take_log_note; being per thread, it
// needs no lock.
thread_local LogNote log_note;
// The place admission took for the request this thread serves, until its handler takes it.
thread_local JobPlace admitted_place;

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

// An IPv6 address needs brackets inside a URL, so "::1" is kept as "[::1]" for page_url. loopback_
// is worked out from the parameter `host`, not from host_, because is_loopback_host knows the form
// without brackets alone.
RequestGuard::RequestGuard(const std::string& host, int32_t port, std::vector<std::string> cors_origins)
    : host_(host == "::1" ? "[::1]" : host),
      port_(port),
      loopback_(is_loopback_host(host)),
      cors_origins_(std::move(cors_origins)) {
  // On a network host both lists stay empty. check_host would then refuse whatever it is given,
  // which is why its callers ask for loopback first.
  if (!loopback_) return;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    allowed_hosts_.emplace_back(name);
    std::string origin = "http://";
    origin += name;
    if (port != 80) {
      origin += ":";
      origin += std::to_string(port);
    }
    page_origins_.push_back(origin);
  }
}

bool RequestGuard::any_origin() const {
  for (const auto& o : cors_origins_) {
    if (o == "*") return true;
  }
  return false;
}

// An empty origin is refused even under "*", so a request without an Origin header gets no CORS
// headers. Configured origins are compared exactly as written, case included, unlike the page's
// own origins.
bool RequestGuard::cors_allows(const std::string& origin) const {
  if (origin.empty()) return false;
  if (any_origin()) return true;
  for (const auto& o : cors_origins_) {
    if (o == origin) return true;
  }
  return false;
}

// Gives nullopt when the request may go on. A request without an Origin header passes at once, as
// programs other than browsers commonly send none; otherwise the page's own origins, a forwarded
// loopback origin and the configured origins are tried in that order.
std::optional<openai::ApiError> RequestGuard::check_origin(const httplib::Request& request) const {
  if (!request.has_header("Origin")) return std::nullopt;
  const std::string origin = request.get_header_value("Origin");
  const std::string lowered = lower_ascii(origin);
  for (const auto& o : page_origins_) {
    if (o == lowered) return std::nullopt;
  }
  // The page loaded through a port forward (ssh -L, a container's published port) is at the
  // forward's port: its origin is the one its request's Host names, a loopback name at any port.
  if (loopback_ && request.has_header("Host") && !check_host(request) &&
      lowered == std::string("http://").append(lower_ascii(request.get_header_value("Host")))) {
    return std::nullopt;
  }
  if (cors_allows(origin)) return std::nullopt;
  return openai::ApiError{403,
                          "This server refuses requests that a web page at " + json_quote(origin) +
                              " sends. Start speech serve with --cors-origin " + origin + " to let that page call it.",
                          "", "origin_not_allowed"};
}

// Compares the name alone with allowed_hosts_, in lower case. A request with no Host header yields
// an empty name, which is in no list, and is refused.
std::optional<openai::ApiError> RequestGuard::check_host(const httplib::Request& request) const {
  const std::string host = lower_ascii(request.get_header_value("Host"));
  // What stops DNS rebinding is the name: a port forward (ssh -L, a container's published port)
  // names its own port, so any port, or none, goes with a loopback name.
  const size_t name_end = host.rfind(']') != std::string::npos ? host.rfind(']') + 1 : host.find(':');
  // The name ends after the last ']' or, without one, before the first ':'. "[::1]:8080" splits
  // into "[::1]" and ":8080", so the colons inside the address do not cut it; "localhost" has no
  // colon, so the name is the whole text and the port is empty.
  const std::string name = host.substr(0, name_end);
  const std::string_view port = name_end < host.size() ? std::string_view(host).substr(name_end) : "";
  // Whatever follows the name must be a colon and digits: "localhost:80x" and "[::1]8080" are
  // refused, while a bare colon, as in "localhost:", passes with no digits to check.
  const bool port_ok = port.empty() || (port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string::npos);
  if (port_ok) {
    for (const auto& h : allowed_hosts_) {
      if (h == name) return std::nullopt;
    }
  }
  return openai::ApiError{403,
                          "The page and /v1/realtime answer requests for 127.0.0.1, localhost or [::1] (at any port) "
                          "alone, and this one named the host " + json_quote(host) +
                              ". Use the address speech serve printed.",
                          "", "host_not_allowed"};
}

std::string RequestGuard::page_url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }

// Changes A to Z alone, whatever the locale, and leaves other bytes, UTF-8 included, as they are.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Keeps text from a request on one log line and keeps control bytes from reaching the terminal.
// Bytes from 0x80 up go through unchanged so that UTF-8 text stays readable; 0x1b comes out as the
// four characters \x1b.
std::string escape_for_log(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c <= 0x7e) || c >= 0x80) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The width counts bytes, not characters on the screen. Longer text is returned whole, never cut,
// so a long path pushes the columns after it to the right.
std::string pad_to(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Writes `line` as it is given, colours included, so a caller must escape text that came from a
// request before passing it here.
void print_log_line(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // Time, text and line end go out in a single fwrite, so that lines logged by several threads at
  // once do not mix within a line.
  const std::string whole = paint(6, stamp, Stream::error) + "  " + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void server_log_line(const std::string& text) { print_log_line(escape_for_log(text)); }

// `status` is a number as text or a word such as "gone" or "failed". Method, path, note and
// address are each escaped here, before paint is applied, because escaping the finished line would
// also escape what paint adds.
void write_request_line(const std::string& method, const std::string& path, const std::string& status,
                        const std::string& note, const std::string& client_address) {
  // Style 0 remains for 2xx and for words not listed below. "gone" shares a style with 4xx and
  // "failed" with 5xx.
  int style = 0;
  if (status == "gone" || (!status.empty() && status[0] == '4')) {
    style = 4;
  } else if (status == "failed" || (!status.empty() && status[0] == '5')) {
    style = 5;
  } else if (!status.empty() && (status[0] == '1' || status[0] == '3')) {
    style = 3;
  }
  std::string tail = escape_for_log(note);
  if (log_client_address.load()) tail += (tail.empty() ? "from " : ", from ") + escape_for_log(client_address);
  // Padded before it is painted, so that nothing paint adds counts toward the six columns. With no
  // tail there is nothing to line up, and the padding is left out.
  const std::string status_part = paint(style, tail.empty() ? status : pad_to(status, 6), Stream::error);
  std::string line = pad_to(escape_for_log(method), 4) + " " + pad_to(escape_for_log(path), 26) + "  " + status_part;
  if (!tail.empty()) line += "  " + paint(6, tail, Stream::error);
  print_log_line(line);
}

void set_log_client_address(bool on) { log_client_address.store(on); }

// Replaces a note set earlier in the same request, and must be called on the thread that serves
// the request. With `skip` set, log_request writes no line at all.
void set_log_note(std::string text, bool skip) { log_note = LogNote{std::move(text), skip}; }

// Reading also empties the note, so one request's text cannot show up on the line of the next
// request that this thread serves.
LogNote take_log_note() { return std::exchange(log_note, LogNote{}); }

// Finds error.message in a JSON error body for the log, and gives "" when the answer is no error
// or has another shape. The Content-Type must be exactly "application/json"; one with a charset
// after it is passed over.
std::string answer_error_message(const httplib::Response& response) {
  if (response.status < 400) return "";
  if (response.get_header_value("Content-Type") != "application/json") return "";
  try {
    const worker::JsonValue body = worker::parse_json(response.body);
    const worker::JsonValue* error = body.find("error");
    if (error == nullptr || error->kind != worker::JsonValue::object) return "";
    const worker::JsonValue* message = error->find("message");
    if (message == nullptr || message->kind != worker::JsonValue::string) return "";
    return message->text;
  } catch (const std::invalid_argument&) {
    return "";
  }
}

// pre_route looks for the code "server_busy" to add Retry-After, so the two must change together.
openai::ApiError server_busy(const std::string& message) { return {503, message, "", "server_busy"}; }

namespace {

void answer_jobs_busy(const RouteContext& context, const std::string& name, httplib::Response& response) {
  response.set_header("Retry-After", "5");
  send_api_error(response, server_busy("The server runs " + std::to_string(context.limits.jobs_per_model) +
                                       " speech and transcription jobs at once on " + name +
                                       ", its limit; send the request again shortly."));
}

void answer_peer_jobs_busy(const RouteContext& context, Served& served, const httplib::Request& request,
                           httplib::Response& response) {
  response.set_header("Retry-After", "5");
  send_api_error(response, server_busy("The server runs " + std::to_string(context.limits.jobs_per_peer) +
                                       " speech and transcription jobs at once on " + served_name(served) + " for " +
                                       request.remote_addr +
                                       ", its limit for one address; send the request again once one has ended."));
}

// A negative limit becomes 0 before the cast; cast directly, -1 would turn into a huge size_t and
// lift the limit.
size_t peer_job_share(const RouteContext& context) {
  return static_cast<size_t>(std::max(context.limits.jobs_per_peer, 0));
}

}  // namespace

// Both refusals are written into `response` here, so a caller that gets an empty place has only to
// return.
JobPlace take_job(RouteContext& context, std::shared_ptr<Served> served, const httplib::Request& request,
                  httplib::Response& response) {
  const std::string peer = tovami::platform::peer_key(request.remote_addr);
  tovami::platform::PeerShare::Place place;
  switch (served->job_places.take_place(peer, static_cast<size_t>(std::max(context.limits.jobs_per_model, 0)),
                                        peer_job_share(context), place)) {
    case tovami::platform::PeerShare::Taken::yes:
      // From here the JobPlace owns the count: its constructor adds to served->jobs, and release
      // takes that away and returns the place.
      return JobPlace(std::move(served), std::move(place));
    case tovami::platform::PeerShare::Taken::peer_full:
      answer_peer_jobs_busy(context, *served, request, response);
      return {};
    case tovami::platform::PeerShare::Taken::full:
      answer_jobs_busy(context, served_name(*served), response);
      return {};
  }
  return {};
}

openai::ApiError place_given_away(const std::string& client) {
  return server_busy("The server gave this request's place to a request from an address that held fewer of them than " +
                     client + ", so that every address is served; send it again shortly.");
}

JobPlace::JobPlace(std::shared_ptr<Served> served, tovami::platform::PeerShare::Place place)
    : served_(std::move(served)), place_(std::move(place)) {
  // Goes through served_ because the parameter has been moved from by now. `served` must not be
  // null.
  served_->jobs.fetch_add(1);
}

bool JobPlace::keep() { return served_ && served_->job_places.keep(place_); }

// A null served_ marks a place that holds nothing, which makes a second call, or the destructor
// after a release, do nothing. The pointer is reset last: it may be the final owner of the Served
// that job_places belongs to.
void JobPlace::release() {
  if (!served_) return;
  served_->jobs.fetch_sub(1);
  served_->job_places.give_place(place_);
  served_.reset();
}

// The place held so far is given back before the new one moves in, or its count would never come
// down. Assigning an empty JobPlace() is therefore how a place is dropped. The moved-from pointer
// is null, so the other object gives nothing back when it is destroyed.
JobPlace& JobPlace::operator=(JobPlace&& other) noexcept {
  if (this != &other) {
    release();
    served_ = std::move(other.served_);
    place_ = std::move(other.place_);
  }
  return *this;
}

JobPlace::~JobPlace() { release(); }

JobPlace admitted_job(RouteContext& context, int32_t task, const httplib::Request& request,
                      httplib::Response& response) {
  // Moving it out leaves admitted_place empty, so log_request's reset cannot give back a place the
  // handler still uses.
  JobPlace place = std::move(admitted_place);
  if (place) return place;
  // Reached from admit itself, which cleared the variable first, and from a handler that was left
  // no place.
  auto served = find_serving_model(context.table, context.guard.loopback(), task, request, response);
  if (!served) return {};
  return take_job(context, std::move(served), request, response);
}

// Nothing joins the thread, so `body` must own or outlive what it uses. std::thread throws
// std::system_error when no thread can be started, and that reaches the caller; an exception that
// escapes `body` ends the process.
void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Gives the refusal, or nullopt when the connection may go on. With an upgrade, success also
// leaves a session slot reserved, so checks that can refuse belong before the reservation.
std::optional<openai::ApiError> check_realtime_connection(RouteContext& context, const httplib::Request& request) {
  if (context.guard.loopback()) {
    if (auto refusal = context.guard.check_host(request)) return refusal;
  }
  std::optional<std::string> requested;
  for (const auto& [name, value] : request.params) {
    if (name != "model") {
      return bad_request("unknown_parameter", name,
                         "Unknown parameter in the address: " + name +
                             ". Vosquet's /v1/realtime takes model alone, in a query.");
    }
  }
  // The last "model" of the query, as the session reads it.
  const size_t count = request.get_param_value_count("model");
  if (count > 0) requested = request.get_param_value("model", count - 1);
  // Task 1 is transcription, as in admit. An absent or empty "model" accepts the model that is
  // held; a name must match it exactly.
  if (auto served = context.table.held(1)) {
    const std::string name = served_name(*served);
    if (requested && !requested->empty() && *requested != name) {
      return openai::ApiError{404,
                              "The model " + json_quote(*requested) + " is not served here; this server transcribes with " +
                                  json_quote(name) + ". Name it in \"model\" or leave \"model\" out.",
                              "model", "model_not_found"};
    }
    // The slot is reserved here, before the upgrade is answered, so that two upgrades racing
    // for the last one cannot both pass; an upgrade the library then refuses (another version,
    // a malformed key) gives it back as soon as its answer is out.
    const bool upgrade = lower_ascii(request.get_header_value("Upgrade")) == "websocket";
    // A plain GET without the upgrade starts no session, so it takes no slot.
    if (context.sessions != nullptr && upgrade) {
      const std::string peer = tovami::platform::peer_key(request.remote_addr);
      switch (context.sessions->reserve(context.limits.sessions, peer, context.limits.sessions_per_peer)) {
        case RealtimeSessions::Reserved::yes:
          // The closure runs after this function has returned, so it holds its own copies of the
          // pointer and the peer key rather than references to locals.
          undo_unless_upgraded([sessions = context.sessions, peer] { sessions->unreserve(peer); });
          break;
        case RealtimeSessions::Reserved::full:
          return server_busy("The server holds " + std::to_string(context.limits.sessions) +
                             " Realtime sessions at once, its limit; connect again once one has ended.");
        case RealtimeSessions::Reserved::peer_full:
          return server_busy("The server holds " + std::to_string(context.limits.sessions_per_peer) +
                             " Realtime sessions at once from " + request.remote_addr +
                             ", its limit for one address; end one of them first.");
      }
    }
    return std::nullopt;
  }
  // Asked once no model is held: one on its way is worth a retry and gets 503, while none at all
  // gets 404.
  const std::string loading = context.table.loading(1);
  if (!loading.empty()) {
    return openai::ApiError{503,
                            "The speech recognition model is being loaded (" + loading +
                                "); connect again once it is in place.",
                            "", "model_loading"};
  }
  return openai::ApiError{404,
                          "This server holds no speech recognition model, which /v1/realtime transcribes with. Give "
                          "speech serve one.",
                          "", ""};
}

// The defaults and the speech information go in without quotes, so both helpers must return
// complete JSON values; the plain texts go through json_quote.
std::string model_object(Served& served) {
  InfoRef info = served.info();
  std::string out = "{\"id\":" + json_quote(served_name(served)) + ",\"object\":\"model\",\"created\":" +
                    std::to_string(served.created()) + ",\"owned_by\":\"Vosquet\",\"version\":" +
                    json_quote(speech_version()) + ",\"defaults\":" + worker::options_json(served.defaults) +
                    ",\"speech\":" + speech_model_info_json(info.get()) + "}";
  return out;
}

namespace {

// A declared body above the cap is refused from its header, before any of it is read.
bool body_too_large(const RouteContext& context, const httplib::Request& request) {
  // False means "not known to be too large": an absent or malformed length is not judged here. A
  // length equal to the limit passes.
  if (!request.has_header("Content-Length")) return false;
  std::string value = request.get_header_value("Content-Length");
  // The digits test comes before std::stoull, which would otherwise accept a sign or leading
  // spaces and throw on text without digits.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
  // Leading zeros are part of no length: "00053" is 53 bytes.
  value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot
  // overflow below. A longer number is too large without being converted. The trimming above keeps
  // one digit, so "0000" becomes "0" and not an empty text.
  if (value.size() > 19) return true;
  return std::stoull(value) > context.limits.body_limit;
}

// Handled ends the request with the answer in `response`; Unhandled lets routing go on. The size
// check comes first and the CORS headers last, so a refusal made here carries no CORS headers.
httplib::Server::HandlerResponse pre_route(RouteContext& context, const httplib::Request& request,
                                           httplib::Response& response) {
  (void)take_log_note();
  // Gives back a place that an earlier request on this thread may have left behind.
  admitted_place = JobPlace();
  if (body_too_large(context, request)) {
    // The error answer gives it the library's body for a body that is too large.
    response.status = 413;
    // The body stays unread, and on a connection kept open its bytes would be taken for the next
    // request.
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  std::optional<openai::ApiError> refusal = context.guard.check_origin(request);
  // Runs only when the Origin passed, so a page that is refused never reserves a session slot.
  if (!refusal && request.path == "/v1/realtime") refusal = check_realtime_connection(context, request);
  if (refusal) {
    if (refusal->code == "server_busy") response.set_header("Retry-After", "5");
    send_api_error(response, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  }
  const std::string origin = request.get_header_value("Origin");
  const bool allowed = context.guard.cors_allows(origin);
  if (allowed) {
    // When the answer names one origin, Vary tells caches not to serve it to a page at another
    // origin. With "*" the answer is the same for all, and Vary is not needed.
    response.set_header("Access-Control-Allow-Origin", context.guard.any_origin() ? "*" : origin);
    // Scripts on another origin can read custom response headers only when they are listed here; a
    // new header meant for them must be added.
    response.set_header("Access-Control-Expose-Headers", "X-Sample-Rate, X-Speech-Seed, X-Speech-Stop");
    if (!context.guard.any_origin()) response.set_header("Vary", "Origin");
  }
  // OPTIONS is answered here for every path and reaches no route. An origin that is not allowed
  // still gets 204, but without the allow headers, and the browser then holds back the real
  // request.
  if (request.method == "OPTIONS") {
    if (allowed) {
      response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      const std::string asked = request.get_header_value("Access-Control-Request-Headers");
      // Headers the browser asks for are granted as asked; the fixed pair stands in when it names
      // none.
      response.set_header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type, Authorization" : asked);
      response.set_header("Access-Control-Max-Age", "86400");
    }
    response.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// After the route matched and before the body is read: a speech or transcription request takes
// its job place here, so that one past the cap is refused without its body being read.
httplib::Server::HandlerResponse admit(RouteContext& context, const httplib::Request& request,
                                       httplib::Response& response) {
  // Task 0 is speech and 1 is transcription; -1 marks a request that needs no job place.
  int32_t task = -1;
  if (request.method == "POST" && request.matched_route == "/v1/audio/speech") task = 0;
  if (request.method == "POST" && request.matched_route == "/v1/audio/transcriptions") task = 1;
  if (task < 0) return httplib::Server::HandlerResponse::Unhandled;
  // admitted_job returns whatever this variable holds, so it must be empty for a new place to be
  // taken.
  admitted_place = JobPlace();
  JobPlace place = admitted_job(context, task, request, response);
  if (!place) {
    // Refused unread; a client that sends all of its body before it reads still hears why.
    if (request.has_header("Content-Length")) drop_body_after_answer(request.get_header_value_u64("Content-Length"));
    return httplib::Server::HandlerResponse::Handled;
  }
  // Its body is read under the place, and stops once the place goes to another address.
  watch_body_place(place.given_way());
  // Stored only after watch_body_place has been given the flag, because the move empties `place`.
  // The handler collects it on this same thread.
  admitted_place = std::move(place);
  return httplib::Server::HandlerResponse::Unhandled;
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
  // A place whose handler never ran (the body could not be read) is given back.
  admitted_place = JobPlace();
  // Taken before the skip test, so a skipped note is cleared as well. A handler's own note wins
  // over the message read from the answer's body.
  LogNote note = take_log_note();
  if (note.skip) return;
  const std::string text = !note.text.empty() ? note.text : answer_error_message(response);
  write_request_line(request.method, request.path, std::to_string(response.status), text, request.remote_addr);
}

// Leaves an answer that already has a body, a length or a chunked provider alone, so messages
// written by send_api_error stay. The order of the branches matters: several causes end in status
// 400, and the specific ones are asked about before the general text.
void error_answer(const RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  if (!response.body.empty() || response.content_length_ > 0 || response.is_chunked_content_provider_) return;
  openai::ApiError error{response.status, "", "", ""};
  if (body_gave_way()) {
    response.set_header("Retry-After", "5");
    error = place_given_away(request.remote_addr);
  } else if (response.status == 400 && body_fell_behind()) {
    // A rate that is a whole number of KiB is shown as such: 65536 reads "64 KiB", while 1000
    // reads "1000 bytes".
    const uint64_t rate = context.limits.body_rate;
    char grace[32];
    // %g drops needless zeros: 10000 ms prints as "10" and 1500 ms as "1.5".
    std::snprintf(grace, sizeof grace, "%g", static_cast<double>(context.limits.body_grace.count()) / 1000.0);
    error.message = "The request body came slower than the server takes: " +
                    (rate % 1024 == 0 ? std::to_string(rate / 1024) + " KiB" : std::to_string(rate) + " bytes") +
                    " a second after its first " + grace +
                    " s. Send it again over a faster link, or in smaller requests.";
  } else if (body_chunks_too_large()) {
    // Sets the status on the response too, since this cause is reported as 413 whatever status the
    // response came with.
    error.status = response.status = 413;
    response.set_header("Connection", "close");
    error.message = "The chunks of the request body declare more than the " + std::to_string(context.limits.body_limit) +
                    " bytes a body may hold.";
  } else if (response.status == 400 && body_stalled().count() > 0) {
    char pause[32];
    std::snprintf(pause, sizeof pause, "%g", static_cast<double>(body_stalled().count()) / 1000.0);
    error.message = "The request body stopped for " + std::string(pause) +
                    " s, the longest the server waits for the next of its bytes. Send it again without the pause.";
  } else if (response.status == 404) {
    error.message = "Invalid URL (" + request.method + " " + request.path + ").";
  } else {
    error.message = std::string(httplib::status_message(response.status)) + ".";
  }
  send_api_error(response, error);
}

}  // namespace

// The handlers keep a reference to `context`, so it must outlive the server.
void register_routes(RouteContext& context, httplib::Server& server) {
  server.set_pre_routing_handler(
      [&context](const httplib::Request& request, httplib::Response& response) {
        return pre_route(context, request, response);
      });
  server.set_pre_request_handler([&context](const httplib::Request& request, httplib::Response& response) {
    return admit(context, request, response);
  });
  // A client that waits for "100 Continue" before a body above the cap hears 413 in its place.
  // A client that waits for "100 Continue" before its body hears a refusal in its place: 413
  // for a body above the cap, 503 when the model's jobs are at their cap already.
  server.set_expect_100_continue_handler([&context](const httplib::Request& request, httplib::Response& response) {
    if (body_too_large(context, request)) {
      response.status = 413;
      return 413;
    }
    const int32_t task = request.method != "POST"                        ? -1
                         : request.path == "/v1/audio/speech"            ? 0
                         : request.path == "/v1/audio/transcriptions"    ? 1
                                                                         : -1;
    if (task < 0) return 100;
    const auto served = context.table.held(task);
    // With no model held the client is told to go on; admitted_job then finds the model or writes
    // the refusal.
    if (!served) return 100;
    const std::string peer = tovami::platform::peer_key(request.remote_addr);
    // Only looks and takes nothing: the place is taken in admit, which may still refuse if others
    // fill the model in between. The peer's share is tested first so that the message names the
    // limit that was met.
    if (served->job_places.held_by(peer) >= peer_job_share(context)) {
      answer_peer_jobs_busy(context, *served, request, response);
      return 503;
    }
    if (served->job_places.could_take(peer, static_cast<size_t>(std::max(context.limits.jobs_per_model, 0)),
                                      peer_job_share(context))) {
      return 100;
    }
    answer_jobs_busy(context, served_name(*served), response);
    return 503;
  });
  server.set_error_handler([&context](const httplib::Request& request, httplib::Response& response) {
    error_answer(context, request, response);
  });
  server.set_logger(log_request);
  server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Get("/v1/models", [&context](const httplib::Request&, httplib::Response& response) {
    std::string out = "{\"object\":\"list\",\"data\":[";
    bool first = true;
    for (const auto& served : context.table.all_held()) {
      if (!first) out += ",";
      first = false;
      out += model_object(*served);
    }
    out += "]}";
    response.set_content(out, "application/json");
  });
  // The pattern (.+) also matches slashes, so a model name that contains one can be looked up.
  server.Get("/v1/models/(.+)", [&context](const httplib::Request& request, httplib::Response& response) {
    const std::string id = request.matches[1];
    for (const auto& served : context.table.all_held()) {
      if (served_name(*served) == id) {
        response.set_content(model_object(*served), "application/json");
        return;
      }
    }
    send_api_error(response, {404, "The model " + json_quote(id) + " does not exist.", "model", "model_not_found"});
  });
  server.Post("/v1/audio/speech", [&context](const httplib::Request& request, httplib::Response& response) {
    // Normally collects the place that admit took. When it comes back empty the refusal is already
    // in `response`, and the handler just returns.
    JobPlace place = admitted_job(context, 0, request, response);
    if (place) handle_speech(context, std::move(place), request, response);
  });
  // The form is read by the handler, into parts it can free once the audio is decoded.
  server.Post("/v1/audio/transcriptions", [&context](const httplib::Request& request, httplib::Response& response,
                                                     const httplib::ContentReader& body) {
    JobPlace place = admitted_job(context, 1, request, response);
    if (place) handle_transcriptions(context, std::move(place), request, response, body);
  });
}

}  // namespace speech::server
