// Live audio cut into utterances where a streaming speech detection finds speech, each
// recognized on a thread of the assembly's own, with events for speech started and stopped,
// commits, interim text deltas and final transcripts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/speech.h"
#include "speech/worker/cancellation.h"
#include "speech/worker/options.h"
#include "speech/worker/transcript.h"

namespace speech::worker {

struct RecognitionOptions {
  std::string model;  // handed unchanged to the recognizer; may be empty
  OptionSettings options;
};

namespace utterances {

class Reservation {
 public:
  virtual ~Reservation() = default;
};

// What the owner (the command line, the server) recognizes with.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual std::unique_ptr<Reservation> reserve(const std::string& model) = 0;
  // None: it was cancelled. The samples are 16-bit PCM (s / 32768), as the assembly holds them,
  // for speech_request_set_audio_pcm16.
  virtual std::optional<Transcript> recognize(Reservation& reservation, const RecognitionOptions& options,
                                              std::vector<int16_t> samples, int rate, Cancellation& cancellation,
                                              int64_t utterance, bool interim, const std::string& previous) = 0;
  // Waits until the reserved model is free for the reservation; false when cancelled first. The
  // assembly hands an utterance's samples over only then, and an interim reading's copy is made
  // then, of what has come by then.
  // `samples`, `utterance` and `interim` say what waits, as recognize would be told.
  virtual bool await_turn(Reservation&, Cancellation&, size_t /*samples*/, int64_t /*utterance*/, bool /*interim*/) {
    return true;
  }
};

enum EventKind : int32_t { speech_started = 0, speech_stopped = 1, committed = 2, delta = 3, completed = 4, failed = 5 };

struct Event {
  int32_t kind = committed;
  int64_t utterance = 0;
  double time = 0;
  bool transcribed = false;
  std::string text;
  Transcript transcript;
  double duration = 0;
  std::exception_ptr error;
};

}  // namespace utterances

// A streaming detection request on a loaded detection model, at a fixed rate (8000 Hz or more).
class Detection {
 public:
  Detection(speech_model* model, std::shared_ptr<void> hold, OptionSettings options, int rate);
  ~Detection();
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  void restart();
  speech_detection* stream() const { return stream_; }
  int rate() const { return rate_; }
  double margin() const { return margin_; }

 private:
  speech_model* model_;
  std::shared_ptr<void> hold_;
  OptionSettings options_;
  int rate_;
  double margin_ = 0;
  speech_detection* stream_ = nullptr;
};

// The text two interim recognitions agree on, cut back to whole words and confirmed clauses.
std::string stable_prefix(const std::string& previous, const std::string& next);

class Assembly {
 public:
  using EventCallback = std::function<void(const utterances::Event&)>;

  Assembly(utterances::Recognizer& recognizer, int rate, EventCallback on_event);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  void reconfigure(std::optional<RecognitionOptions> options);
  void attach(std::unique_ptr<Detection> detection);
  void push(const float* samples, size_t count);
  // 16-bit PCM, as the assembly holds its audio (a sample s is s / 32768).
  void push_pcm(const int16_t* samples, size_t count);
  bool commit();
  void clear();
  void end_detection();
  void drain();
  double seconds();
  uint64_t queued();
  uint64_t backlog();
  // Samples received since the last commit, clear or cut: what the next commit takes.
  uint64_t uncommitted();
  double detection_time();

 private:
  struct OpenUtterance {
    int64_t id = 0;
    uint64_t start = 0;
    bool announced = false;
    uint64_t interim_position = 0;
    std::string previous;
    std::string stable;
    std::string delivered;
  };
  struct QueuedUtterance {
    int64_t id = 0;
    std::string delivered;
    std::string previous;
    std::vector<int16_t> samples;
    uint64_t count = 0;
    RecognitionOptions options;
    std::unique_ptr<utterances::Reservation> reservation;
    std::exception_ptr error;
  };

  void run();
  void store(const int16_t* samples, size_t count);
  void send(utterances::Event event);
  void update();
  void announce();
  void send_delta();
  void cut(int64_t id, uint64_t start, uint64_t end);
  void open_new(uint64_t start, bool announced);
  void discard_open();
  void cancel_interim();
  void drop_before(uint64_t p);
  void open_manual();
  void restart_detection();
  void finish_detection();
  uint64_t absolute(double seconds) const;

  utterances::Recognizer& recognizer_;
  int rate_;
  EventCallback on_event_;
  std::unique_ptr<Detection> detection_;
  bool manual_ = false;
  double detection_time_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<RecognitionOptions> options_;
  // 16-bit PCM: the audio of every source the assembly has, at half the size of its samples.
  std::vector<int16_t> buffer_;
  uint64_t received_ = 0;
  uint64_t buffer_start_ = 0;
  uint64_t queued_ = 0;
  uint64_t stream_offset_ = 0;
  uint64_t stream_samples_ = 0;
  uint64_t regions_taken_ = 0;
  int64_t next_id_ = 0;
  std::optional<OpenUtterance> open_;
  std::deque<QueuedUtterance> queue_;
  bool busy_ = false;
  std::shared_ptr<Cancellation> interim_cancel_;
  std::shared_ptr<Cancellation> final_cancel_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace speech::worker
