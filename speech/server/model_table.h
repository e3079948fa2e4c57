// The models the server holds, one per task, each with a first-come queue that lets one
// request at a time use it, and the lookups by which an endpoint finds its model.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/speech/http_connections.h"
#include "speech/core/speech.h"
#include "speech/server/api_error.h"
#include "speech/worker/flags.h"
#include "speech/worker/handles.h"
#include "speech/worker/options.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace speech::server {

class ModelQueue {
 public:
  uint64_t take_ticket();
  // Waits for the ticket's turn; with a stop flag, gives up (false) once it is set. A waiter
  // that gives up still owns its ticket and must abandon it.
  bool wait_turn(uint64_t ticket, const std::atomic<bool>* stop = nullptr);
  // Waits at most the time; true once the turn has come.
  bool wait_turn_for(uint64_t ticket, std::chrono::milliseconds time);
  // Passes a turn that was taken.
  void pass();
  // Gives up a ticket whose holder will never use its turn.
  void abandon(uint64_t ticket);
  // Wakes waiters so that they look at their stop flags again.
  void wake();
  uint64_t serving();

  // A ticket with its queue: released on destruction, taken or not.
  class Turn {
   public:
    Turn(ModelQueue& queue, uint64_t ticket) : queue_(&queue), ticket_(ticket) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    uint64_t ticket() const { return ticket_; }
    bool wait(const std::atomic<bool>* stop = nullptr);
    void release();

   private:
    ModelQueue* queue_;
    uint64_t ticket_;
    bool taken_ = false;
    bool released_ = false;
  };

 private:
  void pass_locked();
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
};

using InfoRef = std::shared_ptr<const speech_model_info>;
InfoRef info_of(const speech_model* model);

class Served {
 public:
  Served(worker::ModelPtr model, std::string path, std::string name, double load_seconds);
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  speech_model* model() const { return model_.get(); }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  int64_t created() const { return created_; }
  double load_seconds() const { return load_seconds_; }
  ModelQueue& queue() { return queue_; }
  InfoRef info();
  void add_voice_file(const std::string& voice, const std::string& file);
  // Set once before the server listens.
  worker::OptionSettings defaults;
  // Speech and transcription jobs and Realtime transcriptions alive on this model.
  std::atomic<int> jobs{0};
  // Their places, under the cap and each peer's share of it, given to a new address from one
  // that holds more while they wait for their turn.
  tovami::platform::PeerShare job_places;
  // Voices the page has added to this model and is adding, for their cap.
  std::atomic<size_t> page_voices{0};

 private:
  worker::ModelPtr model_;
  std::string path_;
  std::string name_;
  int64_t created_;
  double load_seconds_;
  ModelQueue queue_;
  std::mutex info_mutex_;
  InfoRef info_;
};

std::string served_name(Served& served);
std::string model_line(Served& served);
// What uses a task's model, for messages.
std::string task_endpoints(int32_t task);
std::string task_word(int32_t task);

class ModelTable {
 public:
  explicit ModelTable(worker::ModelSettings settings);
  std::shared_ptr<Served> held(int32_t task);
  std::string loading(int32_t task);
  std::vector<std::shared_ptr<Served>> all_held();
  // False when a load of the task is recorded already; `recorded` then gets its name.
  bool begin_loading(int32_t task, const std::string& name, std::string* recorded = nullptr);
  // The slot's model and loading name, read together.
  struct SlotState {
    std::shared_ptr<Served> held;
    std::string loading;
  };
  SlotState state(int32_t task);
  void end_loading(int32_t task);
  std::shared_ptr<Served> add(const std::string& path, const std::string& name);
  void apply_defaults(const worker::ParsedCommand& flags);
  std::shared_ptr<Served> replace(int32_t task, const std::string& path);

 private:
  std::shared_ptr<Served> open(const std::string& path, const std::string& name, int32_t* task);
  struct Slot {
    std::shared_ptr<Served> held;
    std::string loading;
  };
  Slot& slot(int32_t task);
  worker::ModelSettings settings_;
  std::mutex mutex_;
  std::array<Slot, 3> slots_;
};

// The held model of task 0 or 1, or empty after answering the response.
std::shared_ptr<Served> find_serving_model(ModelTable& table, bool serves_page, int32_t task,
                                           const httplib::Request& request, httplib::Response& response);
std::shared_ptr<Served> find_detection_model(ModelTable& table, const std::string& recognition_name,
                                             httplib::Response& response);

}  // namespace speech::server
