/*
 * Recognizes speech as it arrives from standard input or the microphone. run_live pushes the
 * samples from the calling thread into an Assembly, which works through ModelRecognizer and
 * reports to the on_event handler. The handler prints text or JSON and leaves failures and counts
 * in LoopState under its mutex, where the input loops look for a failure on each round. Once the
 * input ends without one, the assembly is drained and a summary goes to stderr; a failure is
 * rethrown instead.
 */
#include "speech/cli/streaming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/speech/speech_microphone.h"
#include "platform/speech/speech_stdio.h"
#include "speech/server/realtime.h"
#include "speech/worker/assembly.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"
#include "speech/worker/terminal.h"

namespace speech::cli {
namespace {

using namespace std::chrono_literals;
namespace ev = worker::utterances;

// The most audio the assembly may hold: 819.2 s at 16 kHz.
constexpr uint64_t held_cap = 13'107'200;
// The longest wait for input before a loop looks again for a failure or, with the microphone, for
// Ctrl-C.
constexpr auto poll_interval = 50ms;
// 1 MiB holds 524,288 samples of 16 bits, about 32.8 s at 16 kHz.
constexpr size_t stdin_cap = 1 << 20;
constexpr size_t stdin_read = 8192;
constexpr double silence_warning_seconds = 3.0;

std::string format_text(const char* format, auto... values) {
  char buffer[320];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Makes a new request for each reading of an utterance, interim or final, on a model it does not
// own and that must outlive it. The mutex guards the count and the times, which are written during
// recognition and read by the event handler and run_live.
class ModelRecognizer : public ev::Recognizer {
 public:
  explicit ModelRecognizer(speech_model* model) : model_(model) {}

  // The run holds its model alone: nothing to reserve, nothing to wait for.
  std::unique_ptr<ev::Reservation> reserve(const std::string&) override { return std::make_unique<ev::Reservation>(); }

  std::optional<worker::Transcript> recognize(ev::Reservation&, const worker::RecognitionOptions& settings,
                                              std::vector<int16_t> samples, int rate, worker::Cancellation& cancellation,
                                              int64_t utterance, bool interim, const std::string& draft) override {
    const auto start = std::chrono::steady_clock::now();
    const worker::RequestPtr request = worker::new_request(model_);
    worker::check_status(speech_request_set_audio_pcm16(request.get(), samples.data(), samples.size(), rate));
    worker::apply_options(request.get(), settings.options);
    worker::set_draft(request.get(), model_, draft);
    const int32_t status = worker::run_under(cancellation, request.get(), [&] { return speech_transcribe(request.get()); });
    // A negative status throws; a cancelled reading gives no transcript and leaves the count and
    // the times untouched.
    if (status < 0) throw worker::failure_from_status(status);
    if (status == SPEECH_CANCELLED) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (interim) {
      ++interim_reads_;
    } else {
      final_seconds_[utterance] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return worker::transcript_of(speech_request_result(request.get()), false);
  }

  double final_seconds(int64_t utterance) {
    std::lock_guard lock(mutex_);
    const auto it = final_seconds_.find(utterance);
    return it == final_seconds_.end() ? 0.0 : it->second;
  }

  uint64_t interim_reads() {
    std::lock_guard lock(mutex_);
    return interim_reads_;
  }

 private:
  speech_model* model_;
  std::mutex mutex_;
  std::map<int64_t, double> final_seconds_;
  uint64_t interim_reads_ = 0;
};

// One line per utterance; on a terminal the text agreed so far is redrawn in place first.
class TextPrinter {
 public:
  explicit TextPrinter(std::ostream& output)
      : output_(output), terminal_(worker::ansi_enabled(worker::Stream::output)) {}

  // \r goes back to the start of the line and \033[K clears it. The text is kept one column short
  // of the console's width, so it does not wrap to a second row that \r could not go back from.
  // Off a terminal nothing is gathered, and completed prints just the final line.
  void delta(const std::string& text) {
    if (!terminal_) return;
    agreed_ += text;
    output_ << "\r\033[K" << worker::clip_start(agreed_, worker::console_width(worker::Stream::output) - 1);
    output_.flush();
  }

  void completed(const std::string& text) {
    if (terminal_ && !agreed_.empty()) output_ << "\r\033[K";
    output_ << text << "\n";
    output_.flush();
    agreed_.clear();
  }

 private:
  std::ostream& output_;
  bool terminal_;
  std::string agreed_;
};

// Written by the event handler, read by the input loops and run_live. times holds the start and
// end of an utterance until it completes; failure keeps the first one reported.
struct LoopState {
  std::mutex mutex;
  std::map<int64_t, std::pair<double, double>> times;
  std::exception_ptr failure;
  uint64_t utterances = 0;
  bool model_limit = false;
};

// Standard input read on a thread of its own, at most 1 MiB ahead of the loop. The thread is
// never joined: when the run ends first it stays in its read until the process exits.
class StdinReader {
 public:
  // Both sides wait on the one condition, the thread for room in pending and the loop for bytes or
  // the end, so each notifies after its change.
  struct Shared {
    std::mutex mutex;
    std::condition_variable condition;
    std::string pending;
    std::string error;
    bool ended = false;
    size_t cap = 0;
  };

  void start(size_t cap) {
    shared_ = std::make_shared<Shared>();
    shared_->cap = cap;
    // The thread has its own share of the state, which therefore outlives this reader while a read
    // is still blocked.
    std::thread thread([state = shared_] { run(*state); });  // throws std::system_error
    thread.detach();
  }

  Shared& shared() { return *shared_; }
  void release() { shared_.reset(); }

 private:
  static void run(Shared& s) {
    std::vector<char> buffer(stdin_read);
    for (;;) {
      {
        std::unique_lock lock(s.mutex);
        s.condition.wait(lock, [&] { return s.pending.size() < s.cap; });
      }
      std::string error;
      // Reads without holding the lock, so a quiet input does not block the loop. A result of 0 is
      // the end of input and a negative one an error; both end the thread.
      const long n = tovami::platform::read_standard_input(buffer.data(), buffer.size(), error);
      std::lock_guard lock(s.mutex);
      if (n < 0) s.error = "cannot read stdin: " + error;
      if (n > 0) s.pending.append(buffer.data(), static_cast<size_t>(n));
      if (n <= 0) s.ended = true;
      s.condition.notify_all();
      if (s.ended) return;
    }
  }

  std::shared_ptr<Shared> shared_;
};

Failure device_failure(const tovami::platform::MicrophoneError& e) {
  return Failure("io", "",
                 "cannot " + e.step() + " the default microphone: " + e.what() + "; check that one is connected and turned on");
}

// The device's callback appends to buffer_ and take empties it. The callback holds this object's
// address, so the object must stay in place while the device is open.
class MicrophoneCapture {
 public:
  // The sound system's own log reaches stderr only with -v.
  void open(bool backend_log) {
    try {
      device_ = std::make_unique<tovami::platform::Microphone>([this](const float* s, size_t n) { on_samples(s, n); },
                                                               backend_log);
      rate_ = device_->rate();
      name_ = device_->name().substr(0, 255);
      device_->start();
    } catch (const tovami::platform::MicrophoneError& e) {
      device_.reset();
      throw device_failure(e);
    }
  }

  // Waits at most ms for the first samples, then takes all there are; an empty result means none
  // came in time. Swapping instead of copying keeps the lock short for the device's callback.
  std::vector<float> take(int ms) {
    std::unique_lock lock(mutex_);
    if (buffer_.empty() && ms > 0) {
      condition_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !buffer_.empty(); });
    }
    std::vector<float> out;
    out.swap(buffer_);
    return out;
  }

  void close() { device_.reset(); }
  int32_t rate() const { return rate_; }
  const std::string& name() const { return name_; }

 private:
  void on_samples(const float* samples, size_t count) {
    {
      std::lock_guard lock(mutex_);
      buffer_.insert(buffer_.end(), samples, samples + count);
    }
    condition_.notify_all();
  }

  int32_t rate_ = 0;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<float> buffer_;
  // Last, so the device stops before the buffer it fills goes away.
  std::unique_ptr<tovami::platform::Microphone> device_;
};

// Set by the signal handler, where little more than a lock-free atomic store is allowed, and
// polled by microphone_loop.
std::atomic<int> interrupted{0};

extern "C" void on_interrupt(int) {
  interrupted.exchange(1);
  // A second Ctrl-C ends the process by the default action.
  std::signal(SIGINT, SIG_DFL);
}

// Tells two causes apart: queued audio means the recognition is too slow, and none queued means
// the detection's options hold the audio back. Samples become seconds at the input's rate, so the
// cap is 819 s at 16 kHz but 273 s at 48 kHz.
Failure lag_failure(worker::Assembly& assembly, int32_t rate) {
  const uint64_t dropped = assembly.queued();
  const uint64_t received = assembly.backlog();
  const double held = static_cast<double>(received) / rate;
  if (dropped > 0) {
    return Failure("out_of_memory", "",
                   format_text("the recognition has fallen %.0f s of audio behind, the most speech asr holds; recognize "
                               "on a faster device or with a faster model",
                               held));
  }
  return Failure("out_of_memory", "",
                 format_text("the detection's options keep %.0f s of audio before an utterance is committed, more than "
                             "the %.0f s speech asr holds; lower --speech-pad-ms or --max-speech-duration-s",
                             held, static_cast<double>(held_cap) / rate));
}

// Takes the mutex, so the caller must not already hold it.
bool failed(LoopState& state) {
  std::lock_guard lock(state.mutex);
  return static_cast<bool>(state.failure);
}

void stdin_loop(worker::Assembly& assembly, LoopState& state, int32_t rate) {
  StdinReader reader;
  reader.start(stdin_cap);
  StdinReader::Shared& shared = reader.shared();
  std::string carry;
  std::vector<float> samples;
  size_t next = 0;  // the first sample of the batch not yet handed over
  for (;;) {
    if (failed(state)) break;
    const uint64_t backlog = assembly.backlog();
    if (backlog >= held_cap) {
      // With nothing queued, waiting would free no room, so the run fails. The backlog is read
      // again because it may have shrunk since the first reading. Otherwise the loop sleeps and
      // takes no more from stdin, which holds the sender back instead of losing audio.
      if (assembly.queued() == 0 && assembly.backlog() >= held_cap) throw lag_failure(assembly, rate);
      std::this_thread::sleep_for(poll_interval);
      continue;
    }
    // A batch goes over only as far as the cap leaves room, so the held audio never passes it.
    if (next < samples.size()) {
      // With a backlog of 13,100,000 there is room for 7,200: of a batch of 10,000 those go now,
      // and the other 2,800 in a later round.
      const size_t count = static_cast<size_t>(std::min<uint64_t>(held_cap - backlog, samples.size() - next));
      assembly.push(samples.data() + next, count);
      next += count;
      continue;
    }
    std::string bytes;
    {
      std::unique_lock lock(shared.mutex);
      // The timeout lets the loop notice a failure while stdin is silent.
      shared.condition.wait_for(lock, poll_interval, [&] { return !shared.pending.empty() || shared.ended; });
      bytes.swap(shared.pending);
    }
    shared.condition.notify_all();
    if (bytes.empty()) {
      std::lock_guard lock(shared.mutex);
      if (!shared.error.empty()) throw Failure("io", "audio", shared.error);
      // pending is looked at again, because the thread may have added bytes and ended since the
      // swap above.
      if (shared.ended && shared.pending.empty()) break;
      continue;
    }
    carry += bytes;
    // Overwrites samples, so it is reached only once the last batch has been handed over in full.
    decode_pcm16(carry, samples);
    next = 0;
  }
  // After a failure the loop can stop in the middle of a sample, so a leftover byte is an error
  // only when the input really ended.
  if (!carry.empty() && !failed(state)) {
    throw Failure("invalid_argument", "audio",
                  "stdin ended within a sample: 16-bit PCM has two bytes for each, and an odd number arrived");
  }
  reader.release();
}

void microphone_loop(worker::Assembly& assembly, LoopState& state, MicrophoneCapture& microphone) {
  const double rate = microphone.rate();
  double silence = 0;
  bool warned = false;
  for (;;) {
    if (interrupted.load() != 0) break;
    if (failed(state)) break;
    const std::vector<float> batch = microphone.take(static_cast<int>(poll_interval.count()));
    bool zeros = true;
    for (float s : batch) {
      if (s != 0.0f) {  // NaN too
        zeros = false;
        break;
      }
    }
    if (zeros) {
      // Silence is counted in audio received, not in time passed: 144,000 zeros at 48 kHz make 3
      // s, and an empty batch adds nothing.
      silence += static_cast<double>(batch.size()) / rate;
      if (silence >= silence_warning_seconds && !warned) {
        warned = true;
        std::fprintf(stderr,
                     "the microphone has given nothing but zeros for 3 s: check that it is not muted, and on macOS that "
                     "the terminal may use it (System Settings, Privacy & Security, Microphone)\n");
        std::fflush(stderr);
      }
    } else {
      silence = 0;
    }
    assembly.push(batch.data(), batch.size());
    // A microphone cannot be made to wait as stdin can, so passing the cap ends the run.
    if (assembly.backlog() > held_cap) throw lag_failure(assembly, microphone.rate());
  }
}

// The microphone is closed and Ctrl-C given back to its default however the loop ends.
struct ListeningGuard {
  MicrophoneCapture& microphone;
  ~ListeningGuard() {
    microphone.close();
    std::signal(SIGINT, SIG_DFL);
  }
};

}  // namespace

// Reads little-endian pairs and scales them to -1 up to just under 1: bytes 00 80 are -32768 and
// give -1.0, FF 7F are 32767 and give about 0.99997. An odd last byte stays in carry for the next
// call, so 5 bytes give 2 samples and leave 1.
void decode_pcm16(std::string& carry, std::vector<float>& out) {
  const size_t pairs = carry.size() / 2;
  out.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const auto lo = static_cast<uint8_t>(carry[2 * i]);
    const auto hi = static_cast<uint8_t>(carry[2 * i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
  carry.erase(0, pairs * 2);
}

// With live, the microphone's own rate replaces the one passed in. Returns 0, or 3 when a
// transcript was stopped at the model's limit; failures are thrown.
int run_live(const ParsedCommand& command, std::ostream& out, speech_model* model, const worker::OptionSettings& options,
             VadModel vad, bool json, bool live, int32_t rate) {
  worker::require_recognition_model(model, options);
  MicrophoneCapture microphone;
  if (live) {
    microphone.open(command.has("-v"));
    rate = microphone.rate();
  }
  const bool verbose = command.has("-v");
  ModelRecognizer recognizer(model);
  TextPrinter printer(out);
  // The same events, ids and order as a Realtime session of `speech serve`.
  server::realtime::EventWriter writer([&out](const std::string& line) {
    out << line << "\n";
    out.flush();
  });
  LoopState state;

  auto on_event = [&](const ev::Event& event) {
    if (json) {
      writer.write(event);
    } else if (event.kind == ev::delta) {
      printer.delta(event.text);
    } else if (event.kind == ev::completed) {
      printer.completed(event.transcript.text);
    }
    // The text or JSON goes out before the lock is taken, so a slow output does not hold up the
    // input loops' failure checks. final_seconds takes the recognizer's mutex while this one is
    // held, so the recognizer must never take them the other way round.
    std::lock_guard lock(state.mutex);
    switch (event.kind) {
      case ev::speech_started:
        state.times[event.utterance].first = event.time;
        break;
      case ev::speech_stopped:
        state.times[event.utterance].second = event.time;
        break;
      case ev::failed:
        if (!state.failure) state.failure = event.error;
        break;
      case ev::completed: {
        ++state.utterances;
        const bool limit = event.transcript.stop == SPEECH_STOP_MODEL_LIMIT;
        state.model_limit = state.model_limit || limit;
        if (verbose) {
          const auto [start, end] = state.times[event.utterance];
          std::fprintf(stderr, "%.2f to %.2f s: recognized in %.3f s%s\n", start, end,
                       recognizer.final_seconds(event.utterance), limit ? ", stopped at the most the model writes" : "");
          std::fflush(stderr);
        }
        state.times.erase(event.utterance);
        break;
      }
      default:
        break;
    }
  };

  // Made last, so it stops (and joins its thread) before what its events reach goes away.
  worker::Assembly assembly(recognizer, rate, on_event);
  assembly.reconfigure(worker::RecognitionOptions{"", options});
  assembly.attach(std::make_unique<worker::Detection>(vad.model.get(), nullptr, vad.options, rate));

  if (live) {
    std::fprintf(stderr, "listening to %s at %d Hz; Ctrl-C ends\n", microphone.name().c_str(), rate);
    std::fflush(stderr);
    // Cleared before the handler is installed, so a Ctrl-C right after that is not wiped out.
    interrupted.store(0);
    std::signal(SIGINT, on_interrupt);
    // Its scope ends before the drain: the microphone is closed first, and a Ctrl-C while the last
    // audio is recognized ends the process.
    ListeningGuard guard{microphone};
    microphone_loop(assembly, state, microphone);
  } else {
    std::fprintf(stderr, "reading 16-bit PCM at %d Hz from stdin\n", rate);
    std::fflush(stderr);
    stdin_loop(assembly, state, rate);
  }

  // Skipped after a failure, whose exception is rethrown below on the calling thread.
  if (!failed(state)) assembly.drain();
  {
    std::lock_guard lock(state.mutex);
    if (state.failure) std::rethrow_exception(state.failure);
  }
  const uint64_t utterances = state.utterances;
  std::fprintf(stderr, "%llu utterance%s in %.2f s of audio, read %llu times while they went on; the detection took %.3f s\n",
               static_cast<unsigned long long>(utterances), utterances == 1 ? "" : "s", assembly.seconds(),
               static_cast<unsigned long long>(recognizer.interim_reads()), assembly.detection_time());
  int status = 0;
  if (state.model_limit) {
    std::fprintf(stderr, "a recognition reached the most the model writes and was stopped there; its text is what was "
                         "written\n");
    status = 3;
  }
  std::fflush(stderr);
  return status;
}

}  // namespace speech::cli
