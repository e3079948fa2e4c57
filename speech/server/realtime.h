// Realtime transcription sessions over a WebSocket at /v1/realtime: the event writer, the
// models a session reaches through the server's table, the session with its checks and its
// configuration, and the registry through which a stop closes every session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "speech/server/api_error.h"
#include "speech/server/front.h"
#include "speech/server/model_table.h"
#include "speech/worker/assembly.h"
#include "speech/worker/json.h"

namespace httplib {
class Server;
namespace ws {
class WebSocket;
}
}  // namespace httplib

namespace speech::server {

namespace realtime {

class EventWriter {
 public:
  explicit EventWriter(std::function<void(const std::string&)> sink);
  const std::string& session_id() const { return session_id_; }
  void write_event(const std::string& type, const std::string& rest);
  void write(const worker::utterances::Event& event);
  void write_error(const openai::ApiError& error, const std::string& client_event_id);
  std::string item_id_for(int64_t utterance);

 private:
  std::string next_id(const char* prefix);
  std::function<void(const std::string&)> sink_;
  std::mutex mutex_;
  std::string hex_;
  std::string session_id_;
  std::atomic<uint64_t> counter_{0};
  std::map<int64_t, std::string> item_ids_;
  std::string previous_item_id_;
};

class Models {
 public:
  virtual ~Models() = default;
  virtual std::string recognition_model_name() = 0;
  virtual void check_options(const std::string& model, const worker::OptionSettings& options) = 0;
  // The most samples at `rate` one recognition by the model with these options takes; 0 when
  // none bounds it or no model is held yet (the commit then says why).
  virtual uint64_t max_audio(const std::string& model, const worker::OptionSettings& options, int rate) = 0;
  virtual std::unique_ptr<worker::utterances::Reservation> reserve(const std::string& model) = 0;
  // The samples are 16-bit PCM at the session's 24 kHz.
  virtual std::optional<worker::Transcript> transcribe(worker::utterances::Reservation& reservation,
                                                       std::vector<int16_t> samples, const worker::OptionSettings& options,
                                                       worker::Cancellation& cancellation, const std::string& label,
                                                       bool is_reading, const std::string& draft) = 0;
  // Waits for the reservation's turn; false, with the stop logged, when cancelled first. The
  // samples of `samples` are made and handed to transcribe only once it has come.
  virtual bool await_turn(worker::utterances::Reservation& reservation, worker::Cancellation& cancellation,
                          size_t samples, const std::string& label, bool is_reading) = 0;
  // The detection and the held model it was made from, which is_current_detector compares.
  virtual std::unique_ptr<worker::Detection> detector(const worker::OptionSettings& options, const void** source) = 0;
  virtual worker::OptionSettings detection_defaults() = 0;
  virtual bool is_current_detector(const void* source) = 0;
};

struct RealtimeSettings {
  std::optional<std::string> model;
  bool transcription_on = true;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<worker::OptionSettings> turn_detection;
};

class Session {
 public:
  Session(Models& models, std::function<void(const std::string&)> sink, uint64_t buffer_limit,
          const std::string& model);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void send_created();
  void on_message(const std::string& payload, bool is_text);

 private:
  class Reader : public worker::utterances::Recognizer {
   public:
    Reader(Models& models, EventWriter& writer) : models_(models), writer_(writer) {}
    std::unique_ptr<worker::utterances::Reservation> reserve(const std::string& model) override;
    std::optional<worker::Transcript> recognize(worker::utterances::Reservation& reservation,
                                                const worker::RecognitionOptions& options, std::vector<int16_t> samples,
                                                int rate, worker::Cancellation& cancellation, int64_t utterance,
                                                bool interim, const std::string& previous) override;
    bool await_turn(worker::utterances::Reservation& reservation, worker::Cancellation& cancellation, size_t samples,
                    int64_t utterance, bool interim) override;

   private:
    Models& models_;
    EventWriter& writer_;
  };

  void handle(const worker::JsonValue& event, const std::string& type);
  void append(const worker::JsonValue& event);
  // Refuses an append of `samples` that takes the audio not yet committed past what one
  // recognition by the session's model takes.
  void check_model_bound(uint64_t samples);
  void update(const worker::JsonValue& event);
  void refresh_detector();
  void watch();
  std::string session_json();
  std::unique_ptr<worker::Detection> make_detector(const worker::OptionSettings& options, const void** source);
  static std::optional<worker::RecognitionOptions> recognition_config(const RealtimeSettings& settings);

