// The HTTP front: the Origin and Host guards, CORS and preflights, the request log with the
// note a handler leaves for it, error bodies for answers without one, /health and the model
// list, and what every route shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/server/api_error.h"
#include "speech/server/model_table.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace speech::server {

class RequestGuard {
 public:
  RequestGuard(const std::string& host, int32_t port, std::vector<std::string> cors_origins);
  bool any_origin() const;
  bool cors_allows(const std::string& origin) const;
  std::optional<openai::ApiError> check_origin(const httplib::Request& request) const;
  std::optional<openai::ApiError> check_host(const httplib::Request& request) const;
  std::string page_url() const;
  bool loopback() const { return loopback_; }
  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }
  const std::vector<std::string>& page_origins() const { return page_origins_; }

 private:
  std::string host_;
  int32_t port_;
  bool loopback_;
  std::vector<std::string> cors_origins_;
  std::vector<std::string> allowed_hosts_;
  std::vector<std::string> page_origins_;
};

// The bounds that keep a worker of the pool free for /health.
struct ServerLimits {
  size_t threads = 64;
  int sessions = 16;
  int jobs_per_model = 16;
  uint64_t body_limit = 26214400;
  // Connections open at once, waiting or served; one more is answered 503 and closed.
  size_t connections = 512;
  // Connections open at once from one peer address, so that one client cannot take them all.
  size_t connections_per_peer = 128;
  // Refused connections kept at once while their clients read why; past these the oldest is
  // closed to make room for the newest.
  size_t refusing = 64;
  // How long a connection may take over its request line and headers.
  std::chrono::milliseconds head_time{10000};
  // The pace a request body must keep: `body_grace` free, then `body_rate` bytes a second.
  std::chrono::milliseconds body_grace{10000};
  uint64_t body_rate = 65536;
  // Requests reading a body at once, besides the speech and transcription requests that their
  // job places bound; with the jobs and the sessions they leave threads of the pool to the rest.
  size_t body_readers = 8;
  // What one peer address (a /64 for IPv6) may hold of the body places, of each model's job
  // places and of the sessions: a quarter of each, as of the connections, so that one client
  // cannot hold them all whatever its pace, and a server on a network still has room for others.
  size_t body_readers_per_peer = 2;
  int jobs_per_peer = 4;
  int sessions_per_peer = 4;
  // A Realtime session whose client sends no event for this long is closed. A client that
  // records streams audio all the time, and one that keeps its session between dictations
  // commonly pauses for a minute or two; ten minutes leaves a page that was left a while
  // its session, yet places held by a client that forgot them come back.
  std::chrono::milliseconds session_idle{std::chrono::minutes(10)};
  // Once the server has ended a session (two pings unanswered, a close sent or received, a
  // fault, a stop), how long its client has to answer the close before its connection is ended
  // anyway: a client on any network answers well within it, and one that never answers, or has
  // stopped reading, holds the thread no longer. The session's place is free from the end on.
  std::chrono::milliseconds session_close_wait{1000};
  // How often a session's client is pinged; two pings it has not answered end its session.
  std::chrono::seconds ping_interval{20};
};

class RealtimeSessions;

// What the route handlers share for the life of the server.
struct RouteContext {
  ModelTable& table;
  const RequestGuard& guard;
  ServerLimits limits;
  // Set when the server stops: handlers cancel their jobs and sessions end.
  std::atomic<bool> stopping{false};
  RealtimeSessions* sessions = nullptr;
  // How a job's thread is started; tests put a failing one in.
  std::function<void(std::function<void()>)> start_thread;
};

struct LogNote {
  std::string text;
  bool skip = false;
};

std::string lower_ascii(std::string text);
std::string escape_for_log(std::string_view bytes);
std::string pad_to(std::string text, size_t width);
void print_log_line(const std::string& line);
void server_log_line(const std::string& text);
void write_request_line(const std::string& method, const std::string& path, const std::string& status,
                        const std::string& note, const std::string& client_address);
void set_log_client_address(bool on);
void set_log_note(std::string text, bool skip);
LogNote take_log_note();
std::string answer_error_message(const httplib::Response& response);

void register_routes(RouteContext& context, httplib::Server& server);
std::optional<openai::ApiError> check_realtime_connection(RouteContext& context, const httplib::Request& request);
std::string model_object(Served& served);

// Default thread starter: a detached std::thread.
void start_detached(std::function<void()> body);

// One speech or transcription job counted on its model, taken before the request's body is
// read; dropped, it gives the count back, unless a job took it over.
class JobPlace {
 public:
  JobPlace() = default;
  // Counted already on `served`'s job places.
  JobPlace(std::shared_ptr<Served> served, tovami::platform::PeerShare::Place place);
  JobPlace(JobPlace&& other) noexcept : served_(std::move(other.served_)), place_(std::move(other.place_)) {}
  JobPlace& operator=(JobPlace&& other) noexcept;
  ~JobPlace();
  explicit operator bool() const { return served_ != nullptr; }
  const std::shared_ptr<Served>& served() const { return served_; }
  // Whether the place went to another address before the job's turn came.
  bool gave_way() const { return place_.gave_way(); }
  // The job's turn has come: the place is its own to the end; false when it went to another.
  bool keep();
  const std::shared_ptr<std::atomic<bool>>& given_way() const { return place_.given_way; }
  void release();

 private:
  std::shared_ptr<Served> served_;
  tovami::platform::PeerShare::Place place_;
};

// 503 server_busy for a request whose place went to another address.
openai::ApiError place_given_away(const std::string& client);

// The place that admission took for this request before its body was read, or, when there is
// none, one taken now; empty with the refusal in `response`.
JobPlace admitted_job(RouteContext& context, int32_t task, const httplib::Request& request,
                      httplib::Response& response);

// Endpoint handlers of their own files.
void handle_speech(RouteContext& context, JobPlace place, const httplib::Request& request,
                   httplib::Response& response);
void handle_transcriptions(RouteContext& context, JobPlace place, const httplib::Request& request,
                           httplib::Response& response, const httplib::ContentReader& body);
// 503 server_busy naming the limit.
openai::ApiError server_busy(const std::string& message);
// Counts one more speech or transcription job on `served` for the request's peer, in the place
// of another address's waiting job when that holds more; over the cap or the peer's share,
// answers 503 server_busy with Retry-After and gives an empty place.
JobPlace take_job(RouteContext& context, std::shared_ptr<Served> served, const httplib::Request& request,
                  httplib::Response& response);

}  // namespace speech::server