  Models& models_;
  EventWriter writer_;
  Reader reader_;
  RealtimeSettings settings_;
  uint64_t buffer_limit_;
  bool detector_reported_ = false;
  bool has_detection_ = false;
  const void* detection_source_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::unique_ptr<worker::Assembly> assembly_;
  std::thread watcher_;
};

worker::OptionSettings parse_turn_detection(const worker::JsonValue& value);

}  // namespace realtime

// An utterance's hold on the recognition model: a job place and a ticket once its transcription
// is next in its session, as a file's transcription has; the ticket is passed or abandoned.
class Held : public worker::utterances::Reservation {
 public:
  explicit Held(std::shared_ptr<Served> served);
  ~Held() override;
  void end_ticket();
  std::shared_ptr<Served> served;
  JobPlace place;
  std::optional<uint64_t> ticket;
  bool taken = false;
  double start;
  // When its turn came.
  double turn_at = 0;
};

// The models of one session, whose transcriptions take the job places of the session's peer.
class HeldModels : public realtime::Models {
 public:
  HeldModels(ModelTable& table, std::string peer, size_t places, size_t share)
      : table_(table), peer_(std::move(peer)), places_(places), share_(share) {}
  std::string recognition_model_name() override;
  void check_options(const std::string& model, const worker::OptionSettings& options) override;
  uint64_t max_audio(const std::string& model, const worker::OptionSettings& options, int rate) override;
  std::unique_ptr<worker::utterances::Reservation> reserve(const std::string& model) override;
  std::optional<worker::Transcript> transcribe(worker::utterances::Reservation& reservation, std::vector<int16_t> samples,
                                               const worker::OptionSettings& options, worker::Cancellation& cancellation,
                                               const std::string& label, bool is_reading,
                                               const std::string& draft) override;
  bool await_turn(worker::utterances::Reservation& reservation, worker::Cancellation& cancellation, size_t samples,
                  const std::string& label, bool is_reading) override;
  std::unique_ptr<worker::Detection> detector(const worker::OptionSettings& options, const void** source) override;
  worker::OptionSettings detection_defaults() override;
  bool is_current_detector(const void* source) override;
  std::shared_ptr<Served> recognition_model(const std::string& name);

 private:
  ModelTable& table_;
  std::string peer_;
  size_t places_;
  size_t share_;
  // The last bound asked for, asked again at every append.
  struct Bound {
    std::weak_ptr<Served> served;
    worker::OptionSettings options;
    int rate = 0;
    uint64_t samples = 0;
  };
  std::optional<Bound> bound_;
};

// The open sessions by their connections' sockets, so that a stop can close them. A slot is
// reserved before the upgrade is answered, so that no upgrade is accepted past the limit.
// A stop calls each session's `on_stop`, which sends the close of 1001 from a thread other than
// the session's reading one; a connection whose client has not answered it in time has its reading
// side ended. A session that is over (`end`) holds no place, though its connection is still being
// closed. A session leaves the registry before its thread lets the socket go, so a stop never
// shuts a socket reused since.
class RealtimeSessions {
 public:
  enum class Reserved { yes, full, peer_full };
  // A slot for an upgrade from `peer` about to be answered; refused past the limit, past the
  // peer's share or while closing. A slot whose upgrade never took place lapses after 10 s.
  // While a session that would make room has its client's close waiting to be read, the slot
  // waits for it (up to 1 s): a client that sends its close and opens its next session at once
  // finds the place of the one it closed.
  Reserved reserve(int limit, const std::string& peer, int per_peer);
  // Gives back a slot `peer` reserved for an upgrade that was answered otherwise than with 101.
  void unreserve(const std::string& peer);
  // A slot the peer reserved becomes the session of this socket (without one, a free slot
  // within the peer's share); false when there is none, while closing or without a socket.
  // `on_stop` is called, under the registry's lock, at most once and only before `remove`.
  bool add(int socket, int limit, const std::string& peer, int per_peer, std::function<void()> on_stop);
  // The session of this socket is over: its place is free for another at once.
  void end(int socket);
  void remove(int socket);
  // Sessions that hold a place; `connections` counts those still being closed too.
  int count();
  int count_from(const std::string& peer);
  int connections();
  bool closing();
  // Tells every session to close, waits up to `wait` for them all to leave, then ends the
  // reading side of the connections left, so that a client that never answers holds no one.
  void close_all(std::chrono::milliseconds wait);

 private:
  struct Open {
    std::string peer;
    std::function<void()> on_stop;
    bool over = false;
  };
  void lapse(std::chrono::steady_clock::time_point now);
  size_t held_by(const std::string& peer) const;
  size_t held() const;
  // Whether a session of `peer` (of any peer when null) has its client's close next to be read.
  bool ending_locked(const std::string* peer) const;
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<int, Open> open_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> reserved_;
  bool closing_ = false;
};

void register_realtime_route(httplib::Server& server, RouteContext& context);

}  // namespace speech::server
